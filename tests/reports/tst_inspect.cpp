// quorvane-inspect report, resave, html and csv: what Open reads, and Save's and the export's bytes.
#include "InspectRunner.h"
#include "ReportFiles.h"
#include "reports/ReportFile.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

// Every test that starts the tool goes through this helper, so an option set here reaches all of
// them. Only the timeout differs between calls: a minute unless a case passes a shorter one.
InspectRun inspect(const QStringList &args, int timeoutMs = 60000)
{
    InspectOptions options;
    options.timeoutMs = timeoutMs;
    return runInspect(args, options);
}

} // namespace

// Qt Test runs the slots in the order they are declared and calls a slot ending in _data first, to
// fill the table for the test of the same name. No state is kept between tests; whatever a test
// writes goes into its own temporary folder, and the fixtures are only read.
class TestInspectReports : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void reportPrintsWhatOpenReads();
    void reportFailures_data();
    void reportFailures();
    void resaveWritesSavesBytes_data();
    void resaveWritesSavesBytes();
    void htmlWritesTheExport();
    void csvWritesTheExport();
    void refusedInputWritesNothing();
    void usageErrors_data();
    void usageErrors();
    void strangeFilesRefused_data();
    void strangeFilesRefused();
};

void TestInspectReports::initTestCase() { }

void TestInspectReports::reportPrintsWhatOpenReads()
{
    const InspectRun run = inspect({ QStringLiteral("report"), reportData("sample.qvr") });
    QCOMPARE(run.exitCode, 0);
    QJsonParseError parseError;
    const QJsonObject o = QJsonDocument::fromJson(run.out, &parseError).object();
    QCOMPARE(parseError.error, QJsonParseError::NoError);
    // Pins the set of keys. The eight header and status keys plus "records" make nine, so an added
    // key fails here even when every value below is right.
    QCOMPARE(o.keys().size(), 9);
    QCOMPARE(o["ok"].toBool(), true);
    QCOMPARE(o["error"].toString(), QString());
    QCOMPARE(o["yourUrl"].toString(), QStringLiteral("http://www.you.test/"));
    QCOMPARE(o["competitorUrl"].toString(), QStringLiteral("http://www.them.test/"));
    QCOMPARE(o["yourTag"].toString(), QStringLiteral("3"));
    // The default of -9 tells a missing or non-numeric state from a real one. With a plain toInt()
    // a lost competitorState would give 0, the very value expected two lines down.
    QCOMPARE(o["yourState"].toInt(-9), 1);
    QCOMPARE(o["competitorTag"].toString(), QStringLiteral("4"));
    QCOMPARE(o["competitorState"].toInt(-9), 0);
    const QJsonArray records = o["records"].toArray();
    QCOMPARE(records.size(), 7);
    QCOMPARE(records[2].toObject()["url"].toString(), QStringLiteral("http://c.test/x?y=1&z=2"));
    // Ranks outside 0 to 10 must come through as stored, here -1 and further down 11. The report
    // command passes them on and does not clamp them.
    QCOMPARE(records[2].toObject()["pageRank"].toInt(), -1);
    QCOMPARE(records[2].toObject()["isYours"].toBool(), true);
    QCOMPARE(records[4].toObject()["url"].toString(), QStringLiteral("http://d.test/caf\u00e9\u20ac"));
    QCOMPARE(records[5].toObject()["pageRank"].toInt(), 11);
    QCOMPARE(records[5].toObject()["isYours"].toBool(), false);
}

void TestInspectReports::reportFailures_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("records");
    QTest::addColumn<bool>("compStateRead");
    const QByteArray header = "http://you.test/\r\nhttp://them.test/\r\n5\r\n 1 \r\n6\r\n 2 \r\n";
    QTest::newRow("cut after PageRank") << header + "http://r1.test/\r\n 3 \r\n" << 1 << true;
    QTest::newRow("bad boolean") << header + "http://r1.test/\r\n 3 \r\nmaybe\r\n" << 1 << true;
    QTest::newRow("state 3") << QByteArray("http://you.test/\r\nhttp://them.test/\r\n5\r\n 1 \r\n6\r\n 3 \r\n") << 0
                             << false;
}

