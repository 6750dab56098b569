// The report file: byte-exact writing, the reading rules, read failures and the limits on hostile input.
#include "ReportFiles.h"
#include "core/CodePage.h"
#include "reports/ReportFile.h"

#include <QBuffer>
#include <QUrl>
#include <limits>

// Lets roundTrip_data use ReportContents as a column type. The macro has to stand outside any
// namespace and before the first use of the type in a column.
Q_DECLARE_METATYPE(ReportContents)

namespace {

// Flattens the whole contents into one text, so a failed comparison prints both sides in full.
// HeaderValuesRead is part of it: sample() never sets that field, so its default has to equal the
// 6 that a completely read header gives.
QString describe(const ReportContents &c)
{
    QStringList parts { c.YourURL, c.Competitor, c.YourTag, QString::number(c.YourState), c.CompTag,
        QString::number(c.CompState), QString::number(c.HeaderValuesRead) };
    for (const LinkRecord &r : c.Records)
        parts << QStringLiteral("[%1|%2|%3]").arg(r.URL).arg(r.PageRank).arg(r.IsYours ? "You" : "Them");
    return parts.join(u'\n');
}

// Reads from memory through the same entry point as a file. When the read fails, contents keeps
// whatever was read up to then, and several tests look at exactly that.
bool readBytes(const QByteArray &bytes, ReportContents &contents, QString *error = nullptr)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return ReportFile::read(buffer, contents, error);
}

QByteArray header(const QByteArray &yourState = " 1 ", const QByteArray &compState = " 1 ")
{
    return "http://you.test/\r\nhttp://them.test/\r\n12\r\n" + yourState + "\r\n7\r\n" + compState + "\r\n";
}

// The contents of sample.qvr, built by hand. The writing test compares its bytes with that fixture
// and the reading test compares the other way, so a change here needs the same change in the file.
// The records include one address twice with different owners, ranks of -1 and 11, and letters
// beyond ASCII.
ReportContents sample()
{
    ReportContents c;
    c.YourURL = QStringLiteral("http://www.you.test/");
    c.Competitor = QStringLiteral("http://www.them.test/");
    c.YourTag = QStringLiteral("3");
    c.YourState = 1;
    c.CompTag = QStringLiteral("4");
    c.CompState = 0;
    c.Records = {
        { QStringLiteral("http://a.test/page"), true, 4 },
        { QStringLiteral("http://b.test/"), false, 10 },
        { QStringLiteral("http://c.test/x?y=1&z=2"), true, -1 },
        { QStringLiteral("http://a.test/page"), false, 0 },
        { QStringLiteral("http://d.test/caf\u00e9\u20ac"), true, 0 },
        { QStringLiteral("http://e.test/"), false, 11 },
        { QStringLiteral("http://f.test/"), false, 10 },
    };
    return c;
}

