// The HTML report: the fixed lines, the order of the rows, and addresses from web pages kept out of the markup.
#include "Fakes.h"
#include "ReportFiles.h"
#include "reports/HtmlReport.h"
#include "view/ShellOpen.h"

#include <QFile>

namespace {

// A file that cannot be opened leaves the contents at their defaults and the result of the read is
// not passed on, so a caller has to check a field it expects to be filled.
ReportContents readFixture(const char *name)
{
    QFile file(reportData(name));
    ReportContents c;
    if (file.open(QIODevice::ReadOnly))
        ReportFile::read(file, c);
    return c;
}

// Splits on LF and strips one CR per line, so "a\r\nb\r\n" gives "a" and "b". A line without a CR
// passes unchanged, which means line endings cannot be judged from this result;
// everyLineEndsInCrLf counts them in the raw bytes instead.
QList<QByteArray> linesOf(const QByteArray &bytes)
{
    QList<QByteArray> lines = bytes.split('\n');
    // The line break that ends the page leaves an empty piece behind it, which would make the 37
    // fixed lines count as 38.
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    for (QByteArray &l : lines)
        l.chop(l.endsWith('\r') ? 1 : 0);
    return lines;
}

// The R2 lines of the page, in order.
QList<QByteArray> rowLines(const QByteArray &bytes)
{
    QList<QByteArray> rows;
    for (const QByteArray &l : linesOf(bytes)) {
        // An address cell stands on one line with its content right after the tag. A line that is
        // only the opening tag belongs to another cell and is skipped.
        if (l.startsWith("<td>") && l != "<td>")
            rows << l;
    }
    return rows;
}

} // namespace

// Qt Test runs the private slots in the order declared here. A slot with the suffix _data fills
// the table for the slot of the same name, which then runs once per table row. A failed QCOMPARE
// or QVERIFY returns from the current slot only, so later lines may rely on what earlier checks
// proved.
class TestHtmlReport : public QObject
{
    Q_OBJECT
private slots:
    void matchesTheFixtures_data();
    void matchesTheFixtures();
    void everyLineEndsInCrLf();
    void rowsByRankThenListOrder();
    void emptyTagJoinsTheHeadingEnd();
    void hostileAddresses_data();
    void hostileAddresses();
    void hostileHeadingValues();
    void piecesMakeTheSamePage_data();
    void piecesMakeTheSamePage();
    void failingSinkStopsThePage();
};

void TestHtmlReport::matchesTheFixtures_data()
{
    QTest::addColumn<QString>("report");
    QTest::addColumn<QString>("html");
    // Number of CRLF pairs in the page: 37 for the fixed lines plus 5 for each record shown.
    QTest::addColumn<int>("lines");
    QTest::newRow("empty list: 37 lines") << "empty.qvr"
                                          << "empty.html" << 37;
    // Ranks 10 down to 0 with ties in list order; -1 and 11 left out; "&" escaped.
    QTest::newRow("both groups") << "sample.qvr"
                                 << "sample.html" << 37 + 5 * 5;
}

void TestHtmlReport::matchesTheFixtures()
{
    QFETCH(QString, report);
    QFETCH(QString, html);
    QFETCH(int, lines);
    const ReportContents c = readFixture(report.toLatin1());
    // Catches a fixture that was not found or not read before an almost empty page is compared
    // with the expected one.
    QVERIFY(!c.YourURL.isEmpty());
    const QByteArray bytes = HtmlReport::toBytes(c);
    QCOMPARE(bytes, fileBytes(reportData(html.toLatin1())));
    QCOMPARE(bytes.count("\r\n"), lines);
}

void TestHtmlReport::everyLineEndsInCrLf()
{
    const QByteArray bytes = HtmlReport::toBytes(readFixture("sample.qvr"));
    QVERIFY(bytes.endsWith("\r\n</body>\r\n</html>\r\n"));
    // Equal counts rule out an LF without its CR; the next check does the same for a CR without
    // its LF.
    QCOMPARE(bytes.count('\n'), bytes.count("\r\n"));
    QCOMPARE(bytes.count('\r'), bytes.count("\r\n"));
}

