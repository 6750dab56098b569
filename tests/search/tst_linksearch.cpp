// The link search on a real main window, driven through a scripted HTTP client and rank library.
#include "MainWindowHarness.h"
#include "SearchScript.h"
#include "app/DocumentCommands.h"
#include "app/LinkSearch.h"
#include "app/frmMain.h"
#include "core/ProgramFolder.h"
#include "grid/LynxGrid.h"
#include "reports/ReportFile.h"
#include "resultspages/ResultsPages.h"
#include "view/Controls.h"

#include <QBuffer>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

namespace {

const QString Host = QStringLiteral("search.test");

// A refused page is kept in a folder of the test's own, never beside the test program.
struct LogFolder
{
    QTemporaryDir logDir;
};

// Stop's grace, short: the tests wait it out.
constexpr int GraceMs = 150;

// LogFolder stands first because bases are built in the order listed: logDir.path() is read for
// MainWindowHarness's constructor argument, so the folder must exist by then. As a member of
// Harness it would be built only after both bases. Destruction runs the other way, so the window
// is gone before its folder is removed.
struct Harness : LogFolder, MainWindowHarness
{
    explicit Harness(const QString &yours = QStringLiteral("http://you.test"),
        const QString &theirs = QStringLiteral("http://them.test"))
        : MainWindowHarness({ Host, QStringLiteral("maps.test"), logDir.path(), GraceMs })
    {
        form.txtYourURL->setText(yours);
        form.txtCompetitor->setText(theirs);
        // Starts from an unmodified document, so that a later Modified() tells of the search and
        // not of the address texts set above.
        form.document().setModified(false);
    }

    void search() { form.cmdSearch->click(); }

    // Plays the script's steps in order against the fake client. The lambda serves the "stop" step
    // and presses the real button, so a stop takes the same way through the window as a user's.
    void run(const QStringList &script)
    {
        SearchScript::run(http, script, [this] { form.cmdStop->click(); });
    }
    QString requestKinds() const { return SearchScript::requestKinds(http); }
    // Each entry joins title, number and text with bars, as in "Data Required!|48|Please enter a
    // url...".
    QStringList messages() const { return SearchScript::messages(msgBox); }
};

} // namespace

// Drives whole searches through the real window. Each test builds its own Harness, presses Search
// and then feeds answers step by step, so between two run() calls the search stands still with a
// request outstanding and its state can be checked. A function ending in _data supplies the rows
// for the test of the same name, and that test's body runs once per row.
class TestLinkSearch : public QObject
{
    Q_OBJECT
private slots:
    void everyEndLeavesTheWindowIdle_data();
    void everyEndLeavesTheWindowIdle();
    void rankAnswers_data();
    void rankAnswers();
    void addressChecks_data();
    void addressChecks();
    void queryAndRankAddresses();
    void progressFollowsTheCappedTotal();
    void progressKeepsTheSearchsOwnCount();
    void gridStopsRedrawingPastTwentyRows();
    void rowsAddedWhileSearching();
    void specialBlockIsRecordedLikeAResult();
    void endRebuildsBothGroupsWithCompUnchecked();
    void searchAgainAfterStop();
    void cancelledSavePromptStartsNothing();
    void countsOfAPhaseThatDidNotRun_data();
    void countsOfAPhaseThatDidNotRun();
    void strayAnswerWhileIdleIsIgnored();
    void refusedPageIsKeptInTheLogFolder();
    void stopDropsARequestThatIsNeverAnswered();
    void stopAnsweredInTimeDropsNothingLater();
    void fullListStopsTheSearch_data();
    void fullListStopsTheSearch();
};