// An endless source of one repeated pattern, counting what it hands out.
class EndlessDevice : public QIODevice
{
public:
    EndlessDevice(QByteArray prefix, QByteArray pattern)
        : m_prefix(std::move(prefix))
        , m_pattern(std::move(pattern))
    {
        open(QIODevice::ReadOnly);
    }
    // A sequential device has no size to ask for, so the reader cannot refuse it up front and has
    // to count the bytes as they arrive.
    bool isSequential() const override { return true; }
    // Counts the bytes pulled out of the device, not those the reader has used. QIODevice may read
    // ahead into its own buffer, so this can run somewhat past the point where the reader stopped.
    qint64 served = 0;

protected:
    // Always fills the whole request, so the end is never reached. With the prefix "ab" and the
    // pattern "xyz", offset 1 gives 'b', offset 2 gives 'x', offset 4 gives 'z' and offset 5
    // starts again with 'x', since (5 - 2) % 3 is 0. The sum uses served, so a pattern goes on
    // correctly across two calls.
    qint64 readData(char *data, qint64 maxSize) override
    {
        for (qint64 i = 0; i < maxSize; ++i) {
            const qint64 at = served + i;
            data[i] = at < m_prefix.size() ? m_prefix[at] : m_pattern[(at - m_prefix.size()) % m_pattern.size()];
        }
        served += maxSize;
        return maxSize;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_prefix;
    QByteArray m_pattern;
};

// A device that fails after handing out a fixed prefix.
class FailingDevice : public QIODevice
{
public:
    explicit FailingDevice(QByteArray prefix)
        : m_prefix(std::move(prefix))
    {
        // Opening in the constructor makes the device ready to be passed straight to
        // ReportFile::read, which is given an open device throughout these tests.
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // The prefix is handed out in full before the failure. Returning -1 marks an error, while
        // 0 would only mean that no data is there; the error string is set first so that the
        // reader can pass it on.
        if (m_pos >= m_prefix.size()) {
            setErrorString(QStringLiteral("device gone"));
            return -1;
        }
        // Keeps the copy inside the prefix when the caller asks for more than is left; the next
        // call then reports the failure.
        const qint64 n = qMin<qint64>(maxSize, m_prefix.size() - m_pos);
        memcpy(data, m_prefix.constData() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_prefix;
    qint64 m_pos = 0;
};

} // namespace

// Only the first two tests need the fixture files; the others build their bytes in memory. Most of
// them write with toBytes and read back, so a change to the format usually shows in several tests
// at once.
class TestReportFile : public QObject
{
    Q_OBJECT
private slots:
    void writesTheFixtures_data();
    void writesTheFixtures();
    void readsTheSampleFixture();
    void roundTrip_data();
    void roundTrip();
    void numberLines_data();
    void numberLines();
    void numberConversion_data();
    void numberConversion();
    void booleanConversion_data();
    void booleanConversion();
    void lineEnds_data();
    void lineEnds();
    void linesAcrossReadChunks_data();
    void linesAcrossReadChunks();
    void readingFailures_data();
    void readingFailures();
    void readErrorIsNoCleanEnd();
    void lineBreaksInValuesKeepTheLayout();
    void valuesNoReportLineHolds();
    void charactersOutsideTheCodePage_data();
    void charactersOutsideTheCodePage();
    void limitsSaveAndOpenShare_data();
    void limitsSaveAndOpenShare();
    void openRefusesAnOverlongAddress_data();
    void openRefusesAnOverlongAddress();
    void hostileInputIsBounded_data();
    void hostileInputIsBounded();
};

void TestReportFile::writesTheFixtures_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<int>("records");
    QTest::newRow("six-line report") << "empty.qvr" << 0;
    QTest::newRow("records, negative rank") << "sample.qvr" << 7;
}

void TestReportFile::writesTheFixtures()
{
    QFETCH(QString, fixture);
    QFETCH(int, records);
    ReportContents c = sample();
    // The six-line fixture is the sample with its records removed and three header values changed.
    // YourState stays 1 in both fixtures.
    if (records == 0) {
        c.Records.clear();
        c.YourTag = c.CompTag = QStringLiteral("0");
        c.CompState = 1;
    }
    const QByteArray expected = fileBytes(reportData(fixture.toLatin1()));
    QCOMPARE(ReportFile::toBytes(c), expected);
    // Ties the row's record count to the fixture: six header lines and three lines for each
    // record, so 6 + 3 * 7 = 27 for the sample.
    QCOMPARE(expected.count("\r\n"), 6 + 3 * records);

    // Writing to a device must give the same bytes as building them in memory, so the tests that
    // use only toBytes also speak for what is saved.
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    QString error;
    QVERIFY2(ReportFile::write(out, c, &error), qPrintable(error));
    QCOMPARE(out.data(), expected);
}

void TestReportFile::readsTheSampleFixture()
{
    QFile file(reportData("sample.qvr"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    ReportContents c;
    QString error;
    QVERIFY2(ReportFile::read(file, c, &error), qPrintable(error));
    QCOMPARE(describe(c), describe(sample()));
}

void TestReportFile::roundTrip_data()
{
    QTest::addColumn<ReportContents>("contents");
    QTest::newRow("sample") << sample();
    ReportContents edge;
    edge.YourURL = QString();
    edge.Competitor = QStringLiteral("  spaces kept  ");
    edge.YourTag = QString();
    edge.YourState = 2;
    edge.CompTag = QStringLiteral("~1,230");
    edge.CompState = 0;
    // The reader goes by the position of a line, not by its look. An address may therefore be
    // empty, or read "True" or " 5 ", without being taken for a boolean or a rank. The first two
    // ranks are the limits of a 32-bit number.
    edge.Records = { { QString(), false, std::numeric_limits<qint32>::min() },
        { QStringLiteral("True"), true, std::numeric_limits<qint32>::max() }, { QStringLiteral(" 5 "), false, 0 },
        { QStringLiteral("a\tb\x01\u00ff"), true, 10 } };
    QTest::newRow("empty texts, extreme ranks, values that look like numbers") << edge;
}

void TestReportFile::roundTrip()
{
    QFETCH(ReportContents, contents);
    const QByteArray bytes = ReportFile::toBytes(contents);
    ReportContents back;
    QString error;
    QVERIFY2(readBytes(bytes, back, &error), qPrintable(error));
    QCOMPARE(describe(back), describe(contents));
    // Writing the result again and comparing bytes catches a difference that describe() would not
    // show.
    QCOMPARE(ReportFile::toBytes(back), bytes);
}

// A number that is not negative gets a space where the minus sign would stand, and every number
// gets one after it, so 10 is " 10 " and -1 is "-1 ".
void TestReportFile::numberLines_data()
{
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("checked box") << qint64(1) << QByteArray(" 1 ");
    QTest::newRow("zero") << qint64(0) << QByteArray(" 0 ");
    QTest::newRow("ten") << qint64(10) << QByteArray(" 10 ");
    QTest::newRow("minus one") << qint64(-1) << QByteArray("-1 ");
    QTest::newRow("most negative 32-bit") << qint64(std::numeric_limits<qint32>::min()) << QByteArray("-2147483648 ");
}

void TestReportFile::numberLines()
{
    QFETCH(qint64, value);
    QFETCH(QByteArray, line);
    QCOMPARE(ReportFile::numberLine(value), line);
}

// Spaces around the number are dropped, but a tab is not, nor is a space between sign and digits.
// The value in the refused rows is only a filler that numberConversion does not look at.
void TestReportFile::numberConversion_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("value");
    QTest::newRow("written form") << " 4 " << true << qint64(4);
    QTest::newRow("negative form") << "-1 " << true << qint64(-1);
    QTest::newRow("bare digits") << "7" << true << qint64(7);
    QTest::newRow("many spaces") << "   12   " << true << qint64(12);
    QTest::newRow("leading zeros") << "007" << true << qint64(7);
    QTest::newRow("plus sign") << "+3" << true << qint64(3);
    QTest::newRow("largest") << "2147483647" << true << qint64(2147483647);
    QTest::newRow("smallest") << "-2147483648" << true << qint64(-2147483648LL);
    QTest::newRow("one past largest") << "2147483648" << false << qint64(0);
    QTest::newRow("one past smallest") << "-2147483649" << false << qint64(0);
    QTest::newRow("twenty digits") << "99999999999999999999" << false << qint64(0);
    QTest::newRow("empty") << "" << false << qint64(0);
    QTest::newRow("spaces only") << "   " << false << qint64(0);
    QTest::newRow("sign alone") << "-" << false << qint64(0);
    QTest::newRow("space after sign") << "- 1" << false << qint64(0);
    QTest::newRow("trailing letter") << "4x" << false << qint64(0);
    QTest::newRow("fraction") << "1.5" << false << qint64(0);
    QTest::newRow("hexadecimal") << "&H4" << false << qint64(0);
    QTest::newRow("tab") << "\t4" << false << qint64(0);
    QTest::newRow("inner space") << "1 2" << false << qint64(0);
}

void TestReportFile::numberConversion()
{
    QFETCH(QString, line);
    QFETCH(bool, ok);
    QFETCH(qint64, value);
    // A marker that no row expects. It shows whether parseNumber left the output alone: on failure
    // the caller's value must stay as it was.
    qint64 got = -12345;
    QCOMPARE(
        ReportFile::parseNumber(line, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max(), got), ok);
    if (ok)
        QCOMPARE(got, value);
    else
        QCOMPARE(got, qint64(-12345));
}

void TestReportFile::booleanConversion_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("value");
    QTest::newRow("True") << "True" << true << true;
    QTest::newRow("False") << "False" << true << false;
    QTest::newRow("upper case") << "TRUE" << true << true;
    QTest::newRow("mixed case") << "fAlSe" << true << false;
    QTest::newRow("zero") << "0" << true << false;
    QTest::newRow("number line zero") << " 0 " << true << false;
    QTest::newRow("minus one") << "-1" << true << true;
    // This number is far too large for 64 bits and is still true, so the digits cannot be judged
    // by converting them to an ordinary integer first.
    QTest::newRow("huge number") << "123456789012345678901234567890" << true << true;
    QTest::newRow("Yes") << "Yes" << false << false;
    QTest::newRow("empty") << "" << false << false;
    QTest::newRow("T") << "T" << false << false;
    QTest::newRow("Truex") << "Truex" << false << false;
    QTest::newRow("fraction") << "0.5" << false << false;
}

void TestReportFile::booleanConversion()
{
    QFETCH(QString, line);
    QFETCH(bool, ok);
    QFETCH(bool, value);
    // Starts as the opposite of the expected value, so a call that returns true without setting
    // its output fails the comparison below.
    bool got = !value;
    QCOMPARE(ReportFile::parseBoolean(line, got), ok);
    if (ok)
        QCOMPARE(got, value);
}

void TestReportFile::lineEnds_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("firstURL");
    QTest::addColumn<int>("records");
    const QByteArray h = header();
    QTest::newRow("last line without line end") << h + "http://x.test/\r\n 3 \r\nTrue"
                                                << "http://x.test/" << 1;
    // A CR ends a line with or without an LF after it. An LF alone ends nothing, as the next row
    // shows, where it stays inside the address.
    QTest::newRow("bare CR line ends") << QByteArray(h).replace("\r\n", "\r") + "http://x.test/\r 3 \rFalse\r"
                                       << "http://x.test/" << 1;
    QTest::newRow("lone LF inside a value") << h + "http://x.test/a\nb\r\n 3 \r\nTrue\r\n"
                                            << "http://x.test/a\nb" << 1;
    QTest::newRow("CR LF LF: the second LF starts the value") << h + "\nhttp://x.test/\r\n 3 \r\nTrue\r\n"
                                                              << "\nhttp://x.test/" << 1;
    QTest::newRow("six lines") << h << QString() << 0;
}

