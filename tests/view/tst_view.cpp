// The results view on a real main window: listing and removing the groups, the competitor-only
// marking, the hand pointer, opening a released address after the timer, the manual and About.
#include "MainWindowHarness.h"
#include "app/frmMain.h"
#include "grid/LynxGrid.h"
#include "view/Controls.h"
#include "view/LinkOpener.h"
#include "view/ResultsView.h"
#include "view/ShellOpen.h"
#include "view/frmAbout.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Wraps the real main window so that a test can fill the document, run the check box handlers and
// read the grid back as text. The default help path is only a placeholder for tests that don't
// open the manual; the manual tests pass a path of their own.
struct Harness : MainWindowHarness
{
    explicit Harness(const QString &helpFile = QStringLiteral("/nowhere/QuorvaneGuide.chm"))
        : MainWindowHarness({ QStringLiteral("search.test"), QStringLiteral("maps.test") }, helpFile)
    { }

    LynxGrid &grid() { return *form.grdResults; }
    ResultsView &view() { return *form.resultsView(); }
    LinkOpener &opener() { return *form.linkOpener(); }

    // Entries as "Y|url|rank" (a "You" page) or "T|url|rank" (a "Them" page), after the placeholder.
    void setList(const QStringList &entries)
    {
        // Starts the list afresh, so a second call replaces the entries instead of adding to them.
        // An entry needs all three fields, since f[1] and f[2] are read unchecked, and its address
        // can't contain the separator. "Y|b|10" becomes the address b, a "You" page, rank 10; any
        // first field other than Y makes a "Them" page.
        form.document().resetLinkList();
        for (const QString &e : entries) {
            const QStringList f = e.split(u'|');
            form.document().addRecord({ f[1], f[0] == u"Y", f[2].toInt() });
        }
    }

    // Each row as "url|rank|group".
    QStringList rows() const { return gridRows(u'|'); }

    // Lists both groups as the end of a search does: boxes checked, handlers called.
    void listBoth()
    {
        // A box that changes here runs its handler at once and may list rows. Clearing the grid
        // and then calling both handlers directly gives the same rows whatever state the boxes
        // were in; without the Clear a group could be listed twice.
        form.chkYour->setValue(1);
        form.chkComp->setValue(1);
        grid().Clear();
        view().chkYour_Click();
        view().chkComp_Click();
    }
};

// Colours keep red in the low byte and blue in the high one, the reverse of the usual web
// notation: 0xFF0000 is pure blue, and 192 is a red of 192 with no green or blue.
constexpr quint32 Blue = 0xFF0000u;
constexpr quint32 DarkRed = 192u;
constexpr quint32 Black = 0u;

} // namespace

// Qt Test runs each slot once, or once for each row of the table built by the slot of the same
// name ending in _data. Each test builds its own Harness, so no rows, timer or recorded calls
// carry over from one to the next, and a test can be run alone.
class TestView : public QObject
{
    Q_OBJECT
private slots:
    void listsByRank_data();
    void listsByRank();
    void cellFormat();
    void competitorMarking_data();
    void competitorMarking();
    void removesWhereverSorted_data();
    void removesWhereverSorted();
    void removalIsCaseSensitive();
    void checkingYouBelowListedThem();
    void programChangesRunOnce();
    void userClicksRunOnce();
    void paintingSuspendedForTheRun();

    void pointerFeedback_data();
    void pointerFeedback();
    void releaseArmsTimer_data();
    void releaseArmsTimer();
    void timerOpensAndReturnsToIdle();
    void laterReleaseWins();
    void textTakenAtRelease();
    void opensOnlyWebAddresses_data();
    void opensOnlyWebAddresses();

    void manualOpensWhenPresent();
    void manualFallsBackToTheBrowser_data();
    void manualFallsBackToTheBrowser();
    void aboutBox();
};

void TestView::listsByRank_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("placeholder only") << QStringList {} << QStringList {};
    // Rank 10 comes before 7, then a and c, which tie at 3 and keep the order of the list, then 0.
    // The order within a tie is part of what is checked.
    QTest::newRow("best rank first, ties in list order") << QStringList { "Y|a|3", "Y|b|10", "Y|c|3", "Y|d|0",
        "Y|e|7" } << QStringList { "b|10|You", "e|7|You", "a|3|You", "c|3|You", "d|0|You" };
    QTest::newRow("You above Them") << QStringList { "T|t1|9", "Y|y1|2", "T|t2|10", "Y|y2|5" }
                                    << QStringList { "y2|5|You", "y1|2|You", "t2|10|Them", "t1|9|Them" };
    // Both ends of the range count: 0 and 10 are listed, -1 and 11 are not. The largest and
    // smallest int show that the range test also holds at the limits of the type.
    QTest::newRow("ranks outside 0 to 10 not listed")
        << QStringList { "Y|neg|-1", "Y|ok|0", "T|big|11", "T|huge|2147483647", "T|top|10", "Y|min|-2147483648" }
        << QStringList { "ok|0|You", "top|10|Them" };
    // Duplicates are kept, and as all three ranks are equal, the second dup stays behind other
    // instead of moving up beside the first.
    QTest::newRow("a page found twice listed twice") << QStringList { "T|dup|4", "T|other|4", "T|dup|4" }
                                                     << QStringList { "dup|4|Them", "other|4|Them", "dup|4|Them" };
    QTest::newRow("same page in both groups")
        << QStringList { "T|same|1", "Y|same|1" } << QStringList { "same|1|You", "same|1|Them" };
}