void TestHtmlReport::rowsByRankThenListOrder()
{
    ReportContents c;
    // Each record is address, side and rank, where true puts it in the "You" table. The order is
    // shuffled on purpose: r3a and r3b tie at 3 with other records between them, and the ranks 11
    // and -5 lie outside the shown range of 0 to 10.
    c.Records = { { "http://r3a.test/", true, 3 }, { "http://t10.test/", false, 10 }, { "http://r10.test/", true, 10 },
        { "http://r0.test/", true, 0 }, { "http://r3b.test/", true, 3 }, { "http://r11.test/", true, 11 },
        { "http://rneg.test/", true, -5 }, { "http://t0.test/", false, 0 } };
    QList<QByteArray> expected;
    // The "You" rows come first by falling rank, then the "Them" rows; r3a stays ahead of r3b
    // because it comes first in the list.
    for (const char *u : { "r10", "r3a", "r3b", "r0", "t10", "t0" })
        expected << QByteArray("<td><a href=\"http://") + u + ".test/\">http://" + u + ".test/</a></td>";
    const QByteArray bytes = HtmlReport::toBytes(c);
    QCOMPARE(rowLines(bytes), expected);
    QVERIFY(bytes.contains("<p align=\"center\">10</td>\r\n"));
    QVERIFY(bytes.contains("<p align=\"center\">0</td>\r\n"));
    QVERIFY(!bytes.contains("11</td>"));
    QVERIFY(!bytes.contains("-5"));
    // The "You" rows sit in the first table, the "Them" rows in the second.
    const qsizetype secondBlock = bytes.indexOf(") Links to Competitor's URL:");
    // Both addresses are known to be present from the comparison of the rows above, so a position
    // of -1 can only mean a missing second heading, and that fails here.
    QVERIFY(bytes.indexOf("http://r0.test/") < secondBlock);
    QVERIFY(bytes.indexOf("http://t10.test/") > secondBlock);
}

void TestHtmlReport::emptyTagJoinsTheHeadingEnd()
{
    ReportContents c;
    c.YourTag = QString();
    c.CompTag = QStringLiteral("5");
    const QList<QByteArray> lines = linesOf(HtmlReport::toBytes(c));
    QCOMPARE(lines.size(), 37);
    QCOMPARE(lines[6], QByteArray("<p align=\"center\"><font face=\"Verdana\" size=\"2\">(~) Links to Your URL:"));
    QCOMPARE(
        lines[20], QByteArray("<p align=\"center\"><font face=\"Verdana\" size=\"2\">(~5) Links to Competitor's URL:"));
    QCOMPARE(lines[7], QByteArray("</font></p>")); // no address, no link
}