void TestReportFile::lineEnds()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, firstURL);
    QFETCH(int, records);
    ReportContents c;
    QString error;
    QVERIFY2(readBytes(bytes, c, &error), qPrintable(error));
    QCOMPARE(c.YourURL, QStringLiteral("http://you.test/"));
    QCOMPARE(c.CompTag, QStringLiteral("7"));
    QCOMPARE(int(c.Records.size()), records);
    if (records)
        QCOMPARE(c.Records.front().URL, firstURL);
}

void TestReportFile::linesAcrossReadChunks_data()
{
    // The reader takes the file in pieces of 64 KiB: a line, or the CR LF that ends it, may be split.
    QTest::addColumn<int>("crAt"); // offset of the CR that ends line 3
    // These offsets follow the reader's piece of 65536 bytes. If that size changes, the rows still
    // pass but no longer test a split, so the number has to change with it.
    const int chunk = 64 * 1024;
    QTest::newRow("CR is the last byte of a piece, LF the first of the next") << chunk - 1;
    QTest::newRow("CR LF end a piece") << chunk - 2;
    QTest::newRow("CR opens the next piece") << chunk;
    QTest::newRow("CR one past") << chunk + 1;
    QTest::newRow("address spans three pieces") << 3 * chunk - 1;
}

void TestReportFile::linesAcrossReadChunks()
{
    QFETCH(int, crAt);
    // The long line is a count text: an address is held to MaxAddressLength, far below a piece.
    ReportContents c;
    c.YourURL = QStringLiteral("http://you.test/");
    c.Competitor = QStringLiteral("http://them.test/");
    // Taking the size of an empty report away leaves just the bytes of the two addresses, 16 + 17
    // = 33, because the fixed lines are the same in both.
    const int before = int(ReportFile::toBytes(c).size()) - int(ReportFile::toBytes(ReportContents {}).size());
    c.YourTag = QStringLiteral("12") + QString(crAt - before - 4 - 2, u'\u00e9');
    c.YourState = 1;
    c.CompTag = QStringLiteral("7");
    c.CompState = 1;
    c.Records = { { QStringLiteral("http://one.test/"), true, 3 }, { QStringLiteral("http://next.test/"), false, 10 } };
    const QByteArray bytes = ReportFile::toBytes(c);
    // Checks the arithmetic above. If the layout of the header changed, the CR would move away
    // from the edge and the test would pass without testing anything.
    QCOMPARE(bytes.at(crAt), '\r');
    QCOMPARE(bytes.at(crAt + 1), '\n');

    ReportContents back;
    QString error;
    QVERIFY2(readBytes(bytes, back, &error), qPrintable(error));
    QCOMPARE(describe(back), describe(c));
    QCOMPARE(ReportFile::toBytes(back), bytes);
}