void TestView::listsByRank()
{
    QFETCH(QStringList, entries);
    QFETCH(QStringList, expected);
    Harness h;
    h.setList(entries);
    // Filling the list may itself mark the document, so the flag is cleared here; the check after
    // listBoth then sees only what the handlers did. It must be set even for the row with no
    // entries.
    h.form.document().setModified(false);
    h.listBoth();
    QCOMPARE(h.rows(), expected);
    QVERIFY(h.form.document().Modified());
    // The sort runs even when nothing was listed.
    QCOMPARE(h.grid().SortColumn(), 2);
    // Type 0 is descending. "You" comes after "Them" in the alphabet, so a descending sort on the
    // group column puts the "You" rows on top.
    QCOMPARE(h.grid().SortType(), 0);
    // A run turns painting off while it adds rows, so it has to be on again at the end, also when
    // nothing was listed.
    QVERIFY(h.grid().Redraw());
    // The list is the data; the view never changes it.
    QCOMPARE(int(h.form.document().LinkList().size()), entries.size() + 1);
}

void TestView::cellFormat()
{
    Harness h;
    // The three entries cover the three ways a row can be coloured: a "You" page, a "Them" page
    // whose address is also a "You" page, and a "Them" page with no such match. The ranks 4 and 3
    // fix which "Them" row comes first.
    h.setList({ "Y|http://you.test/|5", "T|http://you.test/|4", "T|http://them.test/|3" });
    h.listBoth();
    LynxGrid &g = h.grid();
    QCOMPARE(
        h.rows(), (QStringList { "http://you.test/|5|You", "http://you.test/|4|Them", "http://them.test/|3|Them" }));

    // Every listed address: underlined, left and vertically centred.
    for (int r = 0; r < 3; ++r) {
        QVERIFY(g.CellFontUnderline(r, 0));
        QCOMPARE(g.CellAlignment(r, 0), 4);
        // The other two columns are compared with the alignment of their column, not with a fixed
        // number, so this shows that listing leaves their alignment alone.
        for (int c = 1; c < 3; ++c) {
            QVERIFY(!g.CellFontUnderline(r, c));
            QCOMPARE(g.CellAlignment(r, c), g.ColAlignment(c));
        }
    }
    // "You": blue address, the grid's default elsewhere.
    QCOMPARE(g.CellForeColor(0, 0), Blue);
    QCOMPARE(g.CellForeColor(0, 1), LynxGrid::DefaultForeColor);
    QCOMPARE(g.CellForeColor(0, 2), LynxGrid::DefaultForeColor);
    // "Them" that also links to you: blue address, black elsewhere.
    QCOMPARE(g.CellForeColor(1, 0), Blue);
    QCOMPARE(g.CellForeColor(1, 1), Black);
    QCOMPARE(g.CellForeColor(1, 2), Black);
    // Competitor-only: dark red throughout.
    for (int c = 0; c < 3; ++c)
        QCOMPARE(g.CellForeColor(2, c), DarkRed);
}

void TestView::competitorMarking_data()
{
    QTest::addColumn<QStringList>("entries"); // the last entry is the competitor's page looked at
    QTest::addColumn<bool>("alsoYours");
    QTest::newRow("no You pages") << QStringList { "T|http://a.test/|1" } << false;
    QTest::newRow("exact match") << QStringList { "Y|http://a.test/|1", "T|http://a.test/|1" } << true;
    // The first entry has no rank; the test adds one before it uses the list. Scheme, host and
    // path all differ in case here, and the comparison ignores case in the whole address.
    QTest::newRow("match but for letter case")
        << QStringList { "Y|http://Example.COM/Page", "T|HTTP://example.com/PAGE|2" } << true;
    // Folding only A to Z would fail here, because Ä and Ü have to match ä and ü as well.
    QTest::newRow("non-ASCII letter case") << QStringList { "Y|http://ÄBC.test/Ü|0", "T|http://äbc.test/ü|0" } << true;
    QTest::newRow("You page listed later") << QStringList { "T|x|0", "Y|x|0", "T|x|3" } << true;
    // An equal address isn't enough: the matching entry must be a "You" page.
    QTest::newRow("only another Them page matches")
        << QStringList { "T|http://a.test/|1", "T|http://a.test/|1" } << false;
    // Addresses are compared as text, without normalising them, so one slash makes them different
    // pages.
    QTest::newRow("differs by a trailing slash") << QStringList { "Y|http://a.test|1", "T|http://a.test/|1" } << false;
    // Rank 42 keeps the "You" page out of the grid, yet it still counts as a match. The marking
    // therefore has to search the document's list, not the rows on show.
    QTest::newRow("You page with a rank never listed")
        << QStringList { "Y|http://a.test/|42", "T|http://a.test/|1" } << true;
}