void TestHtmlReport::hostileAddresses_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("row");
    // The expected cell holds the same escaped text twice, in the attribute and between the tags,
    // so one form of escaping has to suit both places.
    auto linked = [](const QByteArray &shown) { return "<td><a href=\"" + shown + "\">" + shown + "</a></td>"; };
    auto plain = [](const QByteArray &shown) { return "<td>" + shown + "</td>"; };
    QTest::newRow("quote closes the attribute")
        << "http://x.test/\"><script>alert(1)</script>"
        << linked("http://x.test/&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;");
    QTest::newRow("ampersand") << "http://x.test/?a=1&b=2" << linked("http://x.test/?a=1&amp;b=2");
    // The ampersand of an existing entity is escaped too; otherwise the browser would show "<"
    // instead of the five characters in the address.
    QTest::newRow("entity stays text") << "http://x.test/&lt;" << linked("http://x.test/&amp;lt;");
    QTest::newRow("https, upper case") << "HTTPS://x.test/" << linked("HTTPS://x.test/");
    QTest::newRow("http, port and query") << "http://x.test:8080/a?b=c#d" << linked("http://x.test:8080/a?b=c#d");
    QTest::newRow("host alone, upper case") << "HTTP://X.TEST" << linked("HTTP://X.TEST");
    // Ports end at 65535, so this is no valid address although its scheme and host are fine.
    QTest::newRow("port out of range") << "http://x.test:99999/" << plain("http://x.test:99999/");
    QTest::newRow("user and host") << "http://u@x.test/" << linked("http://u@x.test/");
    QTest::newRow("space in the path") << "http://x.test/a b" << linked("http://x.test/a b");
    // Nothing without the scheme and a host becomes a link: a browser would resolve it against the
    // report's own file: address.
    QTest::newRow("no scheme") << "N/A" << plain("N/A");
    QTest::newRow("scheme-relative") << "//evil.test/path" << plain("//evil.test/path");
    QTest::newRow("scheme-relative, backslashes") << "\\\\evil.test\\share" << plain("\\\\evil.test\\share");
    QTest::newRow("colon after a path") << "www.x.test/a:b" << plain("www.x.test/a:b");
    QTest::newRow("attribute injection without a scheme")
        << "\"onmouseover=\"alert(1)" << plain("&quot;onmouseover=&quot;alert(1)");
    QTest::newRow("percent-encoded scheme") << "%6Aavascript:alert(1)" << plain("%6Aavascript:alert(1)");
    QTest::newRow("http without a host") << "http:///etc/passwd" << plain("http:///etc/passwd");
    QTest::newRow("the untouched address box") << "http://" << plain("http://");
    QTest::newRow("javascript") << "javascript:alert(\"x\")" << plain("javascript:alert(&quot;x&quot;)");
    QTest::newRow("javascript, mixed case, leading space") << " JaVaScRiPt:alert(1)" << plain(" JaVaScRiPt:alert(1)");
    QTest::newRow("javascript split by a tab") << "java\tscript:alert(1)" << plain("java\tscript:alert(1)");
    QTest::newRow("javascript after a control") << QString(QChar(0x01)) + "javascript:x" << plain("\x01javascript:x");
    QTest::newRow("data") << "data:text/html,<b>x</b>" << plain("data:text/html,&lt;b&gt;x&lt;/b&gt;");
    QTest::newRow("vbscript") << "vbscript:msgbox" << plain("vbscript:msgbox");
    QTest::newRow("file") << "file:///etc/passwd" << plain("file:///etc/passwd");
    QTest::newRow("smb") << "smb://evil.test/share" << plain("smb://evil.test/share");
    // A character the code page lacks is a character reference: the browser shows and follows the very
    // character, where "?" would have named another page.
    QTest::newRow("characters the code page lacks")
        << QString::fromUtf16(u"http://ok.test/\u03b6?q=\u03a9") << linked("http://ok.test/&#950;?q=&#937;");
    // U+00E9 and U+20AC become the single bytes E9 and 80. The emoji is two UTF-16 units but must
    // give one reference, 128512 for U+1F600, not one for each surrogate.
    QTest::newRow("code page letters stay bytes, emoji one reference") << QString::fromUtf16(
        u"http://ok.test/caf\u00e9\u20ac/\U0001F600") << linked("http://ok.test/caf\xe9\x80/&#128512;");
    QTest::newRow("code the code page leaves undefined") << QString::fromUtf16(u"N/A\u0081") << plain("N/A&#129;");
    // A lone surrogate is no character, so the replacement character U+FFFD, 65533, is written in
    // its place.
    QTest::newRow("unpaired surrogate") << QString::fromUtf16(u"N/A") + QChar(0xDC00) << plain("N/A&#65533;");
    // Written raw, the CR and LF would split the cell over two lines, and both the row comparison
    // and the count of 37 + 5 would fail.
    QTest::newRow("line break kept on the line")
        << "http://x.test/\r\n<i>" << linked("http://x.test/&#13;&#10;&lt;i&gt;");
}

void TestHtmlReport::hostileAddresses()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, row);
    ReportContents c;
    c.Records = { { url, false, 5 } };
    const QByteArray bytes = HtmlReport::toBytes(c);
    QCOMPARE(rowLines(bytes), QList<QByteArray> { row });
    QCOMPARE(bytes.count("\r\n"), 37 + 5);
    // A link exactly where a click in the window would open the address.
    FakeShell shell;
    // ShellOpen gets the raw address, not the escaped one. This ties the rule for links in the
    // page to the rule for clicks: a change to one without the other fails here.
    QCOMPARE(row.startsWith("<td><a href="), ShellOpen(shell, nullptr, url));
}