// The state machine's table runs without a window (tst_searchstates); here each way a search ends
// is seen on the real one.
void TestLinkSearch::everyEndLeavesTheWindowIdle_data()
{
    QTest::addColumn<QStringList>("script");
    // Links found, without the placeholder that LinkList keeps as its first entry.
    QTest::addColumn<int>("records");
    QTest::addColumn<bool>("modified"); // the rebuild by the check boxes marks the window changed
    QTest::addColumn<int>("messages");

    // Two own pages and one of the competitor's are ranked, which gives 3 records. The search ends
    // by itself once the last rank is in.
    QTest::newRow("finished") << QStringList { "page:1:2:2", "ranks:2", "page:1:1:1:c", "ranks:1" } << 3 << true << 0;
    // The step after "stop" answers the request still under way. That answer ends the search but
    // is not recorded, so 1 of the 2 pages is listed; there is no rebuild, and the document stays
    // unmodified.
    QTest::newRow("stopped") << QStringList { "page:1:2:2", "ranks:1", "stop", "ranks:1" } << 1 << false << 0;
    // "refuse" comes before the answer because that answer sets off the next request: the first
    // rank is recorded, then asking for the second fails. This ends without a rebuild, unlike a
    // request that fails after it was sent.
    QTest::newRow("cannot start") << QStringList { "page:1:2:2", "refuse", "ranks:1" } << 1 << false << 1;
    QTest::newRow("request failed") << QStringList { "page:1:2:2", "ranks:1", "fail:Connection refused" } << 1 << true
                                    << 1;
    // The own phase is complete with its single page, so the unreadable page is the competitor's
    // first. What was found is kept and rebuilt.
    QTest::newRow("invalid page") << QStringList { "page:1:1:1", "ranks:1", "garbage" } << 1 << true << 1;
}

void TestLinkSearch::everyEndLeavesTheWindowIdle()
{
    QFETCH(QStringList, script);
    QFETCH(int, records);
    QFETCH(bool, modified);
    QFETCH(int, messages);

    Harness h;
    h.search();
    QVERIFY(h.busy());
    QVERIFY(!h.form.cmdSearch->isEnabled());
    h.run(script);

    QVERIFY(!h.busy());
    QVERIFY(!h.form.Searching);
    QVERIFY(h.form.cmdSearch->isEnabled());
    QVERIFY(h.form.txtYourURL->isEnabled());
    QVERIFY(h.form.chkYour->isEnabled());
    // The placeholder in the first entry is taken off; the grid has no row for it, so both counts
    // must agree.
    QCOMPARE(int(h.form.document().LinkList().size()) - 1, records);
    QCOMPARE(h.form.grdResults->ItemCount(), records);
    QCOMPARE(h.form.document().Modified(), modified);
    QCOMPARE(int(h.msgBox.calls.size()), messages);
}

void TestLinkSearch::rankAnswers_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("rank");

    QTest::newRow("10 and a line break") << "10\r\n" << 10;
    QTest::newRow("single digit") << "7" << 7;
    // An answer without a number counts as rank 0. The page is still recorded, since the test
    // expects the placeholder and one link for each row here.
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("letter") << "x" << 0;
    QTest::newRow("service form") << "Rank_1:1:4\n" << 4;
    QTest::newRow("service form, 10") << "Rank_1:1:10" << 10;
    QTest::newRow("line breaks only") << "\r\n\r\n" << 0;
    // Line breaks drop out wherever they stand, so the 1 and the 0 join to 10. Reading only as far
    // as the first break would give 1.
    QTest::newRow("line breaks inside") << "Rank_1:1:1\r\n0" << 10;
}

void TestLinkSearch::rankAnswers()
{
    QFETCH(QString, body);
    QFETCH(int, rank);

    Harness h;
    h.search();
    // Leaves the rank request for the one result outstanding, so that the raw body can be handed
    // over as its answer.
    h.run({ "page:1:1:1" });
    h.http.answer(body);
    QCOMPARE(h.form.document().LinkList().size(), size_t(2));
    QCOMPARE(h.form.document().LinkList()[1].PageRank, rank);
    QCOMPARE(h.form.document().LinkList()[1].URL, ResultsPages::resultUrl(1));
    QVERIFY(h.form.document().LinkList()[1].IsYours);
    // Grid row 0 belongs to LinkList()[1], because the placeholder has no row. Column 0 holds the
    // address and column 1 the rank.
    QCOMPARE(h.form.grdResults->CellText(0, 1), QString::number(rank));
}

void TestLinkSearch::addressChecks_data()
{
    QTest::addColumn<QString>("yours");
    QTest::addColumn<QString>("theirs");
    QTest::addColumn<QString>("message"); // empty: the search starts
    QTest::addColumn<QString>("focus");

    const QString yourMsg = QStringLiteral("Please enter a url for your site to continue!");
    const QString theirMsg = QStringLiteral("Please enter a url for your competitor's site to continue!");
    QTest::newRow("own empty") << ""
                               << "http://b.test" << yourMsg << "txtYourURL";
    QTest::newRow("own untouched") << "http://"
                                   << "http://b.test" << yourMsg << "txtYourURL";
    QTest::newRow("own untouched with spaces") << "  http://  "
                                               << "http://b.test" << yourMsg << "txtYourURL";
    QTest::newRow("own spaces only") << "   "
                                     << "http://b.test" << yourMsg << "txtYourURL";
    QTest::newRow("competitor untouched") << "http://a.test"
                                          << "http://" << theirMsg << "txtCompetitor";
    QTest::newRow("both untouched: own first") << "http://"
                                               << "http://" << yourMsg << "txtYourURL";
    QTest::newRow("capitals accepted") << "HTTP://"
                                       << "http://b.test"
                                       << ""
                                       << "";
    QTest::newRow("a tab is no space") << "\thttp://"
                                       << "http://b.test"
                                       << ""
                                       << "";
}