void TestView::competitorMarking()
{
    QFETCH(QStringList, entries);
    QFETCH(bool, alsoYours);
    // Entries with a single separator have no rank, and setList would read past their end. They
    // are given rank 1, which is within the listed range.
    for (QString &e : entries) {
        if (e.count(u'|') == 1)
            e += QStringLiteral("|1");
    }
    Harness h;
    h.setList(entries);
    const LinkRecord &subject = h.form.document().LinkList().back();
    QCOMPARE(h.view().AlsoLinksToYou(subject), alsoYours);

    // The view's marking agrees with AlsoLinksToYou on the row of that page.
    h.form.chkYour->setValue(0);
    // Removes whatever rows the box change left, so that only the "Them" rows of the next call are
    // present. No "You" row is on show when the colours are chosen.
    h.grid().Clear();
    h.view().chkComp_Click();
    int row = -1;
    // Searches upwards from the last row and stops at the first hit. Where an address is listed
    // twice, as x with ranks 3 and 0, this finds the row of rank 0 rather than that of the entry
    // looked at; either will do, as both share the address that decides the marking.
    for (int r = h.grid().ItemCount() - 1; r >= 0 && row < 0; --r) {
        if (h.grid().CellText(r, 0) == subject.URL)
            row = r;
    }
    QVERIFY(row >= 0);
    QCOMPARE(h.grid().CellForeColor(row, 0), alsoYours ? Blue : DarkRed);
    QCOMPARE(h.grid().CellForeColor(row, 1), alsoYours ? Black : DarkRed);
    QCOMPARE(h.grid().CellForeColor(row, 2), alsoYours ? Black : DarkRed);
}

void TestView::removesWhereverSorted_data()
{
    QTest::addColumn<int>("sortColumn");
    QTest::addColumn<int>("sortType");
    QTest::addColumn<int>("newValue");
    QTest::newRow("by address, unchecked") << 0 << 1 << 0;
    QTest::newRow("by rank, unchecked") << 1 << 0 << 0;
    QTest::newRow("Them first, unchecked") << 2 << 1 << 0;
    // A greyed box has the value 2 and removes its group just as an unchecked one does.
    QTest::newRow("by address, greyed") << 0 << 0 << 2;
}

// Sorted by address, a3 and a4 are rows 2 and 3. Removing row 2 moves a4 up into its place, so a
// loop that then went on to row 3 would leave a4 behind. The other sort orders put "You" rows side
// by side at other places in the grid.
void TestView::removesWhereverSorted()
{
    QFETCH(int, sortColumn);
    QFETCH(int, sortType);
    QFETCH(int, newValue);
    Harness h;
    // Adjacent "You" rows after sorting are the case a first-to-last removal gets wrong.
    h.setList({ "Y|a1|1", "T|a2|2", "Y|a3|3", "Y|a4|4", "T|a5|5", "Y|a6|6", "Y|a7|7", "T|a8|8" });
    h.listBoth();
    h.grid().Sort(sortColumn, sortType);
    // The expected rows are read from the grid after the sort, so the comparison also shows that
    // the rows left keep their order.
    QStringList expected;
    for (const QString &row : h.rows()) {
        if (!row.endsWith(u"|You"))
            expected << row;
    }
    h.form.document().setModified(false);
    h.form.chkYour->setValue(newValue); // the program's change runs the handler
    QCOMPARE(h.rows(), expected);
    QVERIFY(h.form.document().Modified());
    QVERIFY(h.grid().Redraw());

    h.form.chkComp->setValue(0);
    QCOMPARE(h.grid().ItemCount(), 0);
}

void TestView::removalIsCaseSensitive()
{
    Harness h;
    h.setList({ "Y|a|1", "T|b|1" });
    h.listBoth();
    // These rows are added by hand, past the view, with group words that differ from the real ones
    // only by case or a trailing space. Both removals must leave them; their rank was never set,
    // which gives the empty middle field below.
    for (const QString &word : { QStringLiteral("you"), QStringLiteral("You "), QStringLiteral("THEM") }) {
        const int r = h.grid().AddItem();
        h.grid().setCellText(r, 0, word);
        h.grid().setCellText(r, 2, word);
    }
    h.form.chkYour->setValue(0);
    h.form.chkComp->setValue(0);
    QCOMPARE(h.rows(), (QStringList { "you||you", "You ||You ", "THEM||THEM" }));
}