void TestReportFile::readingFailures_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("headerValues");
    QTest::addColumn<QStringList>("recordURLs"); // every record in place afterwards, the cut one included
    QTest::addColumn<QString>("errorMentions");

    const QByteArray h = header();
    const QByteArray one = "http://one.test/\r\n 5 \r\nTrue\r\n";
    QTest::newRow("empty file") << QByteArray() << 0 << QStringList() << "line 1";
    QTest::newRow("ends inside the header")
        << QByteArray("http://you.test/\r\nhttp://them.test/\r\n12\r\n") << 3 << QStringList() << "line 4";
    QTest::newRow("cut after URL") << h + one + "http://two.test/\r\n"
                                   << 6 << QStringList { "http://one.test/", "http://two.test/" } << "line 11";
    QTest::newRow("cut after PageRank") << h + one + "http://two.test/\r\n 3 \r\n"
                                        << 6 << QStringList { "http://one.test/", "http://two.test/" } << "line 12";
    QTest::newRow("one empty line too many") << h + one + "\r\n"
                                             << 6 << QStringList { "http://one.test/", "" } << "line 11";
    QByteArray lf = QByteArray(h + one).replace("\r\n", "\n");
    QTest::newRow("lone-LF line ends") << lf << 1 << QStringList() << "line 2";
    QTest::newRow("bad PageRank") << h + "http://one.test/\r\n 5x \r\nTrue\r\n"
                                  << 6 << QStringList { "http://one.test/" } << "line 8";
    // 4294967296 is 2 to the power of 32, which would become 0 if it were cut to 32 bits, so the
    // range has to be checked before the value is narrowed.
    QTest::newRow("PageRank beyond 32 bits") << h + "http://one.test/\r\n 4294967296 \r\nTrue\r\n"
                                             << 6 << QStringList { "http://one.test/" } << "line 8";
    QTest::newRow("state 3") << header(" 3 ") << 3 << QStringList() << "line 4";
    QTest::newRow("state -1") << header(" 1 ", "-1 ") << 5 << QStringList() << "line 6";
    QTest::newRow("state that is no number") << header("True") << 3 << QStringList() << "line 4";
    QTest::newRow("bad boolean") << h + one + "http://two.test/\r\n 3 \r\nYes\r\n"
                                 << 6 << QStringList { "http://one.test/", "http://two.test/" } << "line 12";
}