void TestLinkSearch::addressChecks()
{
    QFETCH(QString, yours);
    QFETCH(QString, theirs);
    QFETCH(QString, message);
    QFETCH(QString, focus);

    Harness h(yours, theirs);
    h.form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.form));
    // Puts the focus on neither address field, so that finding it on one of them afterwards shows
    // that the check moved it there.
    h.form.cmdSearch->setFocus();
    h.search();
    if (message.isEmpty()) {
        QVERIFY(h.msgBox.calls.isEmpty());
        QCOMPARE(h.http.requests.size(), 1);
        QVERIFY(h.busy());
        QVERIFY(!h.form.cmdSearch->isEnabled());
        return;
    }
    // The whole list is compared, so with both addresses untouched only the message about the own
    // one may appear.
    QCOMPARE(h.messages(), QStringList { QStringLiteral("Data Required!|48|") + message });
    QVERIFY(h.http.requests.isEmpty());
    QVERIFY(!h.busy());
    QVERIFY(h.form.focusWidget());
    QCOMPARE(h.form.focusWidget()->objectName(), focus);
}

void TestLinkSearch::queryAndRankAddresses()
{
    // Spaces around the address pass the check and are encoded with it.
    Harness h(QStringLiteral(" http://a-b.test/x_y~ "), QStringLiteral("http://c.test"));
    h.search();
    // Requests are sent one at a time, which fixes their places: 0 is the first results page, 1 to
    // 100 its ranks, 101 the second page, 102 to 201 its ranks and 202 the third page. The rank
    // library is not called for results pages, so its call 100 belongs to result 101.
    h.run({ "page:1:100:300", "ranks:100", "page:101:100:300", "ranks:100", "page:201:1:300" });
    // Spaces become "+", and the marks "-", ".", "_" and "~" are encoded as well.
    // QUrl::toPercentEncoding leaves those four as they are by default, so it would not give this
    // query.
    const QString own = QStringLiteral("&num=100&filter=0&q=link%3A+http%3A%2F%2Fa%2Db%2Etest%2Fx%5Fy%7E+");
    QCOMPARE(h.http.requests.at(0),
        QStringLiteral("http://search.test/search?num=100&filter=0&q=link%3A")
            + QStringLiteral("+http%3A%2F%2Fa%2Db%2Etest%2Fx%5Fy%7E+"));
    QCOMPARE(h.http.requests.at(1), QStringLiteral("http://rank.test/tbr?q=info:http%3A%2F%2Fr1%2Etest%2F"));
    QCOMPARE(h.rank.calls.at(0), QByteArray("http%3A%2F%2Fr1%2Etest%2F"));
    QCOMPARE(h.http.requests.at(101), QStringLiteral("http://search.test/search?start=100") + own);
    QCOMPARE(h.rank.calls.at(100), QByteArray("http%3A%2F%2Fr101%2Etest%2F"));
    QCOMPARE(h.http.requests.at(202), QStringLiteral("http://search.test/search?start=200") + own);
    // The third page held a single result, too few for another page, so this last own rank leads
    // straight to the competitor's first page. Like the own first page, that request carries no
    // start value.
    h.run({ "ranks:1" });
    QCOMPARE(h.http.requests.last(),
        QStringLiteral("http://search.test/search?num=100&filter=0&q=link%3Ahttp%3A%2F%2Fc%2Etest"));
    QCOMPARE(h.form.lblStatus->text(), QStringLiteral("Finding Links to Competitor's URL..."));
}