void TestView::checkingYouBelowListedThem()
{
    Harness h;
    h.setList({ "T|t-c|5", "Y|y1|3", "T|t-a|1", "Y|y2|8", "T|t-b|9" });
    // Builds the starting state with only the "Them" rows listed: the box is unchecked first, then
    // the grid is emptied of anything that was there.
    h.form.chkYour->setValue(0);
    h.grid().Clear();
    h.view().chkComp_Click();
    QCOMPARE(h.rows(), (QStringList { "t-b|9|Them", "t-c|5|Them", "t-a|1|Them" }));
    // The user sorts the "Them" rows by address; checking "You" must not undo that.
    h.grid().Sort(0, 1);
    QCOMPARE(h.rows(), (QStringList { "t-a|1|Them", "t-b|9|Them", "t-c|5|Them" }));
    // The new rows come in by rank, y2 with 8 before y1 with 3, and go above the others. The
    // "Them" rows must stay in address order, so putting the groups in order can't disturb rows of
    // the same group; sorting them by rank again would give t-b, t-c, t-a.
    h.form.chkYour->setValue(1);
    QCOMPARE(h.rows(), (QStringList { "y2|8|You", "y1|3|You", "t-a|1|Them", "t-b|9|Them", "t-c|5|Them" }));
}

// Setting a box to the value it holds runs nothing; a change runs its handler exactly once.
void TestView::programChangesRunOnce()
{
    Harness h;
    h.setList({ "Y|a|1", "T|b|2" });
    h.listBoth();
    h.form.document().setModified(false);
    // Both boxes already hold 1 after listBoth. A handler that ran anyway would show up twice
    // over, as doubled rows and as a set Modified flag.
    h.form.chkYour->setValue(1);
    h.form.chkComp->setValue(1);
    QCOMPARE(h.rows(), (QStringList { "a|1|You", "b|2|Them" }));
    QVERIFY(!h.form.document().Modified());

    h.form.chkComp->setValue(0);
    QCOMPARE(h.rows(), (QStringList { "a|1|You" }));
    h.form.chkComp->setValue(1);
    QCOMPARE(h.rows(), (QStringList { "a|1|You", "b|2|Them" }));
    QVERIFY(h.form.document().Modified());

    // Greyed to unchecked is a change too; both remove.
    h.form.chkComp->setValue(2);
    // The "Them" rows are already gone at this point, so the rows can't tell whether the next
    // change runs the handler. The cleared flag can: it is set again even though there is nothing
    // left to remove.
    h.form.document().setModified(false);
    h.form.chkComp->setValue(0);
    QVERIFY(h.form.document().Modified());
    QCOMPARE(h.rows(), (QStringList { "a|1|You" }));
}

void TestView::userClicksRunOnce()
{
    Harness h;
    h.setList({ "Y|a|1", "Y|c|0", "T|b|2" });
    h.listBoth();
    h.form.document().setModified(false);
    h.form.chkYour->click();
    QCOMPARE(h.form.chkYour->Value(), 0);
    QCOMPARE(h.rows(), (QStringList { "b|2|Them" }));
    QVERIFY(h.form.document().Modified());
    // This is the click that would reveal a handler run twice: a second removal changes nothing,
    // but a second listing would double the "You" rows.
    h.form.chkYour->click();
    QCOMPARE(h.form.chkYour->Value(), 1);
    QCOMPARE(h.rows(), (QStringList { "a|1|You", "c|0|You", "b|2|Them" }));
}

// Painting stays off for the whole run: attached views hear of the rows in one reset, not row by row.
void TestView::paintingSuspendedForTheRun()
{
    Harness h;
    QStringList entries;
    // Odd numbers make "You" pages and even ones "Them" pages, 25 of each. The remainder by 11
    // gives ranks from 0 to 10, so all 50 entries are within the listed range.
    for (int i = 0; i < 50; ++i)
        entries << QStringLiteral("%1|u%2|%3").arg(i % 2 ? "Y" : "T").arg(i).arg(i % 11);
    h.setList(entries);
    h.grid().Clear();
    // The spies are attached after the Clear, so they count only the signals of the two listings
    // and the removal that follow.
    QAbstractItemModel *model = h.grid().model();
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(model, &QAbstractItemModel::rowsMoved);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    h.view().chkYour_Click();
    h.view().chkComp_Click();
    QCOMPARE(h.grid().ItemCount(), 50);
    // The third run. It relies on the box being checked until now, because setting a value it
    // already held would run nothing and leave 50 rows.
    h.form.chkYour->setValue(0);
    QCOMPARE(h.grid().ItemCount(), 25);
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(removed.count(), 0);
    QCOMPARE(moved.count(), 0);
    // At most one reset for each of the three runs.
    QVERIFY(reset.count() >= 1);
    QVERIFY(reset.count() <= 3);
    QVERIFY(h.grid().Redraw());
}