void TestReportFile::readingFailures()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, headerValues);
    QFETCH(QStringList, recordURLs);
    QFETCH(QString, errorMentions);
    ReportContents c;
    QString error;
    QVERIFY(!readBytes(bytes, c, &error));
    QVERIFY2(error.contains(errorMentions), qPrintable(error));
    QCOMPARE(c.HeaderValuesRead, headerValues);
    if (headerValues >= 1)
        QVERIFY(c.YourURL.startsWith(QStringLiteral("http://you.test/")));
    if (headerValues >= 3)
        QCOMPARE(c.YourTag, QStringLiteral("12"));
    QStringList urls;
    for (const LinkRecord &r : c.Records)
        urls << r.URL;
    QCOMPARE(urls, recordURLs);
    // Picks the rows in which the first record is complete and a later one failed. Where the only
    // record is the cut one, its rank was never read and there is nothing to compare.
    if (!recordURLs.isEmpty() && recordURLs.first() == QStringLiteral("http://one.test/") && recordURLs.size() > 1) {
        QCOMPARE(c.Records.front().PageRank, 5);
        QCOMPARE(c.Records.front().IsYours, true);
    }
}

void TestReportFile::readErrorIsNoCleanEnd()
{
    // A device error right after a whole record must fail, not pass for the end of the file.
    FailingDevice device(header() + "http://one.test/\r\n 5 \r\nTrue\r\n");
    ReportContents c;
    QString error;
    QVERIFY(!ReportFile::read(device, c, &error));
    QVERIFY2(error.contains(QStringLiteral("device gone")), qPrintable(error));
    // The record that was complete before the error stays in the contents, the same as after a
    // format error.
    QCOMPARE(int(c.Records.size()), 1);
}

