// The failure path: whole or cut-off pages, the log that keeps a whole failed page, fault texts.
#include "app/ParseFailureLog.h"
#include "parser/GoogleSearchPage.h"
#include "resultspages/ResultsPages.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace ResultsPages;

namespace {

// A file that cannot be opened reads as a marker text, so a comparison can tell a missing log from
// an empty one.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// QVERIFY returns only from this helper: a failed open is recorded as a test failure, but the
// calling test goes on. The file is flushed and closed when f goes out of scope, so callers can
// read it at once.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// What the search does with a page: parse it, and keep it in the log when that fails.
bool parseKept(GoogleSearchPage &page, const ParseFailureLog &log, const QString &html)
{
    // The log gets the page object as well as the HTML because keeping a failure can also change
    // the page's error details, for example by adding the log's path to a fault.
    const ParseResult result = page.ParseFromHTML(html, QString());
    if (!result)
        log.keep(page, html, *result.failure());
    return bool(result);
}

const QString Maps = QStringLiteral("maps.google.com");

// A complete page whose only result block has no link, so it passes as a weather report and leaves
// nothing for the ordinary results.
const QString WeatherOnly = page(title("t") + counts(1, 1, "1"), {},
    { "<li class=g><b>Weather</b> for <b>Rome</b><table><tr><td>20C</td></tr></table>" });

} // namespace