namespace {

// Sends a pointer event to the grid's rows or its header, at the middle of a cell.
enum class Spot
{
    Cell,
    Header,
    BelowLastRow,
    RightOfLastColumn
};

// The header and the rows are drawn in separate viewports, and a mouse event has to go to the
// viewport itself. The points from pointAt are relative to the widget returned here, so the two
// must be called with the same spot.
QWidget *target(LynxGrid &g, Spot spot)
{
    return spot == Spot::Header ? g.horizontalHeader()->viewport() : g.viewport();
}

QPoint pointAt(LynxGrid &g, Spot spot, int row, int col)
{
    switch (spot) {
    case Spot::Cell:
        return g.visualRect(g.model()->index(row, col)).center();
    case Spot::Header:
        return QPoint(g.horizontalHeader()->sectionViewportPosition(col) + 5, 5);
    case Spot::BelowLastRow:
        // Three pixels above the bottom edge. This is below the rows only while the list is short
        // enough not to fill the viewport.
        return QPoint(10, g.viewport()->height() - 3);
    case Spot::RightOfLastColumn: {
        const int last = g.ColCount() - 1;
        // Three pixels past the right edge of the last column, at the height of the first row, so
        // the point misses on the column alone. It needs at least one row in the grid.
        return QPoint(g.horizontalHeader()->sectionViewportPosition(last) + g.horizontalHeader()->sectionSize(last) + 3,
            g.visualRect(g.model()->index(0, 0)).center().y());
    }
    }
    return {};
}

// The window is really shown, because cell positions and mouse events depend on a laid-out grid.
// Rows are listed first, so that pointAt finds them in place.
void showWithRows(Harness &h, const QStringList &entries)
{
    h.setList(entries);
    h.listBoth();
    h.form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.form));
    // The right-of-last-column spot needs room beside the three columns.
    h.grid().setColWidth(0, 1500);
}

} // namespace

// The test tables carry Spot values in a QVariant, which needs the type declared to the meta-type
// system. The macro has to stand at global scope, after the enum and outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Spot)

void TestView::pointerFeedback_data()
{
    QTest::addColumn<Spot>("spot");
    QTest::addColumn<int>("col");
    // 99 is the hand, expected over an address cell only; 0 is the ordinary pointer, expected over
    // the other columns, the header and the empty areas.
    QTest::addColumn<int>("pointer");
    QTest::newRow("address cell") << Spot::Cell << 0 << 99;
    QTest::newRow("PR cell") << Spot::Cell << 1 << 0;
    QTest::newRow("Links To cell") << Spot::Cell << 2 << 0;
    QTest::newRow("address header") << Spot::Header << 0 << 0;
    QTest::newRow("below the last row") << Spot::BelowLastRow << 0 << 0;
    QTest::newRow("right of the last column") << Spot::RightOfLastColumn << 0 << 0;
}

void TestView::pointerFeedback()
{
    QFETCH(Spot, spot);
    QFETCH(int, col);
    QFETCH(int, pointer);
    Harness h;
    showWithRows(h, { "Y|http://a.test/|3" });
    LynxGrid &g = h.grid();
    // Start from the other pointer, so a handler that never runs is caught.
    g.setMousePointer(pointer == 99 ? 0 : 99);
    QTest::mouseMove(target(g, spot), pointAt(g, spot, 0, col));
    QCOMPARE(g.MousePointer(), pointer);
}

void TestView::releaseArmsTimer_data()
{
    QTest::addColumn<Spot>("spot");
    QTest::addColumn<int>("col");
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<bool>("armed");
    // The three buttons act alike: what matters is the place of the release, not the button.
    QTest::newRow("left on an address") << Spot::Cell << 0 << Qt::LeftButton << true;
    QTest::newRow("right on an address") << Spot::Cell << 0 << Qt::RightButton << true;
    QTest::newRow("middle on an address") << Spot::Cell << 0 << Qt::MiddleButton << true;
    QTest::newRow("PR cell") << Spot::Cell << 1 << Qt::LeftButton << false;
    QTest::newRow("Links To cell") << Spot::Cell << 2 << Qt::LeftButton << false;
    QTest::newRow("address header") << Spot::Header << 0 << Qt::LeftButton << false;
    QTest::newRow("below the last row") << Spot::BelowLastRow << 0 << Qt::LeftButton << false;
}

void TestView::releaseArmsTimer()
{
    QFETCH(Spot, spot);
    QFETCH(int, col);
    QFETCH(Qt::MouseButton, button);
    QFETCH(bool, armed);
    Harness h;
    showWithRows(h, { "Y|http://a.test/|3" });
    LynxGrid &g = h.grid();
    QVERIFY(!h.form.tmrURL->Enabled());
    QCOMPARE(h.form.tmrURL->interval(), 750);
    // The hand is set beforehand so that the check further down can tell that a release on the
    // header or below the rows puts the ordinary pointer back.
    g.setMousePointer(99);
    QTest::mouseClick(target(g, spot), button, {}, pointAt(g, spot, 0, col));
    QCOMPARE(h.form.tmrURL->Enabled(), armed);
    // Tag carries the address from the release to the timer, and it stays empty when the release
    // was not on an address.
    QCOMPARE(h.form.tmrURL->Tag, armed ? QStringLiteral("http://a.test/") : QString());
    if (spot != Spot::Cell)
        QCOMPARE(g.MousePointer(), 0);
    QVERIFY(h.shell.opened.isEmpty());
}