void TestLinkSearch::progressFollowsTheCappedTotal()
{
    Harness h;
    h.search();
    QCOMPARE(h.form.lblStatus->text(), QStringLiteral("Finding Links to Your URL..."));
    QCOMPARE(h.form.shpProgressFill->width(), 0);
    // A wide bar, so that one result more or less shows in the fill.
    h.form.shpProgressBack->resize(9000, h.form.shpProgressBack->height());
    const int full = h.form.shpProgressBack->width();
    // The first page is ranked in full and four ranks of the second are in, so the fifth result is
    // the one awaited. The position is 100 + 5 = 105: the bar counts the result being asked for,
    // not the last one answered.
    h.run({ "page:1:100:1,234", "ranks:100", "page:101:10:1,234", "ranks:4" });
    // Page 2, result 5, a reported total of 1234: the count is capped and the fraction is 105/900.
    QCOMPARE(h.form.search().PageNumber(), 2);
    QCOMPARE(h.form.search().ResultIndex(), 5);
    QCOMPARE(h.form.chkYour->Tag, QStringLiteral("900"));
    // The caption shows the reported total uncapped, while the Tag holds the capped 900. "Sites"
    // stands only while the own phase runs; once it has ended the caption reads "Your Site" with
    // the number found.
    QCOMPARE(h.form.chkYour->text(), QStringLiteral("Show Links to Your Sites (~1234)"));
    QCOMPARE(h.form.shpProgressFill->width(), int(std::lround(full * 105.0 / 900.0)));
    // The competitor's phase starts from an empty bar.
    h.run({ "ranks:6" });
    // Page 2 had only 10 results, so the own phase ends with it although the reported total was
    // 1,234.
    QCOMPARE(h.form.search().SearchPhase(), SearchPhases::CompetitorResultsPage);
    QCOMPARE(h.form.shpProgressFill->width(), 0);
}

// The search keeps the reported total itself; the Tag only shows it. A report opened meanwhile that
// leaves the group's Tag without a count neither stops the bar nor is overwritten.
void TestLinkSearch::progressKeepsTheSearchsOwnCount()
{
    Harness h;
    h.form.shpProgressBack->resize(9000, h.form.shpProgressBack->height());
    const int full = h.form.shpProgressBack->width();
    h.search();
    h.run({ "page:1:10:20", "ranks:5" });
    // Five ranks are in and the sixth is awaited, so the fill is 6/20 of the bar.
    QCOMPARE(h.form.shpProgressFill->width(), int(std::lround(full * 6.0 / 20.0)));
    // Neither value would do as a divisor: "none" is no number and "0" would divide by zero. Each
    // turn answers one rank, which moves the bar from 6/20 to 8/20.
    for (const QString &tag : { QStringLiteral("none"), QStringLiteral("0") }) {
        h.form.document().setGroupTag(true, tag);
        h.form.chkYour->Tag = tag;
        h.run({ "ranks:1" });
        QCOMPARE(h.form.chkYour->Tag, tag);
    }
    QCOMPARE(h.form.shpProgressFill->width(), int(std::lround(full * 8.0 / 20.0)));
    // One results page and eight rank requests: seven are answered and the eighth is under way, so
    // the changed Tags did not hold up the search.
    QCOMPARE(h.http.requests.size(), 1 + 8);
}

void TestLinkSearch::gridStopsRedrawingPastTwentyRows()
{
    Harness h;
    h.search();
    // Twenty rows are still drawn as they come; the twenty-first, added below, turns redrawing
    // off.
    h.run({ "page:1:30:30", "ranks:20" });
    QCOMPARE(h.form.grdResults->ItemCount(), 20);
    QVERIFY(h.form.grdResults->Redraw());
    h.run({ "ranks:1" });
    QVERIFY(!h.form.grdResults->Redraw());
    h.run({ "ranks:9", "nomatch" });
    QVERIFY(!h.busy());
    // Redrawing must be back on when the search ends, or the grid would go on showing an old
    // state.
    QVERIFY(h.form.grdResults->Redraw());
}