void TestReportFile::lineBreaksInValuesKeepTheLayout()
{
    // A CR would end the line early, so it is written "%0D"; a lone LF is an ordinary character of a
    // line and stays as it is, so the value reads back the same.
    ReportContents c = sample();
    c.YourURL = QStringLiteral("http://you.test/\r\ninjected");
    c.YourTag = QStringLiteral("3\r");
    // The value imitates the boolean and rank lines of a record. As an LF does not end a line, the
    // record keeps its own rank of 4, which is checked after reading.
    c.Records[0].URL = QStringLiteral("http://a.test/\nTrue\n 9 ");
    const QByteArray bytes = ReportFile::toBytes(c);
    QCOMPARE(bytes.count("\r\n"), 6 + 3 * int(c.Records.size()));
    // Each CR in the file must belong to a CR LF pair. A CR left over from a value would make this
    // count higher than the count of pairs.
    QCOMPARE(bytes.count('\r'), bytes.count("\r\n"));
    QVERIFY(bytes.startsWith("http://you.test/%0D\ninjected\r\n"));

    ReportContents back;
    QString error;
    QVERIFY2(readBytes(bytes, back, &error), qPrintable(error));
    // Reading does not turn "%0D" back into a CR, so a value that held one comes back in its
    // written form and not as it was before saving.
    QCOMPARE(back.YourURL, QStringLiteral("http://you.test/%0D\ninjected"));
    QCOMPARE(back.YourTag, QStringLiteral("3%0D"));
    QCOMPARE(back.Records.size(), c.Records.size());
    QCOMPARE(back.Records[0].URL, c.Records[0].URL);
    QCOMPARE(back.Records[0].PageRank, 4);
    for (size_t i = 1; i < c.Records.size(); ++i)
        QCOMPARE(back.Records[i].URL, c.Records[i].URL);
}

// A NUL or a character on one of the bytes Windows-1252 leaves undefined would make a file that Open
// refuses: the writer escapes the NUL and writes the others as their UTF-8 bytes, percent-encoded.
void TestReportFile::valuesNoReportLineHolds()
{
    ReportContents c = sample();
    c.YourURL = QStringLiteral("http://you.test/a") + QChar(0) + QLatin1Char('b');
    c.Records[0].URL = QString::fromUtf16(u"http://a.test/\u0081\u008d\u008f\u0090\u009d\u20ac");
    const QByteArray bytes = ReportFile::toBytes(c);
    QVERIFY(bytes.startsWith("http://you.test/a%00b\r\n"));
    // U+0081 is C2 81 in UTF-8 and is written "%C2%81", and so on for the other four. The euro
    // sign has a place in the code page, so it stays the single byte 0x80.
    QVERIFY(bytes.contains("http://a.test/%C2%81%C2%8D%C2%8F%C2%90%C2%9D\x80\r\n"));
    ReportContents back;
    QString error;
    QVERIFY2(readBytes(bytes, back, &error), qPrintable(error));
    QCOMPARE(back.Records[0].URL, QString::fromUtf16(u"http://a.test/%C2%81%C2%8D%C2%8F%C2%90%C2%9D\u20ac"));

    // And such bytes in a file are refused, naming the line.
    QByteArray bad = bytes;
    // The length of 3 is needed because a QByteArray made from the literal alone would end at the
    // NUL and hold just "a".
    bad.replace("a%00b", QByteArray("a\0b", 3));
    QVERIFY(!readBytes(bad, back, &error));
    QCOMPARE(error, QStringLiteral("line 1 holds a NUL byte"));
    bad = bytes;
    bad.replace("%C2%81%C2%8D%C2%8F%C2%90%C2%9D", "\x8F");
    QVERIFY(!readBytes(bad, back, &error));
    QVERIFY2(error.startsWith(QStringLiteral("line 7 holds the byte 0x8F")), qPrintable(error));
}

