// The link search's transitions on its window interface alone: no main window exists.
#include "Fakes.h"
#include "SearchScript.h"
#include "app/LinkSearch.h"
#include "app/SearchWindow.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// Shown when a request cannot be sent at all. A request that fails after it was sent gets a
// message naming the cause and the host instead.
const QString OpenError = QStringLiteral("HTTP Error|16|There was an error opening the specified URL!");

// Records what the search shows; the list it rebuilds is every record found, as the grid view lists it.
class FakeSearchWindow : public ISearchWindow
{
public:
    // Keeps only a reference, so the document must outlive the window; Rig declares it earlier for
    // that reason.
    explicit FakeSearchWindow(const ReportDocument &document)
        : m_document(document)
    { }

    // These arrays are indexed by the "yours" flag: false, 0, is the competitor's side and true,
    // 1, is yours.
    QString addresses[2] = { QStringLiteral("http://them.test"), QStringLiteral("http://you.test") };
    QString captions[2];
    QString tags[2];
    QStringList busy; // "busy" and "idle", in turn
    QStringList rows;
    int rebuilds = 0;
    bool promptAnswer = true;
    int prompts = 0;

    QString address(bool yours) const override { return addresses[yours]; }
    void focusAddress(bool) override { }
    void setBusy(bool b) override { busy << (b ? QStringLiteral("busy") : QStringLiteral("idle")); }
    void setStatus(const QString &) override { }
    void setProgress(double) override { }
    void setStopEnabled(bool) override { }
    // Existing rows are what makes a new search ask the save prompt, see
    // rowsAskTheSavePromptFirst.
    int rowCount() const override { return int(rows.size()); }
    void clearRows() override { rows.clear(); }
    void appendRow(const QString &url, const QString &rank, bool yours) override
    {
        rows << url + u' ' + rank + (yours ? QStringLiteral(" You") : QStringLiteral(" Them"));
    }
    void suspendRedraw() override { }
    void rebuildList() override
    {
        ++rebuilds;
        rows.clear();
        const LinkRecordList &list = m_document.LinkList();
        // Starts at 1 to pass over the list's placeholder. Rebuilt rows hold the address alone,
        // without the rank and side that appendRow adds, so tests compare their number and not
        // their text.
        for (size_t i = 1; i < list.size(); ++i)
            rows << list[i].URL;
    }
    void setGroupCaption(bool yours, const QString &caption) override { captions[yours] = caption; }
    void setGroupTag(bool yours, const QString &tag) override { tags[yours] = tag; }
    bool promptSaveChanges() override
    {
        ++prompts;
        return promptAnswer;
    }

private:
    const ReportDocument &m_document;
};

// The order of the members matters: they are built from top to bottom, window needs document, and
// search needs everything above it. They are destroyed in reverse, so search goes first, while
// what it refers to still exists.
struct Rig
{
    FakeHttp http;
    FakeRankLibrary rank;
    FakeMessageBox msgBox;
    QTemporaryDir logDir;
    FormState state;
    ReportDocument document;
    FakeSearchWindow window { document };
    LinkSearch search { state, document, window, http, rank, msgBox,
        { QStringLiteral("search.test"), "maps.test", logDir.path() } };

    Rig()
    {
        // With no main window to pass the client's signals on, they are connected here. Without
        // this the search would send its first request and never hear the answer.
        QObject::connect(&http, &IHttpClient::PageReceived, &search, &LinkSearch::Http1_PageReceived);
        QObject::connect(&http, &IHttpClient::RequestFailed, &search, &LinkSearch::Http1_RequestFailed);
    }
    void run(const QStringList &script)
    {
        SearchScript::run(http, script, [this] { search.cmdStop_Click(); });
    }
};

} // namespace

// Checks which requests the search makes, how it ends and what it leaves behind, with fakes on
// every side of it. Each row of transitions() plays one script from start to idle and compares the
// requests, group counts, records, last phase and messages. The other two tests cover what happens
// when Search is pressed during a search and when rows are already listed.
class TestSearchStates : public QObject
{
    Q_OBJECT
private slots:
    void transitions_data();
    void transitions();
    void searchWhileRunningIsIgnored();
    void rowsAskTheSavePromptFirst();
};