void TestLinkSearch::rowsAddedWhileSearching()
{
    Harness h;
    h.search();
    // The last field of a "ranks" step is the rank to answer with, and ":c" gives the page
    // addresses beginning with c. Of the competitor's three results only the first is ranked here.
    h.run({ "page:1:2:2", "ranks:1:3", "ranks:1:9", "page:1:3:3:c", "ranks:1:1" });
    LynxGrid *g = h.form.grdResults;
    QCOMPARE(
        h.gridRows(), (QStringList { "http://r1.test/ 3 You", "http://r2.test/ 9 You", "http://c1.test/ 1 Them" }));
    for (int r = 0; r < g->ItemCount(); ++r) {
        // While the search runs, own and competitor's rows get the same colour. The colour of its
        // own for competitor-only links comes with the rebuild at the end, see
        // endRebuildsBothGroupsWithCompUnchecked.
        QCOMPARE(g->CellForeColor(r, 0), quint32(0xFF0000));
        QVERIFY(g->CellFontUnderline(r, 0));
        QCOMPARE(g->CellAlignment(r, 0), 4);
    }
    QCOMPARE(h.form.document().LinkList().size(), size_t(4));
    QVERIFY(!h.form.document().LinkList()[3].IsYours);
    QCOMPARE(h.form.document().LinkList()[3].URL, QStringLiteral("http://c1.test/"));
    // A stop leaves the rows in the order found.
    h.run({ "stop", "ranks:1:8" });
    QVERIFY(!h.busy());
    QCOMPARE(h.form.lblStatus->text(), QStringLiteral("Stopping...."));
    QCOMPARE(
        h.gridRows(), (QStringList { "http://r1.test/ 3 You", "http://r2.test/ 9 You", "http://c1.test/ 1 Them" }));
    // The search was stopped within the competitor's phase, so its caption keeps the reported
    // total of 3 although only one link was listed.
    QCOMPARE(h.form.chkComp->text(), QStringLiteral("Show Links to Competitor's Site (~3)"));
}

void TestLinkSearch::specialBlockIsRecordedLikeAResult()
{
    Harness h;
    h.search();
    h.http.answer(
        ResultsPages::page(ResultsPages::title(QStringLiteral("link:site")) + ResultsPages::counts(1, 3, "3"), {},
            { ResultsPages::ordinaryResult(ResultsPages::resultUrl(1), 1), ResultsPages::scoresBlock(),
                ResultsPages::ordinaryResult(ResultsPages::resultUrl(3), 3) }));
    h.run({ "ranks:1:2", "ranks:1:6", "ranks:1:4" });
    // A block without a link gets the address "N/A" and goes through the same steps as a result:
    // it is encoded, its rank is asked for, and it takes a record and a row. Results and requests
    // therefore stay in step, and the Tag below counts it too.
    QCOMPARE(h.rank.calls.at(1), QByteArray("N%2FA"));
    QCOMPARE(h.http.requests.at(2), QStringLiteral("http://rank.test/tbr?q=info:N%2FA"));
    QCOMPARE(h.form.document().LinkList().size(), size_t(4));
    QCOMPARE(h.form.document().LinkList()[2].URL, QStringLiteral("N/A"));
    QCOMPARE(h.form.document().LinkList()[2].PageRank, 6);
    QCOMPARE(h.form.chkYour->Tag, QStringLiteral("3"));
    QVERIFY(h.gridRows().contains(QStringLiteral("N/A 6 You")));
}

void TestLinkSearch::endRebuildsBothGroupsWithCompUnchecked()
{
    Harness h;
    h.form.chkComp->setValue(0);
    // Cleared again after the check box was changed, so that Modified() at the end is the search's
    // doing.
    h.form.document().setModified(false);
    h.search();
    // Ranks 3, 9 for the own pages; the competitor's first page is also an own page in capitals.
    h.run({ "page:1:2:2", "ranks:1:3", "ranks:1:9" });
    h.http.answer(
        ResultsPages::page(ResultsPages::title(QStringLiteral("link:site")) + ResultsPages::counts(1, 2, "2"), {},
            { ResultsPages::ordinaryResult(QStringLiteral("HTTP://R1.TEST/"), 1),
                ResultsPages::ordinaryResult(QStringLiteral("http://c2.test/"), 2) }));
    h.run({ "ranks:1:5", "ranks:1:7" });
    QVERIFY(!h.busy());
    // The end checks both boxes, so links found for the competitor are shown even though that
    // group was unchecked when the search began.
    QCOMPARE(h.form.chkYour->Value(), 1);
    QCOMPARE(h.form.chkComp->Value(), 1);
    QVERIFY(h.form.document().Modified());
    // The ranks came in as 3, 9, 5, 7. The rebuild lists your group first and sorts each group by
    // falling rank, which gives 9, 3, 7, 5. The address that differs only in case stays in both
    // groups.
    QCOMPARE(h.gridRows(),
        (QStringList {
            "http://r2.test/ 9 You", "http://r1.test/ 3 You", "http://c2.test/ 7 Them", "HTTP://R1.TEST/ 5 Them" }));
    LynxGrid *g = h.form.grdResults;
    QCOMPARE(g->CellForeColor(2, 0), quint32(192)); // competitor only
    QCOMPARE(g->CellForeColor(3, 0), quint32(0xFF0000)); // also links to the own site
    QCOMPARE(h.form.chkYour->text(), QStringLiteral("Show Links to Your Site (~2)"));
    QCOMPARE(h.form.chkComp->text(), QStringLiteral("Show Links to Competitor's Site (~2)"));
}