void TestReportFile::charactersOutsideTheCodePage_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("Greek in path and query")
        << QString::fromUtf16(u"http://ok.test/\u03b6?q=\u03a9") << QByteArray("http://ok.test/%CE%B6?q=%CE%A9");
    QTest::newRow("code page letters stay single bytes, CJK and emoji as UTF-8") << QString::fromUtf16(
        u"http://\u00e9\u20ac\u4e2d\U0001F600/") << QByteArray("http://\xe9\x80%E4%B8%AD%F0%9F%98%80/");
    // The character U+0080 is not the byte 0x80, which stands for the euro sign. Written as that
    // byte it would read back as a different character, so it is escaped.
    QTest::newRow("a C1 control, no code-page character")
        << QString::fromUtf16(u"http://x.test/\u0080") << QByteArray("http://x.test/%C2%80");
    // Half a surrogate pair has no UTF-8 form, so U+FFFD takes its place, which is EF BF BD in
    // UTF-8.
    QTest::newRow("unpaired surrogate") << QString(QChar(0xD800)) + QStringLiteral("x") << QByteArray("%EF%BF%BDx");
    QTest::newRow("literal percent signs stay")
        << QStringLiteral("http://x.test/%41%") << QByteArray("http://x.test/%41%");
}

// The address keeps naming the same page: a browser reads the written form as the same URI.
void TestReportFile::charactersOutsideTheCodePage()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, written);
    ReportContents c;
    c.YourURL = value;
    c.Records = { { value, true, 3 } };
    const QByteArray bytes = ReportFile::toBytes(c);
    QVERIFY2(bytes.startsWith(written + "\r\n"), bytes.left(80).constData());
    // The same value is also the address of the first record, so this shows that record addresses
    // are escaped just as header addresses are. The line end in front keeps the header line from
    // matching.
    QVERIFY(bytes.contains("\r\n" + written + "\r\n 3 \r\n"));
    // ReportText::length gives the size of the written form, not of the string. The Greek address
    // has 20 characters, two of which take six bytes each, so the result is 30.
    QCOMPARE(ReportText::length(value), written.size());
    if (value.startsWith(u"http://ok.test/"))
        QCOMPARE(QUrl(CodePage::decode(written)), QUrl(value));
    // It opens again, and saving what was opened writes the same bytes.
    ReportContents back;
    QString error;
    QVERIFY2(readBytes(bytes, back, &error), qPrintable(error));
    // The escapes stay in the address that was read. Their percent signs are then ordinary
    // characters and are not escaped a second time, so the bytes compared next are equal.
    QCOMPARE(back.YourURL, CodePage::decode(written));
    QCOMPARE(ReportFile::toBytes(back), bytes);
}

void TestReportFile::limitsSaveAndOpenShare_data()
{
    QTest::addColumn<QString>("value"); // the address of record 1
    QTest::addColumn<int>("records");
    QTest::addColumn<QString>("saveRefuses"); // empty: Save writes it
    const QString a(ReportLimits::MaxAddressLength - 7, u'a');
    QTest::newRow("longest address") << QStringLiteral("http://") + a << 1 << QString();
    QTest::newRow("one character more") << QStringLiteral("http://a") + a << 1 << "link 1 is longer than the 32767";
    // Short in characters, too long once written: each character becomes nine bytes.
    QTest::newRow("longest as written") << QStringLiteral("http://")
            + QString((ReportLimits::MaxAddressLength - 7) / 9, u'\u4e2d')
                                        << 1 << QString();
    QTest::newRow("too long as written") << QStringLiteral("http://") + QString(4000, u'\u4e2d') << 1
                                         << "link 1 is longer than the 32767";
    QTest::newRow("most records") << QStringLiteral("u") << int(ReportLimits::MaxRecords) << QString();
    QTest::newRow("one record more") << QStringLiteral("u") << int(ReportLimits::MaxRecords) + 1 << "1000001 links";
    // 2100 records of 32 000 characters: 67 MB, above the 64 MiB the reader takes.
    QTest::newRow("file too large") << QStringLiteral("http://") + QString(32000, u'b') << 2100
                                    << "more than the 67108864";
}