// Each test works in its own temporary folder, so a log written by one cannot be seen by another.
// Most go through parseKept, which joins parse and log as the search does; failureDescribesThePage
// calls the parser alone to show which part of the outcome comes from it.
class TestFailureLog : public QObject
{
    Q_OBJECT

private slots:
    void messageByWholeness_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("logged");
        // Has no title and no closing tag, so each row decides by what it adds whether the page
        // counts as whole.
        const QString noTitle = "<html><body>x";
        // The upper-case closing tag shows that the check for a whole page ignores case.
        QTest::newRow("whole, title") << noTitle + "</HTML>"
                                      << "Unable to Parse <title> tag for search term!" << true;
        QTest::newRow("cut off, title") << noTitle << "Incomplete HTML" << false;
        // A closing tag at index 0 does not count, and the second one at the very end does not
        // make up for it. The next row moves the tag to index 1, and the page is whole.
        QTest::newRow("closing tag first counts as cut off") << "</html>" + noTitle + "</html>"
                                                             << "Incomplete HTML" << false;
        QTest::newRow("closing tag second character") << " </html>"
                                                      << "Unable to Parse <title> tag for search term!" << true;
        // This row and the next lack results in the same way and differ only in the page's end,
        // which alone decides between the general message with no log and the specific message
        // with one.
        QTest::newRow("cut off, results")
            << page(title("t") + counts(1, 1, "1"), {}, {}, false) << "Incomplete HTML" << false;
        QTest::newRow("whole, results") << page(title("t") + counts(1, 1, "1"), {}, {})
                                        << "Unable to find regular google search results block..." << true;
    }

    void messageByWholeness()
    {
        QFETCH(QString, html);
        QFETCH(QString, error);
        QFETCH(bool, logged);
        QTemporaryDir dir;
        const QString log = dir.filePath("googleparse.log");
        // Seeding the log with known text lets the final check tell an untouched log from a
        // rewritten one.
        writeFile(log, "earlier\r\n");
        GoogleSearchPage p(Maps);
        const ParseFailureLog pLog(dir.path());
        QVERIFY(!parseKept(p, pLog, html));
        QCOMPARE(p.ParseErrorDetails(), error);
        // A kept page replaces the earlier text rather than following it, and gets one CR LF at
        // its end. The rows are plain ASCII, so toLatin1 gives the same bytes as the log's own
        // encoding.
        QCOMPARE(readAll(log), logged ? html.toLatin1() + "\r\n" : QByteArray("earlier\r\n"));
    }

    void logHoldsPageInCodePage()
    {
        QTemporaryDir dir;
        GoogleSearchPage p(Maps);
        const ParseFailureLog pLog(dir.path());
        // The three characters cover the cases of the encoding: one within Latin-1, one that only
        // Windows-1252 places in a single byte, and one it lacks.
        const QString html = QString::fromUtf8("<html>caf\u00e9 \u20ac \u4e2d\r\nline\n</html>");
        QVERIFY(!parseKept(p, pLog, html));
        // The accented e becomes E9, the euro sign 80 and the Chinese character a question mark.
        // Line ends inside the page stay as they were, both the CR LF and the lone LF.
        QCOMPARE(readAll(dir.filePath("googleparse.log")), QByteArray("<html>caf\xe9 \x80 ?\r\nline\n</html>\r\n"));
    }

    void secondFailureReplacesLog()
    {
        QTemporaryDir dir;
        GoogleSearchPage p(Maps);
        const ParseFailureLog pLog(dir.path());
        // The first page is far longer than the second, 5009 bytes in the log against 17, so any
        // remainder of it would show up after the short one.
        QVERIFY(!parseKept(p, pLog, QString(5000, u'a') + "</html>"));
        QVERIFY(!parseKept(p, pLog, "<p>short</html>"));
        QCOMPARE(readAll(dir.filePath("googleparse.log")), QByteArray("<p>short</html>\r\n"));
    }

    void successLeavesLogAndClearsDetails()
    {
        QTemporaryDir dir;
        const QString log = dir.filePath("googleparse.log");
        writeFile(log, "earlier\r\n");
        GoogleSearchPage p(Maps);
        const ParseFailureLog pLog(dir.path());
        // Fails first so that the page holds error details for the later success to clear. This
        // also overwrites the log, which is why it is seeded again below.
        QVERIFY(!parseKept(p, pLog, "<html></html>"));
        QVERIFY(!p.ParseErrorDetails().isEmpty());
        writeFile(log, "earlier\r\n");
        // One result numbered 3, so the counts read 3 - 3; the page need not start at result 1 to
        // parse.
        QVERIFY(parseKept(p, pLog, ordinaryPage(1, 3)));
        QCOMPARE(p.ParseErrorDetails(), QString());
        QCOMPARE(readAll(log), QByteArray("earlier\r\n"));
    }

    // The weather block alone: a fault, after the weather item went in.
    void weatherOnlyIsAFault_data()
    {
        QTest::addColumn<bool>("whole");
        QTest::newRow("whole page") << true;
        QTest::newRow("cut-off page") << false;
    }

    void weatherOnlyIsAFault()
    {
        QFETCH(bool, whole);
        QTemporaryDir dir;
        const QString log = dir.filePath("googleparse.log");
        // Cuts exactly the 14 characters that page() adds last, which gives the text it would
        // build with whole = false.
        const QString html = whole ? WeatherOnly : WeatherOnly.chopped(int(strlen("</body></html>")));
        GoogleSearchPage p(Maps);
        const ParseFailureLog pLog(dir.path());
        QVERIFY(!parseKept(p, pLog, html));
        // A fault keeps its own text even on a cut-off page, where a failed step would read
        // "Incomplete HTML". The log's path is named in both rows, although only the whole page is
        // written there.
        QCOMPARE(
            p.ParseErrorDetails(), "ParseGooglePage() Error -> no result block follows the weather report -> " + log);
        // The weather item was added before the fault and is not taken back.
        QCOMPARE(p.Results()->Count(), 1);
        QCOMPARE(p.Results()->Items(1)->Title(), QStringLiteral("Local Weather Report"));
        QCOMPARE(QFile::exists(log), whole);
        if (whole)
            QCOMPARE(readAll(log), html.toLatin1() + "\r\n");
    }

    void unwritableLog_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<bool>("fault");
        // One row for each kind of failure, a step that did not succeed and a fault, since both
        // must end in the same log error.
        QTest::newRow("step failed") << "<html></html>" << false;
        QTest::newRow("fault") << WeatherOnly << true;
    }

    // A log that cannot be written turns the failure into a fault naming the log, and the
    // file that stood there stays.
    void unwritableLog()
    {
        QFETCH(QString, html);
        QFETCH(bool, fault);
        QTemporaryDir dir;
        // None of these folders exist, and the log does not create them, so opening the file
        // fails.
        const QString missing = dir.filePath("no/such/folder");
        GoogleSearchPage p(Maps);
        const ParseFailureLog pLog(missing);
        QVERIFY(!parseKept(p, pLog, html));
        const QString details = p.ParseErrorDetails();
        QVERIFY2(details.startsWith("ParseGooglePage() Error -> cannot "), qPrintable(details));
        QVERIFY(details.endsWith(" -> " + missing + "/googleparse.log"));
        // The log's error replaces the parser's message instead of being added to it.
        QVERIFY(!details.contains("weather"));
        Q_UNUSED(fault);

        // The log's name taken by a folder: QSaveFile cannot replace it.
        QVERIFY(QDir(dir.path()).mkpath("taken/googleparse.log"));
        // A new page object, so that its details can only come from this second attempt.
        GoogleSearchPage q(Maps);
        const ParseFailureLog qLog(dir.filePath("taken"));
        QVERIFY(!parseKept(q, qLog, html));
        QVERIFY2(
            q.ParseErrorDetails().startsWith("ParseGooglePage() Error -> cannot "), qPrintable(q.ParseErrorDetails()));
        QVERIFY(QFileInfo(dir.filePath("taken/googleparse.log")).isDir());
    }

    void logPathEndsInFixedName_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("with slash") << QDir::tempPath() + "/";
        // Both forms must give the same path, with exactly one separator before the file name.
        QTest::newRow("without slash") << QDir::tempPath();
    }

    void logPathEndsInFixedName()
    {
        QFETCH(QString, folder);
        QCOMPARE(
            ParseFailureLog(folder).path(), QDir(QDir::tempPath()).absoluteFilePath(QStringLiteral("googleparse.log")));
    }

    // The parse alone reports what the keeper needs and names no log.
    void failureDescribesThePage()
    {
        GoogleSearchPage p(Maps);
        const ParseResult r = p.ParseFromHTML(WeatherOnly, QString());
        QVERIFY(!r);
        QVERIFY(r.failure()->fault);
        QVERIFY(r.failure()->whole);
        QCOMPARE(r.failure()->message, QStringLiteral("no result block follows the weather report"));
        // Without the log step the details are the prefix and the message; compare
        // weatherOnlyIsAFault, where the path follows.
        QCOMPARE(p.ParseErrorDetails(), "ParseGooglePage() Error -> " + r.failure()->message);
        // The same page object is parsed again, so its details must now describe the second
        // failure.
        const ParseResult cut = p.ParseFromHTML(QStringLiteral("<html><body>x"), QString());
        QVERIFY(!cut.failure()->fault);
        QVERIFY(!cut.failure()->whole);
        // The result still names the step that failed, while the page's details give only the
        // general text for a cut-off page. A caller that needs the exact step must read the
        // result.
        QCOMPARE(cut.failure()->message, QStringLiteral("Unable to Parse <title> tag for search term!"));
        QCOMPARE(p.ParseErrorDetails(), QStringLiteral("Incomplete HTML"));
    }

    // Every state a failure left stays readable; the caller is told only by the result.
    void failureKeepsEarlierSteps()
    {
        QTemporaryDir dir;
        GoogleSearchPage p(Maps);
        const ParseFailureLog pLog(dir.path());
        // The first ad carries an adurl and parses; the second has a plain link without one, so
        // parsing stops there, after the title, the counts and one ad have been stored.
        const QString html = page(title("kept") + counts(21, 30, "4,000"),
            "<a id=pa1 href=\"/aclk?sa=l&adurl=http://ok.example/ x\">Ok</a><cite>ok</cite> t<li>"
            "<a id=pa2 href=/x>Bad</a>",
            {});
        QVERIFY(!parseKept(p, pLog, html));
        QCOMPARE(p.ParseErrorDetails(), QStringLiteral("Unable to parse page ad url!"));
        QCOMPARE(p.SearchTerm(), QStringLiteral("kept"));
        // The thousands separator is dropped, so "4,000" with "about" before it reads as 4000.
        QCOMPARE(p.TotalResults(), 4000.0);
        QCOMPARE(p.StartingResult(), 21.0);
        // Only the good ad is in the collection; the one that failed was not added half filled.
        QCOMPARE(p.PageAds()->Count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestFailureLog)
#include "tst_failurelog.moc"