void TestView::timerOpensAndReturnsToIdle()
{
    Harness h;
    showWithRows(h, { "Y|http://a.test/x|3" });
    LynxGrid &g = h.grid();
    QTest::mouseClick(g.viewport(), Qt::LeftButton, {}, pointAt(g, Spot::Cell, 0, 0));
    QVERIFY(h.form.tmrURL->Enabled());
    QVERIFY(h.shell.opened.isEmpty()); // not before the timer ticks
    // The timer waits 750 ms, so the 3000 ms limit leaves room for a slow machine; the wait ends
    // as soon as the address is opened.
    QTRY_COMPARE_WITH_TIMEOUT(h.shell.opened.size(), 1, 3000);
    QCOMPARE(h.shell.opened.first(), QUrl("http://a.test/x"));
    QVERIFY(!h.form.tmrURL->Enabled());
    QCOMPARE(h.form.tmrURL->Tag, QString());
    // Once only: the timer is idle, so nothing is left to open the address again.
    QCoreApplication::processEvents();
    QVERIFY(!h.form.tmrURL->Enabled());
    QCOMPARE(h.shell.opened.size(), 1);
}

void TestView::laterReleaseWins()
{
    Harness h;
    showWithRows(h, { "Y|http://first.test/|3", "Y|http://second.test/|2" });
    LynxGrid &g = h.grid();
    QTest::mouseClick(g.viewport(), Qt::LeftButton, {}, pointAt(g, Spot::Cell, 0, 0));
    // The second release comes while the first address is still waiting. Tag holds a single
    // address, so the second one replaces the first, and only one address is opened in the end.
    QTest::mouseClick(g.viewport(), Qt::RightButton, {}, pointAt(g, Spot::Cell, 1, 0));
    QCOMPARE(h.form.tmrURL->Tag, QStringLiteral("http://second.test/"));
    QTRY_COMPARE_WITH_TIMEOUT(h.shell.opened.size(), 1, 3000);
    QCoreApplication::processEvents();
    QVERIFY(!h.form.tmrURL->Enabled());
    QCOMPARE(h.shell.opened, (QList<QUrl> { QUrl("http://second.test/") }));
}

void TestView::textTakenAtRelease()
{
    Harness h;
    showWithRows(h, { "Y|http://a.test/|3", "Y|http://b.test/|2" });
    LynxGrid &g = h.grid();
    QTest::mouseClick(g.viewport(), Qt::LeftButton, {}, pointAt(g, Spot::Cell, 0, 0));
    // During the wait the rows are re-sorted and the clicked one removed.
    g.Sort(0, 0);
    QCOMPARE(g.CellText(0, 0), QStringLiteral("http://b.test/"));
    // The descending sort moved the clicked address from row 0 to row 1, and it is removed here.
    // Row 0 now holds b.test, so a timer that read the grid when it fired would open the wrong
    // page; the text kept in Tag still says a.test.
    g.RemoveItem(1);
    // Calls the handler directly instead of waiting for the tick, so the result can be checked at
    // once.
    h.opener().tmrURL_Timer();
    QCOMPARE(h.shell.opened, (QList<QUrl> { QUrl("http://a.test/") }));
    QVERIFY(!h.form.tmrURL->Enabled());
    QCOMPARE(h.form.tmrURL->Tag, QString());
}

void TestView::opensOnlyWebAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("opened"); // empty: not handed to the desktop
    QTest::newRow("http") << "http://example.com/a?b=c"
                          << "http://example.com/a?b=c";
    QTest::newRow("https") << "https://example.com/"
                           << "https://example.com/";
    // The scheme and host come out in lower case because QUrl normalises them; the path keeps its
    // capital P.
    QTest::newRow("mixed-case scheme") << "HTTP://Example.com/Page"
                                       << "http://example.com/Page";
    QTest::newRow("port and user") << "https://u@example.com:8443/x"
                                   << "https://u@example.com:8443/x";
    QTest::newRow("N/A") << "N/A"
                         << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("javascript") << "javascript:alert(1)"
                                << "";
    QTest::newRow("file with host") << "file://host/x"
                                    << "";
    QTest::newRow("local file") << "file:///etc/passwd"
                                << "";
    QTest::newRow("smb") << "smb://server/share"
                         << "";
    QTest::newRow("data") << "data:text/html,<script>alert(1)</script>"
                          << "";
    QTest::newRow("ftp") << "ftp://example.com/"
                         << "";
    QTest::newRow("mailto") << "mailto:a@example.com"
                            << "";
    // With a single slash the address parses as a path without a host. The scheme alone is not
    // enough to be opened.
    QTest::newRow("https without host") << "https:/x"
                                        << "";
    QTest::newRow("http without host") << "http://"
                                       << "";
    QTest::newRow("bare host") << "www.example.com"
                               << "";
    QTest::newRow("bare path") << "/usr/bin/xterm"
                               << "";
    // The scheme has to match as a whole; a test for a leading "http" would let this one through.
    QTest::newRow("scheme lookalike") << "httpx://example.com/"
                                      << "";
}