void TestSearchStates::transitions_data()
{
    QTest::addColumn<QString>("yours");
    QTest::addColumn<QString>("theirs");
    QTest::addColumn<bool>("rankLibrary");
    QTest::addColumn<QStringList>("script");
    // Y and C are results pages for your site and the competitor's with the page number, and r is
    // a run of rank requests with its length. "Y1 r99 Y2 r2 C1" is thus one own page, 99 ranks, a
    // second own page, 2 ranks and the competitor's first page.
    QTest::addColumn<QString>("requests");
    QTest::addColumn<QStringList>("captionsAndTags"); // your caption, Tag, competitor's caption, Tag
    QTest::addColumn<int>("records");
    QTest::addColumn<SearchPhases>("phase"); // the phase the search ended in
    QTest::addColumn<bool>("rebuilt"); // the list rebuilt from the records at the end
    // True only where the search ran to its end. After a failure the list is rebuilt too, but this
    // window does not touch the document as the real one's check boxes do.
    QTest::addColumn<bool>("modified");
    QTest::addColumn<QStringList>("messages");

    const QString you = QStringLiteral("http://you.test");
    const QString them = QStringLiteral("http://them.test");
    const QString sites3 = QStringLiteral("Show Links to Your Sites (~3)");
    // A group whose phase did not run shows a new document's count, not the search before's.
    const QString newYou = QStringLiteral("Show Links to Your Site (0)");
    const QString newThem = QStringLiteral("Show Links to Competitor's Site (0)");
    using P = SearchPhases;

    // An empty own phase does not end the search, which goes on to the competitor. The own caption
    // then reads "(0)", while the competitor's empty phase in the next row gives "(~0)".
    QTest::newRow("own first page reports 0")
        << you << them << true << QStringList { "nomatch", "page:1:2:2", "ranks:2" } << "Y1 C1 r2"
        << QStringList { "Show Links to Your Site (0)", "0", "Show Links to Competitor's Site (~2)", "2" } << 2
        << P::CompetitorRank << true << true << QStringList {};
    QTest::newRow("competitor first page reports 0")
        << you << them << true << QStringList { "page:1:3:3", "ranks:3", "nomatch" } << "Y1 r3 C1"
        << QStringList { "Show Links to Your Site (~3)", "3", "Show Links to Competitor's Site (~0)", "0" } << 3
        << P::CompetitorResultsPage << true << true << QStringList {};
    // 99 is the fewest results that lead to a further page; the next row shows 98 ending the
    // phase. The reported total does not decide, as it is 150 in both.
    QTest::newRow("99 results ask for the next page")
        << you << them << true << QStringList { "page:1:99:150", "ranks:99", "page:101:2:150", "ranks:2", "nomatch" }
        << "Y1 r99 Y2 r2 C1"
        << QStringList { "Show Links to Your Site (~101)", "101", "Show Links to Competitor's Site (~0)", "0" } << 101
        << P::CompetitorResultsPage << true << true << QStringList {};
    QTest::newRow("98 results end the phase")
        << you << them << true << QStringList { "page:1:98:150", "ranks:98", "nomatch" } << "Y1 r98 C1"
        << QStringList { "Show Links to Your Site (~98)", "98", "Show Links to Competitor's Site (~0)", "0" } << 98
        << P::CompetitorResultsPage << true << true << QStringList {};
    // The phase ends with the 100 links found, not the 500 reported. With the competitor's one
    // link that makes 101 records.
    QTest::newRow("later page reporting 0 ends the phase with the count")
        << you << them << true << QStringList { "page:1:100:500", "ranks:100", "nomatch", "page:1:1:1", "ranks:1" }
        << "Y1 r100 Y2 C1 r1"
        << QStringList { "Show Links to Your Site (~100)", "100", "Show Links to Competitor's Site (~1)", "1" } << 101
        << P::CompetitorRank << true << true << QStringList {};
    QTest::newRow("competitor's pages are paged too")
        << you << them << true
        << QStringList { "nomatch", "page:1:100:250:c", "ranks:100", "page:101:1:250:c", "ranks:1" }
        << "Y1 C1 r100 C2 r1"
        << QStringList { "Show Links to Your Site (0)", "0", "Show Links to Competitor's Site (~101)", "101" } << 101
        << P::CompetitorRank << true << true << QStringList {};
    // The second rank request was already sent when the stop came, so it is counted in "r2", but
    // its answer is not recorded. The caption stays as it was during the phase.
    QTest::newRow("stop while a rank answer is awaited")
        << you << them << true << QStringList { "page:1:3:3", "ranks:1", "stop", "ranks:1" } << "Y1 r2"
        << QStringList { sites3, "3", newThem, "" } << 1 << P::YourRank << false << false << QStringList {};
    // The competitor's page is answered after the stop and is not read, so that group keeps an
    // empty Tag and gets no count of 2.
    QTest::newRow("stop while a results page is awaited")
        << you << them << true << QStringList { "page:1:1:1", "ranks:1", "stop", "page:1:2:2" } << "Y1 r1 C1"
        << QStringList { "Show Links to Your Site (~1)", "1", newThem, "" } << 1 << P::CompetitorResultsPage << false
        << false << QStringList {};
    // The failed request was for a rank, so the message names the rank host; in the next row a
    // results page fails and the search host is named.
    QTest::newRow("request failure keeps what was found")
        << you << them << true << QStringList { "page:1:3:3", "ranks:1", "fail:Connection refused" } << "Y1 r2"
        << QStringList { sites3, "3", newThem, "" } << 1 << P::YourRank << true << false
        << QStringList {
               "HTTP Error|16|There was an error opening the specified URL - Connection refused by the engine at "
               "rank.test"
           };
    QTest::newRow("first page fails")
        << you << them << true << QStringList { "fail:HTTP 503 Service Unavailable" } << "Y1"
        << QStringList { newYou, "", newThem, "" } << 0 << P::YourResultsPage << true << false
        << QStringList {
               "HTTP Error|16|There was an error opening the specified URL - HTTP 503 Service Unavailable (the "
               "engine at search.test)"
           };
    QTest::newRow("unreadable page") << you << them << true << QStringList { "page:1:1:1", "ranks:1", "garbage" }
                                     << "Y1 r1 C1" << QStringList { "Show Links to Your Site (~1)", "1", newThem, "" }
                                     << 1 << P::CompetitorResultsPage << true << false
                                     << QStringList { "Invalid Data!|16|Invalid results data!" };
    // The address holds a character the encoding cannot take. The search ends before any request
    // is sent, yet it still goes busy and idle once, which transitions() checks for each row.
    QTest::newRow("own address cannot be encoded")
        << QStringLiteral("http://\u4f8b.test") << them << true << QStringList {} << ""
        << QStringList { newYou, "", newThem, "" } << 0 << P::YourResultsPage << false << false
        << QStringList { OpenError };
    QTest::newRow("competitor's address cannot be encoded")
        << you << QStringLiteral("http://\u4f8b.test") << true << QStringList { "page:1:1:1", "ranks:1" } << "Y1 r1"
        << QStringList { "Show Links to Your Site (~1)", "1", newThem, "" } << 1 << P::CompetitorResultsPage << false
        << false << QStringList { OpenError };
    // The last field is the prefix of the result addresses, here a letter that cannot be encoded.
    // The page itself was read, so its count of 2 stands, but no rank is asked for and nothing is
    // recorded.
    QTest::newRow("result address cannot be encoded")
        << you << them << true << QStringList { "page:1:2:2:\u0101" } << "Y1"
        << QStringList { "Show Links to Your Sites (~2)", "2", newThem, "" } << 0 << P::YourRank << false << false
        << QStringList { OpenError };
    // The rank library is called before a rank request is made, so "Y1" stays the only request.
    QTest::newRow("rank library cannot be called") << you << them << false << QStringList { "page:1:2:2" } << "Y1"
                                                   << QStringList { "Show Links to Your Sites (~2)", "2", newThem, "" }
                                                   << 0 << P::YourRank << false << false << QStringList { OpenError };
    // The refused request is still counted, hence "r2" with a single record.
    QTest::newRow("request cannot be started")
        << you << them << true << QStringList { "page:1:3:3", "refuse", "ranks:1" } << "Y1 r2"
        << QStringList { sites3, "3", newThem, "" } << 1 << P::YourRank << false << false << QStringList { OpenError };
}