void TestInspectReports::reportFailures()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, records);
    QFETCH(bool, compStateRead);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bad.QVR"));
    QVERIFY(writeBytes(path, bytes));
    const InspectRun run = inspect({ QStringLiteral("report"), path });
    QCOMPARE(run.exitCode, 1);
    const QJsonObject o = QJsonDocument::fromJson(run.out).object();
    // The default is true, so output without an "ok" key, or output that is no JSON at all, fails
    // here instead of passing as false.
    QCOMPARE(o["ok"].toBool(true), false);
    // The same description that Open puts after "Error Opening File! - ".
    QBuffer buffer(&bytes);
    // The same bytes are read again in this process, and the tool's error is compared with that
    // result, not with a fixed text. The wording can then change in the reader without touching
    // this test.
    buffer.open(QIODevice::ReadOnly);
    ReportContents contents;
    QString error;
    QVERIFY(!ReportFile::read(buffer, contents, &error));
    QCOMPARE(o["error"].toString(), error);
    QCOMPARE(o["yourUrl"].toString(), QStringLiteral("http://you.test/"));
    QCOMPARE(o["competitorTag"].toString(), QStringLiteral("6"));
    // A state that was refused must appear as null and not as a number. The values read before it
    // stay in the output, which is why competitorTag, one line earlier in the file, is still "6".
    QCOMPARE(o["competitorState"].isNull(), !compStateRead);
    if (compStateRead)
        QCOMPARE(o["competitorState"].toInt(), 2);
    QCOMPARE(o["records"].toArray().size(), records);
    if (records)
        QCOMPARE(o["records"].toArray()[0].toObject()["url"].toString(), QStringLiteral("http://r1.test/"));
}

void TestInspectReports::resaveWritesSavesBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray sample = fileBytes(reportData("sample.qvr"));
    QTest::newRow("a file Save wrote comes back unchanged") << sample << sample;
    // The loose input opens and is saved in the strict form: "+7 " becomes " 7 ", "-3" becomes "-3
    // ", "TRUE" becomes "True" and the last "0" becomes "False". The final line has no line end in
    // the input but gets one in the output.
    QTest::newRow("bare CR ends, loose numbers, any-case booleans")
        << QByteArray("a\rb\rc\r1\rd\r  0\rhttp://x.test/\r+7 \rTRUE\rhttp://y.test/\r-3\r0")
        << QByteArray(
               "a\r\nb\r\nc\r\n 1 \r\nd\r\n 0 \r\nhttp://x.test/\r\n 7 \r\nTrue\r\nhttp://y.test/\r\n-3 \r\nFalse\r\n");
}

void TestInspectReports::resaveWritesSavesBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, expected);
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.QVR"));
    const QString out = dir.filePath(QStringLiteral("out.QVR"));
    QVERIFY(writeBytes(in, bytes));
    const InspectRun run = inspect({ QStringLiteral("resave"), in, out });
    // QVERIFY2 puts the tool's own error output into the failure message; a bare exit code would
    // not tell why the run failed.
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(fileBytes(out), expected);
}

void TestInspectReports::htmlWritesTheExport()
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("r.html"));
    const InspectRun run = inspect({ QStringLiteral("html"), reportData("sample.qvr"), out });
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // The comparison is by bytes, so a change in the encoding or the line ends of the export fails
    // as surely as a change in its text.
    QCOMPARE(fileBytes(out), fileBytes(reportData("sample.html")));
}

void TestInspectReports::csvWritesTheExport()
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("r.csv"));
    const InspectRun run = inspect({ QStringLiteral("csv"), reportData("sample.qvr"), out });
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(fileBytes(out), fileBytes(reportData("sample.csv")));
}