void TestView::opensOnlyWebAddresses()
{
    QFETCH(QString, address);
    QFETCH(QString, opened);
    // First the function alone, with a recording shell: it must return true exactly when it hands
    // the address over, and must leave the caller's string as it was.
    FakeShell shell;
    const QString before = address; // NOLINT(performance-unnecessary-copy-initialization): what it was before the call
    QCOMPARE(ShellOpen(shell, nullptr, address), !opened.isEmpty());
    QCOMPARE(address, before);
    QCOMPARE(shell.opened.size(), opened.isEmpty() ? 0 : 1);
    if (!opened.isEmpty())
        QCOMPARE(shell.opened.first().toString(), opened);

    // The same rule on the way through the grid and the timer.
    Harness h;
    h.setList({ "Y|" + address + "|1" });
    h.listBoth();
    h.form.tmrURL->Tag = h.grid().CellText(0, 0);
    // Tag and the enabled timer are set by hand to the state a release on the address leaves
    // behind. The timer has to go idle even when the address is refused.
    h.form.tmrURL->setEnabled(true);
    h.opener().tmrURL_Timer();
    QCOMPARE(h.shell.opened.size(), opened.isEmpty() ? 0 : 1);
    QVERIFY(!h.form.tmrURL->Enabled());
}

void TestView::manualOpensWhenPresent()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("QuorvaneGuide.chm"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("manual");
    file.close();
    Harness h(path);
    h.form.mnuManual->trigger();
    QCOMPARE(h.shell.opened, (QList<QUrl> { QUrl::fromLocalFile(path) }));
    QVERIFY(h.msgBox.calls.isEmpty());
}

void TestView::manualFallsBackToTheBrowser_data()
{
    QTest::addColumn<bool>("chm"); // QuorvaneGuide.chm installed
    QTest::addColumn<bool>("viewer"); // a program opens it
    QTest::addColumn<bool>("html"); // manual/index.html installed beside it
    QTest::addColumn<bool>("browser");
    // The fake shell also records a file that it then refuses for want of a program. That is why
    // the rows without a CHM viewer list both files, while a file that isn't installed never
    // appears.
    QTest::addColumn<QStringList>("opened"); // what was handed to the desktop, in order
    QTest::addColumn<QString>("message"); // "" for none
    QTest::newRow("CHM viewer") << true << true << true << true << QStringList { "QuorvaneGuide.chm" } << "";
    QTest::newRow("no CHM viewer: the browser")
        << true << false << true << true << QStringList { "QuorvaneGuide.chm", "manual/index.html" } << "";
    QTest::newRow("no CHM: the browser") << false << false << true << true << QStringList { "manual/index.html" } << "";
    QTest::newRow("no viewer, no browser")
        << true << false << true << false << QStringList { "QuorvaneGuide.chm", "manual/index.html" }
        << "The user's manual cannot be opened: no program opens DIR/QuorvaneGuide.chm (a CHM viewer such as "
           "xchm), and no browser opens DIR/manual/index.html.";
    QTest::newRow("nothing installed") << false << false << false << true << QStringList {}
                                       << "The user's manual cannot be opened: DIR/QuorvaneGuide.chm is missing, and "
                                          "DIR/manual/index.html is missing.";
}

