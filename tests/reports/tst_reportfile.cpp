// The report file: byte-exact writing, the reading rules, read failures and the limits on hostile input.
#include "ReportFiles.h"
#include "reports/ReportFile.h"

#include <QBuffer>
#include <limits>

Q_DECLARE_METATYPE(ReportContents)

namespace {

QString describe(const ReportContents &c)
{
    QStringList parts { c.YourURL, c.Competitor, c.YourTag, QString::number(c.YourState), c.CompTag,
        QString::number(c.CompState), QString::number(c.HeaderValuesRead) };
    for (const LinkRecord &r : c.Records)
        parts << QStringLiteral("[%1|%2|%3]").arg(r.URL).arg(r.PageRank).arg(r.IsYours ? "You" : "Them");
    return parts.join(u'\n');
}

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
    bool isSequential() const override { return true; }
    qint64 served = 0;

protected:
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
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_pos >= m_prefix.size()) {
            setErrorString(QStringLiteral("device gone"));
            return -1;
        }
        const qint64 n = qMin<qint64>(maxSize, m_prefix.size() - m_pos);
        memcpy(data, m_prefix.constData() + m_pos, n);
        m_pos += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_prefix;
    qint64 m_pos = 0;
};

} // namespace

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
    void charactersOutsideTheCodePage();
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
    if (records == 0) {
        c.Records.clear();
        c.YourTag = c.CompTag = QStringLiteral("0");
        c.CompState = 1;
    }
    const QByteArray expected = fileBytes(reportData(fixture.toLatin1()));
    QCOMPARE(ReportFile::toBytes(c), expected);
    QCOMPARE(expected.count("\r\n"), 6 + 3 * records);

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
    QCOMPARE(ReportFile::toBytes(back), bytes);
}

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
    QTest::addColumn<int>("crAt"); // offset of the CR that ends the first record's address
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
    ReportContents c;
    c.YourURL = QStringLiteral("http://you.test/");
    c.Competitor = QStringLiteral("http://them.test/");
    c.YourTag = QStringLiteral("12");
    c.YourState = 1;
    c.CompTag = QStringLiteral("7");
    c.CompState = 1;
    const int headerSize = int(ReportFile::toBytes(c).size());
    const QString prefix = QStringLiteral("http://long.test/");
    const QString url = prefix + QString(crAt - headerSize - prefix.size(), u'\u00e9');
    c.Records = { { url, true, 3 }, { QStringLiteral("http://next.test/"), false, 10 } };
    const QByteArray bytes = ReportFile::toBytes(c);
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
    QCOMPARE(int(c.Records.size()), 1);
}

void TestReportFile::lineBreaksInValuesKeepTheLayout()
{
    ReportContents c = sample();
    c.YourURL = QStringLiteral("http://you.test/\r\ninjected");
    c.YourTag = QStringLiteral("3\r");
    c.Records[0].URL = QStringLiteral("http://a.test/\nTrue\n 9 ");
    const QByteArray bytes = ReportFile::toBytes(c);
    QCOMPARE(bytes.count("\r\n"), 6 + 3 * int(c.Records.size()));
    QCOMPARE(bytes.count('\r'), bytes.count("\r\n"));
    QVERIFY(bytes.startsWith("http://you.test/%0D%0Ainjected\r\n"));

    ReportContents back;
    QString error;
    QVERIFY2(readBytes(bytes, back, &error), qPrintable(error));
    QCOMPARE(back.YourURL, QStringLiteral("http://you.test/%0D%0Ainjected"));
    QCOMPARE(back.YourTag, QStringLiteral("3%0D"));
    QCOMPARE(back.Records.size(), c.Records.size());
    QCOMPARE(back.Records[0].URL, QStringLiteral("http://a.test/%0ATrue%0A 9 "));
    QCOMPARE(back.Records[0].PageRank, 4);
    for (size_t i = 1; i < c.Records.size(); ++i)
        QCOMPARE(back.Records[i].URL, c.Records[i].URL);
}

// A NUL or a character on one of the bytes Windows-1252 leaves undefined would make a file that Open
// refuses: the writer escapes the NUL and writes the other as "?", so every file Save writes reads back.
void TestReportFile::valuesNoReportLineHolds()
{
    ReportContents c = sample();
    c.YourURL = QStringLiteral("http://you.test/a") + QChar(0) + QLatin1Char('b');
    c.Records[0].URL = QString::fromUtf16(u"http://a.test/\u0081\u008d\u008f\u0090\u009d\u20ac");
    const QByteArray bytes = ReportFile::toBytes(c);
    QVERIFY(bytes.startsWith("http://you.test/a%00b\r\n"));
    QVERIFY(bytes.contains("http://a.test/?????\x80\r\n"));
    ReportContents back;
    QString error;
    QVERIFY2(readBytes(bytes, back, &error), qPrintable(error));
    QCOMPARE(back.Records[0].URL, QString::fromUtf16(u"http://a.test/?????\u20ac"));

    // And such bytes in a file are refused, naming the line.
    QByteArray bad = bytes;
    bad.replace("a%00b", QByteArray("a\0b", 3));
    QVERIFY(!readBytes(bad, back, &error));
    QCOMPARE(error, QStringLiteral("line 1 holds a NUL byte"));
    bad = bytes;
    bad.replace("?????", "\x8F");
    QVERIFY(!readBytes(bad, back, &error));
    QVERIFY2(error.startsWith(QStringLiteral("line 7 holds the byte 0x8F")), qPrintable(error));
}

void TestReportFile::charactersOutsideTheCodePage()
{
    ReportContents c;
    c.YourURL = QStringLiteral("http://\u00e9\u20ac\u4e2d\U0001F600/");
    const QByteArray bytes = ReportFile::toBytes(c);
    QVERIFY(bytes.startsWith("http://\xe9\x80?"
                             "?/\r\n")); // two characters outside the code page
}

void TestReportFile::hostileInputIsBounded_data()
{
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QByteArray>("pattern");
    QTest::addColumn<qint64>("mayRead");
    QTest::addColumn<QString>("errorMentions");
    const qint64 slack = 1 << 17;
    QTest::newRow("endless first line") << QByteArray() << QByteArray("a") << ReportLimits::MaxLineBytes + slack
                                        << "line 1";
    QTest::newRow("endless small records")
        << header() << QByteArray("x\r\n 0 \r\nTrue\r\n") << qint64(ReportLimits::MaxRecords) * 14 + slack << "records";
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
    QVERIFY(!ReportFile::read(device, c, &error));
    QVERIFY2(error.contains(errorMentions), qPrintable(error));
    QVERIFY2(device.served <= mayRead, qPrintable(QString::number(device.served)));
    QVERIFY(qsizetype(c.Records.size()) <= ReportLimits::MaxRecords);
}

QTEST_GUILESS_MAIN(TestReportFile)
#include "tst_reportfile.moc"