void TestHtmlReport::hostileHeadingValues()
{
    ReportContents c;
    c.YourURL = QStringLiteral("javascript:alert('you')");
    c.YourTag = QStringLiteral("<script>");
    c.Competitor = QStringLiteral("http://them.test/\"onmouseover=\"x");
    c.CompTag = QString::fromUtf16(u"1&2\u2248");
    const QList<QByteArray> lines = linesOf(HtmlReport::toBytes(c));
    QCOMPARE(lines.size(), 37);
    QCOMPARE(lines[6],
        QByteArray("<p align=\"center\"><font face=\"Verdana\" size=\"2\">(~&lt;script&gt;) Links to Your URL:"));
    // The apostrophes stay as they are: attributes in the page are quoted with double quotes, so
    // an apostrophe cannot end one.
    QCOMPARE(lines[7], QByteArray("javascript:alert('you')</font></p>"));
    QCOMPARE(lines[20],
        QByteArray(
            "<p align=\"center\"><font face=\"Verdana\" size=\"2\">(~1&amp;2&#8776;) Links to Competitor's URL:"));
    QCOMPARE(lines[21],
        QByteArray("<a href=\"http://them.test/&quot;onmouseover=&quot;x\">"
                   "http://them.test/&quot;onmouseover=&quot;x</a></font></p>"));
}

void TestHtmlReport::piecesMakeTheSamePage_data()
{
    QTest::addColumn<int>("records");
    QTest::addColumn<int>("longAddress");
    QTest::newRow("small") << 3 << 0;
    // Some two megabytes: rows cross the boundaries of several pieces.
    QTest::newRow("several pieces") << 20000 << 0;
    // A linked address whose escaped form, twice, is larger than a piece.
    QTest::newRow("address larger than a piece") << 500 << 200 * 1024;
}

void TestHtmlReport::piecesMakeTheSamePage()
{
    QFETCH(int, records);
    QFETCH(int, longAddress);
    ReportContents c;
    c.YourURL = QStringLiteral("http://you.test/");
    c.Competitor = QStringLiteral("http://them.test/");
    c.YourTag = QStringLiteral("7");
    c.CompTag = QStringLiteral("8");
    for (int i = 0; i < records; ++i) {
        // Escaped and unescaped characters, and characters the code page lacks.
        const QString url = i % 3 ? QStringLiteral("http://s%1.test/a?b=%2&c=\u20ac\u4e2d\"").arg(i % 97).arg(i)
                                  : QStringLiteral("n/a %1 <x>").arg(i);
        c.Records.push_back({ url, i % 2 == 0, i % 11 });
    }
    if (longAddress)
        c.Records.push_back({ QStringLiteral("http://long.test/") + QString(longAddress, u'&'), true, 5 });
    const QByteArray whole = HtmlReport::toBytes(c);
    QByteArray joined;
    int pieces = 0;
    // The sink copies each piece and returns true to go on. An empty piece would return false and
    // make write fail, so this also checks that no empty piece is handed over.
    QVERIFY(HtmlReport::write(c, [&](const char *data, qsizetype size) {
        joined.append(data, size);
        ++pieces;
        return size > 0;
    }));
    // The sizes go first because a mismatch there prints two numbers, while the check of the bytes
    // reports only that they differ.
    QCOMPARE(joined.size(), whole.size());
    QVERIFY(joined == whole);
    if (whole.size() > 1024 * 1024)
        QVERIFY(pieces > 1); // never the whole page at once
}

void TestHtmlReport::failingSinkStopsThePage()
{
    ReportContents c;
    // Enough rows that the page needs more than one piece; with a single piece the sink would
    // never get to refuse.
    for (int i = 0; i < 30000; ++i)
        c.Records.push_back({ QStringLiteral("http://s%1.test/page").arg(i), i % 2 == 0, i % 11 });
    int calls = 0;
    // The first call gives 1 < 2 and goes on, the second gives 2 < 2 and refuses. A count of
    // exactly 2 then shows that write stopped at once and did not offer the rest.
    QVERIFY(!HtmlReport::write(c, [&](const char *, qsizetype) { return ++calls < 2; }));
    QCOMPARE(calls, 2);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestHtmlReport)
#include "tst_htmlreport.moc"