void TestSearchStates::transitions()
{
    QFETCH(QString, yours);
    QFETCH(QString, theirs);
    QFETCH(bool, rankLibrary);
    QFETCH(QStringList, script);
    QFETCH(QString, requests);
    QFETCH(QStringList, captionsAndTags);
    QFETCH(int, records);
    QFETCH(SearchPhases, phase);
    QFETCH(bool, rebuilt);
    QFETCH(bool, modified);
    QFETCH(QStringList, messages);

    Rig r;
    // What the search before left.
    for (const bool side : { true, false }) {
        // Leftovers in both groups show whether the search clears them at its start; a row that
        // expects "(0)" and an empty Tag would otherwise see 39928.
        r.window.captions[side] = QStringLiteral("Show Links to Some Site (~39928)");
        r.window.tags[side] = QStringLiteral("39928");
    }
    r.window.addresses[1] = yours;
    r.window.addresses[0] = theirs;
    r.rank.available = rankLibrary;
    r.search.cmdSearch_Click();
    r.run(script);

    QCOMPARE(SearchScript::requestKinds(r.http), requests);
    QVERIFY(!r.state.Searching);
    // Exactly one change each way: whatever ends the search must give the window back, and only
    // once.
    QCOMPARE(r.window.busy, (QStringList { "busy", "idle" }));
    QCOMPARE(r.http.outstanding, 0);
    // The next request goes out only after the one before was answered.
    QVERIFY(r.http.maxOutstanding <= 1);
    QCOMPARE((QStringList { r.window.captions[1], r.window.tags[1], r.window.captions[0], r.window.tags[0] }),
        captionsAndTags);
    QCOMPARE(int(r.document.LinkList().size()) - 1, records);
    // The phase is kept after the search has ended, so it tells where the end came.
    QCOMPARE(r.search.SearchPhase(), phase);
    QCOMPARE(r.window.rebuilds, rebuilt ? 1 : 0);
    // Rebuilt or not, every page found is listed once.
    QCOMPARE(int(r.window.rows.size()), records);
    QCOMPARE(r.document.Modified(), modified);
    QCOMPARE(SearchScript::messages(r.msgBox), messages);
}