void TestLinkSearch::searchAgainAfterStop()
{
    Harness h;
    h.search();
    h.run({ "page:1:5:5", "ranks:2", "stop", "ranks:1" });
    QVERIFY(!h.busy());
    QVERIFY(!h.form.cmdStop->isEnabled());
    QCOMPARE(h.form.document().LinkList().size(), size_t(3));

    h.msgBox.answers.enqueue(MsgBoxResult::No); // the save prompt, if it asks: do not save
    h.search();
    QVERIFY(h.busy());
    QVERIFY(h.form.cmdStop->isEnabled());
    // A stop left over from the first search would end the new one at its first answer.
    QVERIFY(!h.form.StopRequested);
    // The new search starts from the placeholder alone; the two links of the stopped search are
    // gone.
    QCOMPARE(h.form.document().LinkList().size(), size_t(1));
    QCOMPARE(h.form.grdResults->ItemCount(), 0);
    h.run({ "page:1:5:5", "ranks:1", "stop", "ranks:1" });
    QVERIFY(!h.busy());
    QCOMPARE(h.form.document().LinkList().size(), size_t(2));
    QCOMPARE(h.http.outstanding, 0);
}

// A search that ends before a group's phase ran must not show, or save, the search before's count
// over that group's empty rows.
void TestLinkSearch::countsOfAPhaseThatDidNotRun_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QStringList>("captions"); // yours, competitor's
    QTest::addColumn<QStringList>("tags");
    const QString newYou = QStringLiteral("Show Links to Your Site (0)");
    const QString newThem = QStringLiteral("Show Links to Competitor's Site (0)");
    // The page arrives after the stop, so its count of 5 is not taken over and both groups stay at
    // a new document's state.
    QTest::newRow("stopped on the first page")
        << QStringList { "stop", "page:1:5:5" } << QStringList { newYou, newThem } << QStringList { "", "" };
    QTest::newRow("first page failed") << QStringList { "fail:Connection refused" } << QStringList { newYou, newThem }
                                       << QStringList { "", "" };
    QTest::newRow("failed in the competitor's first page")
        << QStringList { "page:1:2:2", "ranks:2", "fail:HTTP 503 Service Unavailable" }
        << QStringList { "Show Links to Your Site (~2)", newThem } << QStringList { "2", "" };
    // The competitor's first page was read before the stop, so its reported total of 3 stands
    // although one link was recorded.
    QTest::newRow("stopped in the competitor's ranks")
        << QStringList { "page:1:2:2", "ranks:2", "page:1:3:3:c", "ranks:1", "stop", "ranks:1" }
        << QStringList { "Show Links to Your Site (~2)", "Show Links to Competitor's Site (~3)" }
        << QStringList { "2", "3" };
}

void TestLinkSearch::countsOfAPhaseThatDidNotRun()
{
    QFETCH(QStringList, script);
    QFETCH(QStringList, captions);
    QFETCH(QStringList, tags);
    Harness h;
    h.search();
    // Leaves counts in both groups for the second search to clear. Each page reports 39928, but a
    // phase that ends shows the number found, here 7 and 9.
    h.run({ "page:1:7:39928", "ranks:7", "page:1:9:39928:c", "ranks:9" });
    QVERIFY(!h.busy());
    QCOMPARE(h.form.chkComp->text(), QStringLiteral("Show Links to Competitor's Site (~9)"));
    h.msgBox.answers.enqueue(MsgBoxResult::No); // the save prompt: do not save
    h.search();
    h.run(script);
    QVERIFY(!h.busy());
    QCOMPARE((QStringList { h.form.chkYour->text(), h.form.chkComp->text() }), captions);
    QCOMPARE((QStringList { h.form.chkYour->Tag, h.form.chkComp->Tag }), tags);
    // What Save would write holds the same counts.
    const ReportContents saved = h.form.documents()->currentContents();
    QCOMPARE((QStringList { saved.YourTag, saved.CompTag }), tags);
}

