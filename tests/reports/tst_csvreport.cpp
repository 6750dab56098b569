// The CSV export: fields quoted as RFC 4180 needs, formulas made inert, both groups in the grid's
// order, UTF-8 with CR LF; read back by a strict RFC 4180 reader to the values written.
#include "ReportFiles.h"
#include "reports/CsvReport.h"
#include "tests/support/CsvRecords.h"

// field() checks the quoting of single values, sampleReport() and emptyReport() compare whole
// exports byte for byte, and valuesReadBack() parses an export again, so a mistake shared by the
// writer and the expected bytes still shows.
class TestCsvReport : public QObject
{
    Q_OBJECT
private slots:
    void field_data();
    void field();
    void sampleReport();
    void emptyReport();
    void valuesReadBack();
};

void TestCsvReport::field_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("written");
    QTest::newRow("plain address") << "http://a.test/page?x=1"
                                   << "http://a.test/page?x=1";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("comma") << "http://a.test/a,b"
                           << "\"http://a.test/a,b\"";
    // The quotes inside are doubled and the field is then wrapped in quotes, which is why the
    // written form ends in three of them.
    QTest::newRow("quote") << "http://a.test/\"x\""
                           << "\"http://a.test/\"\"x\"\"\"";
    QTest::newRow("line feed") << "http://a.test/\nb"
                               << "\"http://a.test/\nb\"";
    QTest::newRow("carriage return inside") << "a\rb"
                                            << "\"a\rb\"";
    QTest::newRow("equals sign") << "=HYPERLINK(\"http://evil.test\")"
                                 << "\"'=HYPERLINK(\"\"http://evil.test\"\")\"";
    // Nothing here needs quotes under RFC 4180, yet a value that gets the apostrophe is quoted as
    // well.
    QTest::newRow("plus") << "+1+2"
                          << "\"'+1+2\"";
    QTest::newRow("minus") << "-2+3"
                           << "\"'-2+3\"";
    QTest::newRow("at sign") << "@SUM(A1)"
                             << "\"'@SUM(A1)\"";
    QTest::newRow("tab first") << "\t=1"
                               << "\"'\t=1\"";
    QTest::newRow("carriage return first") << "\r=1"
                                           << "\"'\r=1\"";
    // Only the first character decides whether an apostrophe is added, so an ordinary address with
    // these characters later on stays as it is.
    QTest::newRow("formula characters later are plain") << "http://a.test/?a=-1+@b"
                                                        << "http://a.test/?a=-1+@b";
    // A leading apostrophe gets no second one, so a reader cannot tell it from an added one;
    // valuesReadBack() therefore uses no such value.
    QTest::newRow("apostrophe first stays") << "'quoted"
                                            << "'quoted";
    QTest::newRow("not in the code page")
        << QStringLiteral("http://\u4e2d.test/") << QStringLiteral("http://\u4e2d.test/");
}

void TestCsvReport::field()
{
    QFETCH(QString, value);
    QFETCH(QString, written);
    QCOMPARE(CsvReport::field(value), written);
}

// Both groups whatever the boxes show, each rank 10 down to 0 in list order, ranks outside 0..10
// left out, and "Also Links To You" by the address compared without letter case.
void TestCsvReport::sampleReport()
{
    ReportContents c;
    c.YourURL = QStringLiteral("http://www.you.test/");
    c.Competitor = QStringLiteral("http://www.them.test/");
    c.YourState = 1;
    c.CompState = 0;
    // Ranks -1 and 11 must vanish from the export. CompState is 0, yet the competitor's rows must
    // still appear.
    c.Records = {
        { QStringLiteral("http://a.test/page"), true, 4 },
        { QStringLiteral("http://b.test/"), false, 10 },
        { QStringLiteral("http://c.test/x?y=1&z=2"), true, -1 },
        { QStringLiteral("http://A.test/Page"), false, 0 },
        { QStringLiteral("http://d.test/caf\u00e9\u20ac"), true, 0 },
        { QStringLiteral("http://e.test/"), false, 11 },
        { QStringLiteral("http://f.test/"), false, 10 },
    };
    // The fixture has the second address in lower case. Here it is A.test/Page, so that the match
    // with a.test/page has to ignore case while each row keeps its own spelling.
    QByteArray expected = fileBytes(reportData("sample.csv"));
    expected.replace("http://a.test/page,0,Them", "http://A.test/Page,0,Them");
    QCOMPARE(CsvReport::toBytes(c), expected);
}

// No records still give the heading line with its CR LF, not an empty file.
void TestCsvReport::emptyReport()
{
    QCOMPARE(CsvReport::toBytes(ReportContents()), QByteArray("URL,PR,Links To,Also Links To You\r\n"));
}

void TestCsvReport::valuesReadBack()
{
    ReportContents c;
    // One value for each hazard: quotes with a comma, a formula, a line feed inside a field,
    // characters beyond ASCII, a leading minus, and plain text that is no address.
    const QStringList urls { QStringLiteral("http://a.test/\"q\",x"), QStringLiteral("=1+1"), QStringLiteral("a\nb"),
        QStringLiteral("http://\u00fc.test/\u20ac"), QStringLiteral("-x"), QStringLiteral("N/A") };
    for (const QString &url : urls)
        c.Records.push_back({ url, false, 5 });
    const QByteArray bytes = CsvReport::toBytes(c);
    const QString text = QString::fromUtf8(bytes);
    // Decoding replaces invalid bytes, so encoding the text again gives the same bytes only if
    // they were valid.
    QCOMPARE(text.toUtf8(), bytes); // valid UTF-8
    const QList<QStringList> records = readCsv(text);
    // The extra record is the heading, which is also why the loop reads records[i + 1].
    QCOMPARE(records.size(), urls.size() + 1);
    for (qsizetype i = 0; i < urls.size(); ++i) {
        const QStringList &r = records[i + 1];
        QCOMPARE(r.size(), 4);
        // What a spreadsheet shows: the value itself, behind the apostrophe that keeps it text.
        const QString shown = r[0].startsWith(u'\'') ? r[0].mid(1) : r[0];
        QCOMPARE(shown, urls[i]);
        QCOMPARE(r.mid(1), QStringList({ "5", "Them", "No" }));
    }
}

QTEST_GUILESS_MAIN(TestCsvReport)
#include "tst_csvreport.moc"