void TestSearchStates::searchWhileRunningIsIgnored()
{
    Rig r;
    r.search.cmdSearch_Click();
    r.run({ "page:1:2:2", "ranks:1" });
    // The second press must change nothing: no new request, no second "busy", and the list keeps
    // its placeholder and the one link found.
    r.search.cmdSearch_Click();
    QCOMPARE(SearchScript::requestKinds(r.http), QStringLiteral("Y1 r2"));
    QCOMPARE(r.window.busy, QStringList { "busy" });
    QCOMPARE(int(r.document.LinkList().size()), 2);
}

void TestSearchStates::rowsAskTheSavePromptFirst()
{
    Rig r;
    // The row is put into the window alone while the document stays empty, so the prompt here
    // depends on the rows shown.
    r.window.rows << QStringLiteral("http://old.test/ 3 You");
    r.window.promptAnswer = false;
    r.search.cmdSearch_Click();
    QCOMPARE(r.window.prompts, 1);
    QVERIFY(!r.state.Searching);
    QVERIFY(r.http.requests.isEmpty());
    // A declined prompt leaves the old row in place; it is cleared only once the prompt lets the
    // search start.
    QCOMPARE(r.window.rows.size(), 1);

    r.window.promptAnswer = true;
    r.search.cmdSearch_Click();
    QCOMPARE(r.window.prompts, 2);
    QVERIFY(r.state.Searching);
    QVERIFY(r.window.rows.isEmpty());
}

// Runs without a GUI application, so a widget created anywhere in the search would stop the
// program.
QTEST_GUILESS_MAIN(TestSearchStates)
#include "tst_searchstates.moc"