void TestLinkSearch::cancelledSavePromptStartsNothing()
{
    Harness h;
    h.search();
    h.run({ "page:1:2:2", "ranks:2", "nomatch" });
    QVERIFY(!h.busy());
    QVERIFY(h.form.document().Modified());
    // Rows and request count are noted before the second search, since a cancelled prompt must
    // leave both as they are.
    const QStringList rows = h.gridRows();
    const qsizetype requests = h.http.requests.size();
    h.msgBox.calls.clear();
    h.msgBox.answers.enqueue(MsgBoxResult::Cancel);
    h.search();
    QCOMPARE(h.msgBox.calls.size(), 1); // the save prompt, nothing after it
    QVERIFY(!h.busy());
    QCOMPARE(h.http.requests.size(), requests);
    QCOMPARE(h.gridRows(), rows);
    QCOMPARE(h.form.document().LinkList().size(), size_t(3));
}

void TestLinkSearch::strayAnswerWhileIdleIsIgnored()
{
    Harness h;
    h.search();
    h.run({ "page:1:1:1", "ranks:1", "nomatch" });
    QVERIFY(!h.busy());
    const QStringList rows = h.gridRows();
    // Emitted straight from the client with no request under way, as a late answer would arrive.
    // Neither signal may add a row, show a message or send a request; the three requests are the
    // two results pages and one rank.
    emit h.http.PageReceived(QStringLiteral("9"), QString());
    emit h.http.RequestFailed(0, QStringLiteral("late"));
    QCOMPARE(h.gridRows(), rows);
    QCOMPARE(h.form.document().LinkList().size(), size_t(2));
    QVERIFY(h.msgBox.calls.isEmpty());
    QCOMPARE(h.http.requests.size(), 3);
}