void TestInspectReports::refusedInputWritesNothing()
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out"));
    // The output exists beforehand with known content. A command that opened it for writing before
    // it had read the input would leave it empty, and the check in the loop would see that.
    QVERIFY(writeBytes(out, "kept"));
    for (const char *command : { "resave", "html", "csv" }) {
        const InspectRun run = inspect({ QLatin1String(command), reportData("lonelf.qvr"), out });
        // Exit code 1 stands for a report whose content is refused. Wrong arguments and files that
        // cannot be opened give 2, as usageErrors checks.
        QCOMPARE(run.exitCode, 1);
        QVERIFY(!run.err.isEmpty());
        QCOMPARE(fileBytes(out), QByteArray("kept"));
    }
}

void TestInspectReports::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("report without a file") << QStringList { "report" };
    QTest::newRow("report of a missing file") << QStringList { "report", "/no/such/file.QVR" };
    QTest::newRow("resave without OUT") << QStringList { "resave", reportData("sample.qvr") };
    QTest::newRow("html into a missing folder")
        << QStringList { "html", reportData("sample.qvr"), "/no/such/dir/r.html" };
    QTest::newRow("csv without OUT") << QStringList { "csv", reportData("sample.qvr") };
}

void TestInspectReports::usageErrors()
{
    QFETCH(QStringList, args);
    const InspectRun run = inspect(args);
    QCOMPARE(run.exitCode, 2);
    // Nothing may reach standard output on these errors, so a caller that parses it never meets
    // half a result.
    QVERIFY(run.out.isEmpty());
    QVERIFY(run.err.startsWith("quorvane-inspect: "));
}

void TestInspectReports::strangeFilesRefused_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    const QString pipe = QStringLiteral("it is a named pipe, not a regular file");
    const QString device = QStringLiteral("it is a device, not a regular file");
    // Each command has to refuse both kinds by itself. Reading /dev/zero to its end would never
    // finish, so the check must come before the reading. For the device rows the "kind" column is
    // also the path that the test links to.
    for (const char *command : { "page", "report", "resave", "html", "csv" }) {
        QTest::addRow("%s, named pipe", command) << command << "fifo" << pipe;
        QTest::addRow("%s, endless device", command) << command << "/dev/zero" << device;
    }
    // Larger than the report reader's cap: refused by its size alone, before a byte is read.
    QTest::newRow("page, 64 MiB and one byte") << "page"
                                               << "sparse" << QStringLiteral("the file is larger than 67108864 bytes");
    QTest::newRow("page, 2 GiB") << "page"
                                 << "huge" << QStringLiteral("the file is larger than 67108864 bytes");
}

void TestInspectReports::strangeFilesRefused()
{
    QFETCH(QString, command);
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("strange"));
    const QString out = dir.filePath(QStringLiteral("out"));
    // mkfifo takes the file name as bytes in the file system's encoding, not as a QString.
    const QByteArray name = QFile::encodeName(path);
    if (kind == u"fifo") {
        QVERIFY(::mkfifo(name.constData(), 0644) == 0);
    } else if (kind == u"sparse" || kind == u"huge") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Resizing sets the length without writing any content, so even the 2 GiB row is quick.
        // That size is 2147483648, one more than a signed 32-bit number holds, hence the qint64
        // before the shift.
        QVERIFY(f.resize(kind == u"huge" ? qint64(2) << 30 : ReportLimits::MaxFileBytes + 1));
    } else {
        // The tool is handed a symbolic link to the device, so it has to judge what the link leads
        // to, not the link itself.
        QVERIFY(QFile::link(kind, path));
    }
    QStringList args { command, path };
    if (command == u"resave" || command == u"html" || command == u"csv")
        args << out;
    // A pipe with no writer would hold the open for ever: ten seconds are plenty for a refusal.
    const InspectRun run = inspect(args, 10000);
    QCOMPARE(run.exitCode, 2);
    QVERIFY(run.out.isEmpty());
    // The message must name the path as it was given on the command line, which for the device
    // rows is the link and not /dev/zero.
    QCOMPARE(QString::fromLocal8Bit(run.err).trimmed(),
        QStringLiteral("quorvane-inspect: cannot read %1: %2").arg(path, reason));
    QVERIFY(!QFile::exists(out));
}

// The guiless main creates a QCoreApplication, so the tests need no display. The .moc file has to
// be included after it because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestInspectReports)
#include "tst_inspect.moc"