// F1 with and without a CHM viewer: the manual is always either opened or said to be unopenable.
void TestView::manualFallsBackToTheBrowser()
{
    QFETCH(bool, chm);
    QFETCH(bool, viewer);
    QFETCH(bool, html);
    QFETCH(bool, browser);
    QFETCH(QStringList, opened);
    QFETCH(QString, message);
    QTemporaryDir dir;
    // URLs and message are compared as exact text, so the folder is resolved first; a symbolic
    // link in the temporary path could otherwise give two spellings of one place.
    const QString folder = QFileInfo(dir.path()).canonicalFilePath();
    auto make = [&](const QString &name) {
        // Creates the parent folder too, which manual/index.html needs because QFile makes no
        // folders.
        QVERIFY(QDir(folder).mkpath(QFileInfo(folder + u'/' + name).path()));
        QFile file(folder + u'/' + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("manual");
    };
    if (chm)
        make(QStringLiteral("QuorvaneGuide.chm"));
    if (html)
        make(QStringLiteral("manual/index.html"));
    Harness h(folder + QStringLiteral("/QuorvaneGuide.chm"));
    // Programs are taken away by file extension, so the viewer and the browser can be missing
    // independently of each other.
    if (!viewer)
        h.shell.noProgramFor << QStringLiteral("chm");
    if (!browser)
        h.shell.noProgramFor << QStringLiteral("html");
    h.form.document().setModified(false);
    h.form.mnuManual->trigger();
    QList<QUrl> expected;
    for (const QString &name : opened)
        expected << QUrl::fromLocalFile(folder + u'/' + name);
    QCOMPARE(h.shell.opened, expected);
    if (message.isEmpty()) {
        QVERIFY(h.msgBox.calls.isEmpty());
    } else {
        QCOMPARE(h.msgBox.calls.size(), 1);
        // The table can't know the temporary folder, so DIR stands for it and is replaced in each
        // place before the comparison.
        QCOMPARE(h.msgBox.calls[0].text, QString(message).replace(QLatin1String("DIR"), folder));
        QCOMPARE(h.msgBox.calls[0].style, MsgBoxStyle::Exclamation);
    }
    QVERIFY(!h.form.document().Modified());
}

void TestView::aboutBox()
{
    Harness h;
    h.form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.form));
    // Moves the window away from its first position, so that a box centred on the screen is
    // unlikely to pass as one centred on its owner.
    h.form.move(200, 150);

    // A QPointer becomes null when its object is destroyed, which lets the checks after each round
    // tell a deleted box from one merely hidden.
    QList<QPointer<frmAbout>> seen;
    enum class CloseBy
    {
        Esc,
        Enter,
        Click
    };
    auto inspect = [&](CloseBy how) {
        QPointer<frmAbout> about = qobject_cast<frmAbout *>(QApplication::activeModalWidget());
        // Whatever fails below, the box must not stay open and block the test.
        const auto guard = qScopeGuard([&] {
            if (about && about->isVisible())
                about->reject();
        });
        if (!about && QApplication::activeModalWidget())
            QApplication::activeModalWidget()->close();
        QVERIFY(about);
        seen << about;
        QVERIFY(about->isModal());
        QCOMPARE(about->parentWidget(), &h.form);
        QCOMPARE(about->windowTitle(), QStringLiteral("About Quorvane"));
        QCOMPARE(about->lblStatus->text(), QStringLiteral("Quorvane 1.0"));
        QVERIFY(!about->Label1->text().isEmpty());
        QCOMPARE(about->cmdClose->text(), QStringLiteral("&Close"));
        QVERIFY(about->lblStatus->font().bold());
        QVERIFY(about->lblStatus->alignment() & Qt::AlignHCenter);
        // Fixed border: no resizing, no minimise or maximise box.
        QCOMPARE(about->minimumSize(), about->maximumSize());
        QVERIFY(!(about->windowFlags() & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(about->windowFlags() & Qt::WindowMaximizeButtonHint));
        // The box must be centred on the main window, frames included. Two pixels in total are
        // allowed, since halving odd sizes rounds.
        const QPoint offset = about->frameGeometry().center() - h.form.frameGeometry().center();
        QVERIFY2(offset.manhattanLength() <= 2,
            qPrintable(QStringLiteral("off centre by %1,%2").arg(offset.x()).arg(offset.y())));
        switch (how) {
        case CloseBy::Esc:
            QTest::keyClick(about, Qt::Key_Escape);
            break;
        case CloseBy::Enter:
            // The box's only button has the focus, so Enter presses it.
            QVERIFY(QTest::qWaitForWindowActive(about));
            QVERIFY(about->cmdClose->hasFocus());
            QTest::keyClick(about, Qt::Key_Return);
            break;
        case CloseBy::Click:
            QTest::mouseClick(about->cmdClose, Qt::LeftButton);
            break;
        }
        QVERIFY(!about || !about->isVisible());
    };

    // Opening the box blocks until it is closed, so the inspection has to be queued before the
    // trigger. The zero timer then fires in the box's own event loop, where inspect finds it as
    // the active modal widget, checks it and closes it.
    QTimer::singleShot(0, this, [&] { inspect(CloseBy::Esc); });
    h.form.mnuAbout->trigger();
    QCOMPARE(seen.size(), 1);
    QVERIFY(seen[0].isNull()); // unloaded on close
    QCOMPARE(QApplication::activeModalWidget(), nullptr);

    QTimer::singleShot(0, this, [&] { inspect(CloseBy::Click); });
    h.form.mnuAbout->trigger();
    QCOMPARE(seen.size(), 2);
    QVERIFY(seen[1].isNull());

    QTimer::singleShot(0, this, [&] { inspect(CloseBy::Enter); });
    h.form.mnuAbout->trigger();
    QCOMPARE(seen.size(), 3);
    QVERIFY(seen[2].isNull());
    QVERIFY(h.shell.opened.isEmpty());
}

// Supplies a main with a QApplication, which the widgets need. The moc output is included after it
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestView)
#include "tst_view.moc"