void TestLinkSearch::refusedPageIsKeptInTheLogFolder()
{
    Harness h;
    QVERIFY(h.logDir.isValid());
    const QString beside = ProgramFolder() + QStringLiteral("googleparse.log");
    // Removes what an earlier run may have left, so that the check at the end speaks of this run
    // alone.
    QFile::remove(beside);
    h.search();
    h.run({ "garbage" });
    QVERIFY(!h.busy());
    QFile log(h.logDir.filePath(QStringLiteral("googleparse.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll(), ResultsPages::unparseablePage() + "\r\n");
    QVERIFY(!QFile::exists(beside));
}

void TestLinkSearch::stopDropsARequestThatIsNeverAnswered()
{
    Harness h;
    h.search();
    h.run({ "page:1:5:5", "ranks:2", "stop" }); // the third rank answer never comes
    QVERIFY(h.busy());
    QCOMPARE(h.form.lblStatus->text(), QStringLiteral("Stopping...."));
    // The search stays busy until the grace has run out, then drops the request and goes idle. The
    // limit is twenty times the grace, 3 seconds, so that a slow machine does not fail the test;
    // the wait ends as soon as the search is idle.
    QTRY_VERIFY_WITH_TIMEOUT(!h.busy(), GraceMs * 20);
    QCOMPARE(h.http.aborts, 1);
    QCOMPARE(h.http.outstanding, 0);
    QVERIFY(h.msgBox.calls.isEmpty());
    QCOMPARE(h.form.document().LinkList().size(), size_t(3));
    QCOMPARE(h.form.grdResults->ItemCount(), 2);
    QVERIFY(h.form.cmdSearch->isEnabled());
    // One results page and three rank requests. Dropping the third must not set off a fourth.
    QCOMPARE(h.http.requests.size(), 4);
}

void TestLinkSearch::stopAnsweredInTimeDropsNothingLater()
{
    Harness h;
    h.search();
    h.run({ "page:1:5:5", "stop", "ranks:1" });
    QVERIFY(!h.busy());
    // A new search started at once must not be cut off by the earlier stop.
    h.msgBox.answers.enqueue(MsgBoxResult::No);
    h.search();
    QVERIFY(h.busy());
    // If the first stop's grace were still running, it would end within this wait and abort the
    // new search's request.
    QTest::qWait(GraceMs * 3); // well past the earlier stop's grace
    QVERIFY(h.busy());
    QCOMPARE(h.http.aborts, 0);
    QCOMPARE(h.http.outstanding, 1);
}

namespace {

// What Save would write of the window as it stands.
ReportContents contentsOf(const frmMain &form)
{
    return form.documents()->currentContents();
}

} // namespace

void TestLinkSearch::fullListStopsTheSearch_data()
{
    // The list is filled as an Open during the search would fill it; the rank answer for
    // http://r1.test/ (rank 5, "You") then asks for one record more, 28 bytes in a report.
    QTest::addColumn<int>("records"); // short records in the list
    QTest::addColumn<qint64>("room"); // -1: records alone; else large records leave this many bytes
    QTest::addColumn<bool>("taken");
    // Limits include their own value: one below the most, the next record still fits and brings
    // the list to exactly that number.
    QTest::newRow("one record short of the most") << int(ReportLimits::MaxRecords) - 1 << qint64(-1) << true;
    QTest::newRow("the most records") << int(ReportLimits::MaxRecords) << qint64(-1) << false;
    QTest::newRow("room for the record exactly") << 0 << qint64(28) << true;
    QTest::newRow("a byte too little") << 0 << qint64(27) << false;
}

// The search never lists more than a report can hold, so whatever it found can be saved and opened.
void TestLinkSearch::fullListStopsTheSearch()
{
    QFETCH(int, records);
    QFETCH(qint64, room);
    QFETCH(bool, taken);
    Harness h;
    h.search();
    // Answers the results page first, so the search is waiting for one rank when the list is
    // filled. That rank's answer is the moment at which the limit is tested.
    h.run({ "page:1:1:1" });
    // Nothing is found yet: the placeholder alone is listed.
    h.form.document().addRecords(
        LinkRecordList(size_t(records), LinkRecord { QStringLiteral("http://o.test/"), false, 1 }));
    if (room >= 0) {
        // With addresses this long a few thousand records fill 64 MiB, far fewer than the record
        // limit, so only the size decides in these rows.
        const QString large = QStringLiteral("http://big.test/") + QString(16000, u'b');
        const qint64 base = ReportFile::toBytes(contentsOf(h.form)).size();
        // The size of one record is the difference between a report with it and an empty one, so
        // the report's fixed parts cancel out.
        const qint64 each = ReportFile::toBytes(ReportContents { .Records = { { large, true, 5 } } }).size()
            - ReportFile::toBytes(ReportContents {}).size();
        // The division rounds down and 1000 bytes are held back, so there is always space left for
        // the last record, whose length is then made to fit.
        h.form.document().addRecords(
            LinkRecordList(size_t((ReportLimits::MaxFileBytes - 1000 - base) / each), LinkRecord { large, true, 5 }));
        // One record of the length that leaves exactly `room` bytes.
        const qint64 left = ReportLimits::MaxFileBytes - ReportFile::toBytes(contentsOf(h.form)).size();
        const QString last = QStringLiteral("http://last.test/");
        const qint64 lastBytes = ReportFile::toBytes(ReportContents { .Records = { { last, true, 5 } } }).size()
            - ReportFile::toBytes(ReportContents {}).size();
        // Each added x takes one byte. With 5000 bytes left, a room of 28 and 30 bytes for the
        // unpadded record, 4942 would be added.
        h.form.document().addRecord({ last + QString(left - room - lastBytes, u'x'), true, 5 });
        QCOMPARE(ReportFile::toBytes(contentsOf(h.form)).size(), ReportLimits::MaxFileBytes - room);
    }
    const size_t before = h.form.document().LinkList().size();
    h.run({ "ranks:1" });
    QCOMPARE(h.form.document().LinkList().size(), before + (taken ? 1 : 0));
    const QString full = QStringLiteral("List Full!|48|The list holds as many links as one report can keep "
                                        "(1,000,000 links, 64 MiB), so the search has stopped.");
    if (taken) {
        QCOMPARE(h.form.document().LinkList().back().URL, QStringLiteral("http://r1.test/"));
        QVERIFY(!h.messages().contains(full));
    } else {
        // The full list is the only message, and the search has ended by itself. In the other case
        // it goes on with the competitor's phase.
        QCOMPARE(h.messages(), QStringList { full });
        QVERIFY(!h.busy());
    }
    // Saved as it stands, it is a report Open reads back whole.
    QByteArray bytes;
    QString error;
    QVERIFY2(ReportFile::encode(contentsOf(h.form), bytes, &error), qPrintable(error));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    ReportContents back;
    QVERIFY2(ReportFile::read(buffer, back, &error), qPrintable(error));
    // The placeholder is not written to a report, so one fewer record comes back than the list
    // holds.
    QCOMPARE(back.Records.size(), h.form.document().LinkList().size() - 1);
}

// Starts a full QApplication, which the widgets of the main window need.
QTEST_MAIN(TestLinkSearch)
#include "tst_linksearch.moc"