// Whatever Save writes, Open reads back; what Open would refuse, Save refuses to write, with the reason.
void TestReportFile::limitsSaveAndOpenShare()
{
    QFETCH(QString, value);
    QFETCH(int, records);
    QFETCH(QString, saveRefuses);
    ReportContents c = sample();
    c.Records.assign(size_t(records), LinkRecord { value, true, 7 });
    QByteArray bytes;
    QString error;
    const bool written = ReportFile::encode(c, bytes, &error);
    if (!saveRefuses.isEmpty()) {
        QVERIFY(!written);
        QVERIFY2(error.contains(saveRefuses), qPrintable(error));
        // A refused save must hand back no bytes at all, so that a caller cannot write part of a
        // report by mistake.
        QVERIFY(bytes.isEmpty());
        // And the same bytes, had they been written, Open refuses.
        QVERIFY(!readBytes(ReportFile::toBytes(c), c, &error));
        return;
    }
    QVERIFY2(written, qPrintable(error));
    QCOMPARE(bytes, ReportFile::toBytes(c));
    ReportContents back;
    QVERIFY2(readBytes(bytes, back, &error), qPrintable(error));
    QCOMPARE(int(back.Records.size()), records);
    // The address comes back in its written form, so its size is the written length. In the row
    // with 3640 wide characters that is 32767, though the original string has only 3647.
    QCOMPARE(back.Records.back().URL.size(), qsizetype(ReportText::length(value)));
}

void TestReportFile::openRefusesAnOverlongAddress_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    const QByteArray longest = "http://" + QByteArray(ReportLimits::MaxAddressLength - 7, 'a');
    const QByteArray rest = "\r\nhttp://them.test/\r\n1\r\n 1 \r\n2\r\n 1 \r\n";
    QTest::newRow("your address") << longest + "a" + rest << "line 1 holds an address longer than 32767 characters";
    QTest::newRow("a link's address") << "http://you.test/" + rest + longest + "a\r\n 1 \r\nTrue\r\n"
                                      << "line 7 holds an address longer than 32767 characters";
    QTest::newRow("the longest opens") << "http://you.test/" + rest + longest + "\r\n 1 \r\nTrue\r\n"
                                       << "";
}

void TestReportFile::openRefusesAnOverlongAddress()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    ReportContents c;
    QString reason;
    // An empty expected error means that the file must open. The next comparison then also
    // requires that a successful read leaves the reason empty.
    QCOMPARE(readBytes(bytes, c, &reason), error.isEmpty());
    QCOMPARE(reason, error);
}

void TestReportFile::hostileInputIsBounded_data()
{
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QByteArray>("pattern");
    QTest::addColumn<qint64>("mayRead");
    QTest::addColumn<QString>("errorMentions");
    // Room for what is read ahead in pieces before the reader sees that a limit is passed: 131072
    // bytes, or two pieces of 64 KiB.
    const qint64 slack = 1 << 17;
    QTest::newRow("endless first line") << QByteArray() << QByteArray("a") << ReportLimits::MaxLineBytes + slack
                                        << "line 1";
    QTest::newRow("endless small records")
        << header() << QByteArray("x\r\n 0 \r\nTrue\r\n") << qint64(ReportLimits::MaxRecords) * 14 + slack << "records";
    // A record here is 1013 bytes, so the limit of 67108864 bytes is passed after about 66 000
    // records, far below the limit on their number. This row therefore tests the size limit and
    // not the count.
    QTest::newRow("endless large records") << header() << QByteArray(1000, 'u') + "\r\n 0 \r\nTrue\r\n"
                                           << ReportLimits::MaxFileBytes + slack << "larger";
}

void TestReportFile::hostileInputIsBounded()
{
    QFETCH(QByteArray, prefix);
    QFETCH(QByteArray, pattern);
    QFETCH(qint64, mayRead);
    QFETCH(QString, errorMentions);
    EndlessDevice device(prefix, pattern);
    ReportContents c;
    QString error;
    // The device never ends, so a reader without a limit would not return from this call at all.
    QVERIFY(!ReportFile::read(device, c, &error));
    QVERIFY2(error.contains(errorMentions), qPrintable(error));
    // Failing in the end is not enough: the reader must also stop soon after the limit. The number
    // of bytes served is printed when it goes too far.
    QVERIFY2(device.served <= mayRead, qPrintable(QString::number(device.served)));
    QVERIFY(qsizetype(c.Records.size()) <= ReportLimits::MaxRecords);
}

// These tests need no window system either, so the main function without a GUI is enough here too.
QTEST_GUILESS_MAIN(TestReportFile)
#include "tst_reportfile.moc"
