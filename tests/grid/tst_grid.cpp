// The results grid: rows and cell formats through the model's roles, stable and numeric sorting,
// header clicks, pointer tracking and its events, suspended painting, the pointer shapes.
#include "grid/LynxGrid.h"
#include "grid/LynxGridModel.h"
#include "platform/Twips.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QBitmap>
#include <QFontDatabase>
#include <QHeaderView>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyledItemDelegate>
#include <QtMath>
#include <QtTest>

namespace {

// Columns as the main window adds them: address, rank (numeric), group.
void addResultColumns(LynxGrid &grid)
{
    // Widths are in twips, 1440 to the inch, so at 96 dpi 6600 is 440 pixels. The last argument
    // decides how Sort compares a column: the PR column goes by value, the other two by text.
    grid.AddColumn(QStringLiteral("URL"), 6600, LynxGrid::AlignCenterCenter, LynxGrid::TypeText);
    grid.AddColumn(QStringLiteral("PR"), 1125, LynxGrid::AlignCenterCenter, LynxGrid::TypeNumber);
    grid.AddColumn(QStringLiteral("Links To"), 1275, LynxGrid::AlignCenterCenter, LynxGrid::TypeText);
}

// Each row as "a|b|c".
void addRows(LynxGrid &grid, const QStringList &rows)
{
    // AddItem gives back the new row's number and the cells are then written one at a time. On a
    // shown grid both steps happen before the view has heard of the row, which
    // rowsAddedOnScreenComeOncePerFrame depends on.
    for (const QString &row : rows) {
        const int r = grid.AddItem();
        // split keeps empty parts, so "3|" gives a second cell holding an empty string. The sort
        // tests use this to make an empty key.
        const QStringList cells = row.split(u'|');
        // A row text with fewer parts than there are columns leaves the remaining cells at their
        // defaults; addRemoveClear passes one-part rows to a three-column grid.
        for (int c = 0; c < cells.size(); ++c)
            grid.setCellText(r, c, cells[c]);
    }
}

// Reads through the grid's own accessors, which already count rows the view has not been told
// about. Compare with shownColumn when a test must tell the two states apart: with drawing
// suspended, this one shows the edits at once.
QStringList column(const LynxGrid &grid, int col)
{
    QStringList out;
    for (int r = 0; r < grid.ItemCount(); ++r)
        out << grid.CellText(r, col);
    return out;
}

// What the view shows: the model as the view's own index reads it.
QStringList shownColumn(const LynxGrid &grid, int col)
{
    // The row count comes from the model and not from ItemCount, so rows still waiting to be
    // announced are absent here. That difference is what the pending-row tests measure.
    QStringList out;
    const QAbstractItemModel *model = grid.model();
    for (int r = 0; r < model->rowCount(); ++r)
        out << model->index(r, col).data().toString();
    return out;
}

// The result is in the viewport's coordinates, so mouse events made from it must go to
// grid.viewport(). The row has to be known to the model already; otherwise index() is invalid and
// there is no rectangle to take the centre of.
QPoint cellCentre(const LynxGrid &grid, int row, int col)
{
    return grid.visualRect(grid.model()->index(row, col)).center();
}

// The point is in the header viewport's coordinates. Its x also serves for the cells below,
// because sections and columns share their horizontal position; mouseCell uses it that way for
// points that lie over no row.
QPoint headerCentre(const LynxGrid &grid, int col)
{
    const QHeaderView *h = grid.horizontalHeader();
    return { h->sectionViewportPosition(col) + h->sectionSize(col) / 2, h->viewport()->height() / 2 };
}

// Counts events of one type sent to a widget without changing what the widget does with them. The
// counter has to be declared after the widget it watches, as the tests do, so that it is destroyed
// first.
class EventCounter : public QObject
{
public:
    EventCounter(QObject *watched, QEvent::Type type)
        : m_type(type)
    {
        watched->installEventFilter(this);
    }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == m_type)
            ++count;
        // False lets the event go on to the widget. Returning true would swallow it, and a counted
        // paint would then never be drawn.
        return false;
    }

private:
    QEvent::Type m_type;
};

// Counts the cells painted, whatever shows them.
class CountingDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Mutable because paint() is const in the base class, yet has to count.
    mutable int cells = 0;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        ++cells;
        QStyledItemDelegate::paint(painter, option, index);
    }
};

// Delivers every event already posted (layouts, resizes, repaints) and those they post in turn, so
// that what the widgets show is final without a fixed wait.
void settle()
{
    // The number of rounds is bounded so that a widget which keeps posting events to itself cannot
    // hang the test, while ten passes leave room for chains such as a layout that causes a resize
    // that causes a repaint.
    for (int round = 0; round < 10; ++round) {
        // sendPostedEvents delivers what is queued inside Qt; processEvents then also handles the
        // window system's events and expired timers, which can queue more for the next round.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// One fixed pixel format without alpha makes pictures of different widgets comparable with ==.
// grab() paints the widget by sending it a paint event, so a test that counts paints must finish
// counting before it takes a picture.
QImage picture(QWidget *widget)
{
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// True when every pixel of the image is the colour.
bool plain(const QImage &image, QColor colour)
{
    // An image without pixels passes, so a caller has to make sure first that the area it cuts out
    // is not empty.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) != colour)
                return false;
    return true;
}

// What one mouse event reported, together with the cell the grid named while the handler ran.
// Keeping both shows whether the grid had updated MouseRow and MouseCol before raising the event,
// which a look at the grid afterwards could not.
struct MouseRecord
{
    int button, shift;
    float x, y;
    int mouseRow, mouseCol;
};

} // namespace

// QtTest runs the private slots as tests, and a slot named like a test with _data added fills the
// table that the test is run over, once per table row. The tests share no state: each one builds
// its own grid.
class tst_Grid : public QObject
{
    Q_OBJECT

private slots:
    void modelTesterThroughEdits();
    void addRemoveClear();
    void removalsMatchReference_data();
    void removalsMatchReference();
    void foreColorRoles_data();
    void foreColorRoles();
    void systemColoursFollowPalette();
    void alignmentRoles_data();
    void alignmentRoles();
    void textAndUnderlineRoles();
    void sort_data();
    void sort();
    void sortKeepsOrderOfManyEqualKeys_data();
    void sortKeepsOrderOfManyEqualKeys();
    void sortMovesWholeRows();
    void sortKeepsSelectionOnItsRow();
    void headerClickToggles();
    void mouseCell_data();
    void mouseCell();
    void mouseMoveOverHeaderAndLeave();
    void mouseUpAfterHeaderSort();
    void mouseUpButtons_data();
    void mouseUpButtons();
    void redrawSuspendsPainting();
    void suspendedGridKeepsItsPicture();
    void sortIndicatorFollowsTheRows_data();
    void sortIndicatorFollowsTheRows();
    void redrawCellOnlyChangesKeepSelection();
    void rowsAddedOnScreenComeOncePerFrame();
    void pendingRowsAnnouncedFirst_data();
    void pendingRowsAnnouncedFirst();
    void mousePointerCursor();
    void handCursorShape();
    void handCursorOnAScaledScreen();
    void defaultSettings();
    void widthsAndPlaceInTwips();
};

void tst_Grid::modelTesterThroughEdits()
{
    LynxGrid grid;
    // The tester checks the signals of the model as they arrive and fails the test on an
    // inconsistent one. It is attached before the first column is added so that column insertions
    // are checked too.
    QAbstractItemModelTester tester(grid.gridModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    addResultColumns(grid);
    addRows(grid, { "a|3|You", "b|10|Them", "c|0|You", "d|7|Them" });
    grid.setCellForeColor(1, 0, 192);
    grid.setCellFontUnderline(2, 0, true);
    grid.setCellAlignment(3, 1, 4);
    // Removing row 1 and then row 0 leaves c (0, You) and d (7, Them). Sorting by rank descending
    // gives d, c, and sorting by group ascending keeps d first, since "Them" comes before "You".
    grid.RemoveItem(1);
    grid.RemoveItem(0);
    grid.Sort(1, 0);
    grid.Sort(2, 1);
    addRows(grid, { "e|5|You" });
    // The same kinds of edit again, now inside a suspended batch. The rows go from d, c, e, f, g
    // to c, e, f, g by the removal, then to g, f, e, c by the descending sort; writing "z" over
    // the top cell gives the order compared after drawing resumes.
    grid.setRedraw(false);
    addRows(grid, { "f|1|Them", "g|2|You" });
    grid.RemoveItem(0);
    grid.Sort(0, 0);
    grid.setCellText(0, 0, QStringLiteral("z"));
    grid.setRedraw(true);
    QCOMPARE(column(grid, 0), QStringList({ "z", "f", "e", "c" }));
    grid.AddColumn(QStringLiteral("Extra"));
    QCOMPARE(grid.gridModel()->columnCount(), 4);
    grid.Clear();
    QCOMPARE(grid.gridModel()->rowCount(), 0);
    // Clearing and refilling within one batch must leave just the new row in view once drawing
    // resumes.
    grid.setRedraw(false);
    grid.Clear();
    addRows(grid, { "x|1|You" });
    grid.setRedraw(true);
    QCOMPARE(shownColumn(grid, 0), QStringList({ "x" }));
    // Left suspended: the grid closes the batch itself when it goes.
    grid.setRedraw(false);
    addRows(grid, { "y|2|Them" });
    QCOMPARE(grid.ItemCount(), 2);
}

// Uses three columns with different alignments so that a default taken from the wrong column would
// show.
void tst_Grid::addRemoveClear()
{
    LynxGrid grid;
    grid.AddColumn(QStringLiteral("A"), 1000, LynxGrid::AlignLeftCenter);
    grid.AddColumn(QStringLiteral("B"), 1000, LynxGrid::AlignCenterCenter, LynxGrid::TypeNumber);
    grid.AddColumn(QStringLiteral("C"), 1000, LynxGrid::AlignRightBottom);
    QCOMPARE(grid.AddItem(), 0);
    QCOMPARE(grid.AddItem(), 1);
    QCOMPARE(grid.ItemCount(), 2);
    // A new row has empty text, the default colour and no underline, but its alignment comes from
    // the column it is in.
    for (int c = 0; c < 3; ++c) {
        QCOMPARE(grid.CellText(1, c), QString());
        QCOMPARE(grid.CellForeColor(1, c), LynxGrid::DefaultForeColor);
        QCOMPARE(grid.CellFontUnderline(1, c), false);
        QCOMPARE(grid.CellAlignment(1, c), grid.ColAlignment(c));
    }
    QCOMPARE(grid.ColAlignment(2), int(LynxGrid::AlignRightBottom));
    QCOMPARE(grid.ColDataType(1), int(LynxGrid::TypeNumber));

    grid.Clear();
    addRows(grid, { "A", "B", "C", "D" });
    grid.RemoveItem(1);
    QCOMPARE(column(grid, 0), QStringList({ "A", "C", "D" }));
    // The valid rows are 0 to 2 here, so -1 and 3 are the nearest numbers on either side; both
    // calls must leave the rows alone.
    grid.RemoveItem(-1);
    grid.RemoveItem(3);
    QCOMPARE(column(grid, 0), QStringList({ "A", "C", "D" }));
    // The higher row goes first: A, C, D becomes A, C, and then removing row 0 leaves C. The other
    // way round, row 2 would no longer exist at the second call.
    grid.RemoveItem(2);
    grid.RemoveItem(0);
    QCOMPARE(column(grid, 0), QStringList({ "C" }));

    // Out-of-range cells read as empty and ignore writes.
    grid.setCellText(5, 0, QStringLiteral("x"));
    // Row 0 exists but column 3 does not, so this checks the column bound by itself, as the write
    // before it checked the row bound.
    grid.setCellText(0, 3, QStringLiteral("x"));
    QCOMPARE(grid.CellText(5, 0), QString());
    QCOMPARE(grid.CellText(0, -1), QString());
    QCOMPARE(column(grid, 0), QStringList({ "C" }));

    // Clear drops the rows but keeps the columns and their captions, and numbering of new rows
    // starts at 0 again.
    grid.Clear();
    QCOMPARE(grid.ItemCount(), 0);
    QCOMPARE(grid.ColCount(), 3);
    QCOMPARE(grid.ColCaption(2), QStringLiteral("C"));
    QCOMPARE(grid.AddItem(), 0);
}

void tst_Grid::removalsMatchReference_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("redraw");
    // Six patterns with drawing on and off make twelve runs. With drawing off the model may gather
    // its changes, so the same steps are checked on both paths.
    for (const bool redraw : { false, true }) {
        const char *suffix = redraw ? " (redraw on)" : " (redraw off)";
        for (const char *pattern : { "last to first, all", "last to first, every third", "first to last, every other",
                 "random", "alternating ends", "removals and appends" })
            QTest::addRow("%s%s", pattern, suffix) << QString::fromLatin1(pattern) << redraw;
    }
}

// The rows must read exactly like a plain list put through the same removals, after every step.
void tst_Grid::removalsMatchReference()
{
    QFETCH(QString, pattern);
    QFETCH(bool, redraw);
    LynxGrid grid;
    grid.AddColumn(QStringLiteral("Id"));
    grid.AddColumn(QStringLiteral("Copy"));
    QStringList reference;
    int next = 0;
    // The second cell repeats the id with a star, so a removal that moved the cells of one column
    // but not the other would be noticed.
    const auto append = [&] {
        const QString id = QString::number(next++);
        const int r = grid.AddItem();
        grid.setCellText(r, 0, id);
        grid.setCellText(r, 1, id + u'*');
        reference << id;
    };
    // The 60 starting rows are added with drawing on in both variants; the setting under test
    // covers the steps that follow.
    for (int i = 0; i < 60; ++i)
        append();
    grid.setRedraw(redraw);

    // A fixed seed makes the random patterns the same on every run, so a failing step can be
    // repeated.
    QRandomGenerator random(20261218);
    bool fromEnd = true;
    int step = 0;
    // Removes a row from both and tells how they differ afterwards, "" when they read the same.
    const auto removeAt = [&](int row) -> QString {
        grid.RemoveItem(row);
        reference.removeAt(row);
        ++step;
        // The counts are compared first, because with differing lengths a comparison row by row
        // would report a misleading place.
        if (grid.ItemCount() != reference.size())
            return QStringLiteral("step %1: %2 rows, expected %3")
                .arg(step)
                .arg(grid.ItemCount())
                .arg(reference.size());
        for (int r = 0; r < reference.size(); ++r) {
            if (grid.CellText(r, 0) != reference[r] || grid.CellText(r, 1) != reference[r] + u'*')
                return QStringLiteral("step %1: row %2 reads %3, expected %4")
                    .arg(step)
                    .arg(r)
                    .arg(grid.CellText(r, 0), reference[r]);
        }
        return QString();
    };
// QVERIFY2 returns from the function it stands in. Inside removeAt that would leave just the
// lambda and the test would go on, so the lambda returns a description and the macro checks it in
// the test's own body. The do-while form makes it one statement, usable without braces under for,
// if and else.
#define REMOVE_AND_CHECK(row)                                                                                          \
    do {                                                                                                               \
        const QString difference = removeAt(row);                                                                      \
        QVERIFY2(difference.isEmpty(), qPrintable(difference));                                                        \
    } while (false)

    if (pattern == u"last to first, all") {
        // The start is taken from the size before the first removal, and going down means a
        // removal does not renumber the rows still to be visited.
        for (int r = int(reference.size()) - 1; r >= 0; --r)
            REMOVE_AND_CHECK(r);
    } else if (pattern == u"last to first, every third") {
        // Removes rows 57, 54 and so on down to 0, twenty in all. The remainder test holds for
        // original numbers because rows below the removed one keep theirs.
        for (int r = int(reference.size()) - 1; r >= 0; --r)
            if (r % 3 == 0)
                REMOVE_AND_CHECK(r);
    } else if (pattern == u"first to last, every other") {
        // After row r is removed its successor moves into r and the loop steps past it, so ids 0,
        // 2, 4 and so on go. The size is read anew each time, and the loop ends after 30 removals
        // with 30 rows left.
        for (int r = 0; r < reference.size(); ++r)
            REMOVE_AND_CHECK(r);
    } else if (pattern == u"random") {
        // bounded() gives a number from 0 up to but not including the size, so the row is valid as
        // long as the list is not empty, which the loop condition ensures.
        while (!reference.isEmpty())
            REMOVE_AND_CHECK(int(random.bounded(quint32(reference.size()))));
    } else if (pattern == u"alternating ends") {
        while (!reference.isEmpty()) {
            // Alternates between the last row and row 0, so removals that shift every remaining
            // row are mixed with ones that shift none.
            REMOVE_AND_CHECK(fromEnd ? int(reference.size()) - 1 : 0);
            fromEnd = !fromEnd;
        }
    } else if (pattern == u"removals and appends") {
        for (int i = 0; i < 120; ++i) {
            // Each group of four steps is three removals and one append, a net loss of two rows.
            // From 60 rows, 29 groups leave 2, so the last group finds the list empty at its third
            // removal; the check for emptiness skips that one before the final append.
            if (i % 4 == 3)
                append();
            else if (!reference.isEmpty())
                REMOVE_AND_CHECK(int(random.bounded(quint32(reference.size()))));
        }
        // Both sorts order text by character code, so they can be compared directly. The ids have
        // to be sorted as text here, where "10" comes before "9".
        grid.Sort(0, 1);
        reference.sort();
        QCOMPARE(column(grid, 0), reference);
    }
#undef REMOVE_AND_CHECK
    // Guards against a pattern name that matches none of the branches, which would otherwise pass
    // without having removed a row.
    QVERIFY(step > 0);
    // The checks so far read the grid itself. Resuming and reading the model shows that the view
    // is brought to the same rows, whether or not drawing was suspended.
    grid.setRedraw(true);
    QCOMPARE(shownColumn(grid, 0), reference);
}

void tst_Grid::foreColorRoles_data()
{
    QTest::addColumn<quint32>("code");
    QTest::addColumn<int>("paletteRole"); // -1: a fixed colour
    QTest::addColumn<QColor>("expected");
    // Plain codes hold red in the lowest byte, then green, then blue: 0xFF0000 is blue, 192 (0xC0)
    // is a dark red, and 0x00336699 has red 0x99, green 0x66 and blue 0x33. The byte order row has
    // three different values so that a swapped pair is noticed.
    QTest::newRow("blue") << 0xFF0000u << -1 << QColor(0, 0, 255);
    QTest::newRow("dark red") << 192u << -1 << QColor(192, 0, 0);
    QTest::newRow("black") << 0u << -1 << QColor(0, 0, 0);
    QTest::newRow("byte order") << 0x00336699u << -1 << QColor(0x99, 0x66, 0x33);
    // With the top bit set, the rest of the code selects a system colour, which must come from the
    // palette. The expected colour is left unset here because the test reads it from the grid's
    // own palette.
    QTest::newRow("window text") << 0x80000008u << int(QPalette::Text) << QColor();
    QTest::newRow("highlight") << 0x8000000Du << int(QPalette::Highlight) << QColor();
    QTest::newRow("highlight text") << 0x8000000Eu << int(QPalette::HighlightedText) << QColor();
    QTest::newRow("window") << 0x80000005u << int(QPalette::Base) << QColor();
}

void tst_Grid::foreColorRoles()
{
    QFETCH(quint32, code);
    QFETCH(int, paletteRole);
    QFETCH(QColor, expected);
    LynxGrid grid;
    addResultColumns(grid);
    addRows(grid, { "a|1|You", "b|2|Them" });
    // The cell is in the last row and column, so the neighbours above and to the left can show a
    // colour stored for a whole row or column by mistake.
    grid.setCellForeColor(1, 2, code);
    if (paletteRole >= 0)
        expected = grid.palette().color(QPalette::Active, QPalette::ColorRole(paletteRole));
    const QModelIndex index = grid.model()->index(1, 2);
    // Three views of one value: the accessor and ForeColorRole give back the code as it was set,
    // while ForegroundRole gives the colour to draw with.
    QCOMPARE(grid.CellForeColor(1, 2), code);
    QCOMPARE(index.data(LynxGridModel::ForeColorRole).value<quint32>(), code);
    QCOMPARE(index.data(Qt::ForegroundRole).value<QBrush>().color(), expected);
    // Neighbours keep the default.
    QCOMPARE(grid.CellForeColor(1, 1), LynxGrid::DefaultForeColor);
    QCOMPARE(grid.CellForeColor(0, 2), LynxGrid::DefaultForeColor);
}

void tst_Grid::systemColoursFollowPalette()
{
    LynxGrid grid;
    addResultColumns(grid);
    addRows(grid, { "a|1|You" });
    // Cell (0, 1) holds a system code for the highlight, and cell (0, 0) keeps the default code,
    // which follows the palette's text colour. The two must change independently with the palette.
    grid.setCellForeColor(0, 1, 0x8000000Du);
    QSignalSpy changed(grid.model(), &QAbstractItemModel::dataChanged);
    QPalette p = grid.palette();
    p.setColor(QPalette::Text, QColor(1, 2, 3));
    p.setColor(QPalette::Highlight, QColor(4, 5, 6));
    grid.setPalette(p);
    // The stored codes did not change, yet the colours they stand for did, so the view has to be
    // told or it would go on showing the old ones. At least one signal is asked for because the
    // number of them is not fixed.
    QVERIFY(changed.count() >= 1);
    QCOMPARE(grid.model()->index(0, 0).data(Qt::ForegroundRole).value<QBrush>().color(), QColor(1, 2, 3));
    QCOMPARE(grid.model()->index(0, 1).data(Qt::ForegroundRole).value<QBrush>().color(), QColor(4, 5, 6));
    // The area below the rows stays white whatever the system's window colour.
    p.setColor(QPalette::Base, QColor(10, 10, 10));
    grid.setPalette(p);
    // The same palette colour is treated in two ways: cells report the new Base as their
    // background, while the viewport, which fills the space without cells, keeps its own white.
    QCOMPARE(grid.viewport()->palette().color(QPalette::Base), QColor(255, 255, 255));
    QCOMPARE(grid.model()->index(0, 0).data(Qt::BackgroundRole).value<QBrush>().color(), QColor(10, 10, 10));
}

void tst_Grid::alignmentRoles_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("expected"); // Qt::Alignment
    // The position in these arrays is the number in the code: code = vertical * 4 + horizontal.
    // Right and bottom are both 2, so right bottom is 2 * 4 + 2 = 10.
    const int h[] = { Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignRight };
    const int v[] = { Qt::AlignTop, Qt::AlignVCenter, Qt::AlignBottom };
    const char *hn[] = { "left", "centre", "right" };
    const char *vn[] = { "top", "centre", "bottom" };
    for (int vi = 0; vi < 3; ++vi)
        for (int hi = 0; hi < 3; ++hi)
            QTest::addRow("%d %s %s", vi * 4 + hi, hn[hi], vn[vi]) << vi * 4 + hi << true << (h[hi] | v[vi]);
    // There are three horizontal positions but steps of four, so 3, 7 and 11 are gaps between
    // valid codes, 12 is past the end, and -1 and 99 are well outside. The expected alignment is
    // the one the test sets beforehand.
    for (int bad : { -1, 3, 7, 11, 12, 99 })
        QTest::addRow("%d ignored", bad) << bad << false << int(Qt::AlignRight | Qt::AlignBottom);
}

void tst_Grid::alignmentRoles()
{
    QFETCH(int, code);
    QFETCH(bool, accepted);
    QFETCH(int, expected);
    // Code elsewhere passes these alignments as plain numbers, as modelTesterThroughEdits does
    // with 4, so the values of the enumerators are fixed here.
    QCOMPARE(int(LynxGrid::AlignLeftCenter), 4);
    QCOMPARE(int(LynxGrid::AlignCenterCenter), 5);
    LynxGrid grid;
    addResultColumns(grid);
    addRows(grid, { "a|1|You" });
    // Puts the cell in a state that differs from its column's centre alignment. An ignored code
    // must leave this state, so falling back to the column's default would be caught.
    grid.setCellAlignment(0, 0, LynxGrid::AlignRightBottom);
    grid.setCellAlignment(0, 0, code);
    const QModelIndex index = grid.model()->index(0, 0);
    QCOMPARE(grid.CellAlignment(0, 0), accepted ? code : int(LynxGrid::AlignRightBottom));
    QCOMPARE(index.data(LynxGridModel::AlignmentCodeRole).toInt(), grid.CellAlignment(0, 0));
    QCOMPARE(index.data(Qt::TextAlignmentRole).toInt(), expected);
    // The neighbour still has its column's alignment; AlignCenter is the horizontal and vertical
    // centre combined.
    QCOMPARE(grid.model()->index(0, 1).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
}

void tst_Grid::textAndUnderlineRoles()
{
    LynxGrid grid;
    addResultColumns(grid);
    addRows(grid, { "http://a.example/|7|You" });
    grid.setCellFontUnderline(0, 0, true);
    const QAbstractItemModel *model = grid.model();
    QCOMPARE(model->index(0, 0).data().toString(), QStringLiteral("http://a.example/"));
    QCOMPARE(model->index(0, 1).data().toString(), QStringLiteral("7"));
    QCOMPARE(grid.CellFontUnderline(0, 0), true);
    QCOMPARE(model->index(0, 0).data(LynxGridModel::UnderlineRole).toBool(), true);
    QCOMPARE(model->index(0, 0).data(Qt::FontRole).value<QFont>().underline(), true);
    QCOMPARE(model->index(0, 1).data(Qt::FontRole).value<QFont>().underline(), false);
    QCOMPARE(model->index(0, 1).data(LynxGridModel::UnderlineRole).toBool(), false);
    // The underline alone is set, so the grid's own font still decides family and size.
    const QFont shown = model->index(0, 0).data(Qt::FontRole).value<QFont>().resolve(grid.font());
    // resolve() fills in what the role's font leaves open from the grid's font, which is how the
    // view combines them too. Had the role set a family or size, a later font change of the grid
    // would not reach underlined cells.
    QCOMPARE(shown.family(), grid.font().family());
    QCOMPARE(shown.pointSizeF(), grid.font().pointSizeF());
    QVERIFY(shown.underline());
    grid.setCellFontUnderline(0, 0, false);
    QCOMPARE(model->index(0, 0).data(Qt::FontRole).value<QFont>().underline(), false);
    // The flag must be missing, so that the view offers no editor for the cell.
    QCOMPARE(model->index(0, 0).flags() & Qt::ItemIsEditable, Qt::ItemFlags());
}

void tst_Grid::sort_data()
{
    QTest::addColumn<int>("dataType");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<int>("sortType");
    // Data type 0 compares as text and 1 as numbers; sort type 1 is ascending and 0 descending.
    // The order lists original row numbers, so rows with equal keys can still be told apart.
    QTest::addColumn<QList<int>>("order"); // original row numbers, top to bottom

    QTest::newRow("text ascending, equal keys keep order")
        << 0 << QStringList { "b", "a", "b", "a" } << 1 << QList<int> { 1, 3, 0, 2 };
    // Descending is not the ascending result read backwards. That would give 2, 0, 3, 1; rows with
    // equal keys have to stay in their earlier order, hence 0, 2, 1, 3.
    QTest::newRow("text descending, equal keys keep order")
        << 0 << QStringList { "b", "a", "b", "a" } << 0 << QList<int> { 0, 2, 1, 3 };
    QTest::newRow("groups descending: You above Them")
        << 0 << QStringList { "Them", "You", "Them", "You", "You" } << 0 << QList<int> { 1, 3, 4, 0, 2 };
    // By character code the order is A (65), B (66), _ (95), a (97), b (98). A comparison that
    // ignored case or followed the locale would place them differently.
    QTest::newRow("text by character code, case-sensitive")
        << 0 << QStringList { "b", "B", "a", "A", "_" } << 1 << QList<int> { 3, 1, 4, 2, 0 };
    QTest::newRow("text puts 10 before 9")
        << 0 << QStringList { "9", "10", "100", "2" } << 1 << QList<int> { 1, 2, 3, 0 };
    QTest::newRow("numeric puts 10 after 9")
        << 1 << QStringList { "9", "10", "100", "2" } << 1 << QList<int> { 3, 0, 1, 2 };
    // "5" and "5.0" are different texts with the same value, so they count as equal and rows 0, 2
    // and 4 keep their order between 10 and 0.
    QTest::newRow("numeric descending, equal values keep order")
        << 1 << QStringList { "5", "10", "5.0", "0", "5" } << 0 << QList<int> { 1, 0, 2, 4, 3 };
    // The values are 1.5, -2, 10 and 7: the exponent form is read as a number and the spaces
    // around 7 do not stop it from being one.
    QTest::newRow("numeric signs, fractions, exponents, spaces")
        << 1 << QStringList { "1.5", "-2", "1e1", " 7 " } << 1 << QList<int> { 1, 0, 3, 2 };
    // "x", the empty text and "N/A" tie with the real "0", so rows 1, 3, 4 and 5 stay in that
    // order between -1 and 3.
    QTest::newRow("numeric: no number counts as 0")
        << 1 << QStringList { "3", "x", "-1", "", "0", "N/A" } << 1 << QList<int> { 2, 1, 3, 4, 5, 0 };
    QTest::newRow("single row") << 1 << QStringList { "4" } << 0 << QList<int> { 0 };
}

void tst_Grid::sort()
{
    QFETCH(int, dataType);
    QFETCH(QStringList, keys);
    QFETCH(int, sortType);
    QFETCH(QList<int>, order);
    // The Id column holds the original row number as text, so the wanted order can be compared
    // with that column as it stands.
    QStringList expected;
    for (int i : order)
        expected << QString::number(i);

    // With drawing on the view follows at once; with it off the grid must report the sorted rows
    // before the view knows of them, which is why the grid's column is checked before drawing
    // resumes and the model's after.
    for (const bool redraw : { true, false }) {
        LynxGrid grid;
        grid.AddColumn(QStringLiteral("Id"));
        grid.AddColumn(QStringLiteral("Key"), 1000, LynxGrid::AlignCenterCenter, dataType);
        for (int i = 0; i < keys.size(); ++i)
            addRows(grid, { QString::number(i) + u'|' + keys[i] });
        grid.setRedraw(redraw);
        grid.Sort(1, sortType);
        QCOMPARE(column(grid, 0), expected);
        QCOMPARE(grid.SortColumn(), 1);
        QCOMPARE(grid.SortType(), sortType);
        grid.setRedraw(true);
        QCOMPARE(shownColumn(grid, 0), expected);
        QCOMPARE(grid.horizontalHeader()->sortIndicatorSection(), 1);
        QCOMPARE(grid.horizontalHeader()->sortIndicatorOrder(), sortType ? Qt::AscendingOrder : Qt::DescendingOrder);
    }
}

void tst_Grid::sortKeepsOrderOfManyEqualKeys_data()
{
    QTest::addColumn<int>("dataType");
    QTest::addColumn<int>("sortType");
    QTest::newRow("text ascending") << 0 << 1;
    QTest::newRow("text descending") << 0 << 0;
    QTest::newRow("numeric ascending") << 1 << 1;
    QTest::newRow("numeric descending") << 1 << 0;
}

// Enough rows that a sort which is not stable would show it: each key's rows must come out in
// their original order, the keys in turn.
void tst_Grid::sortKeepsOrderOfManyEqualKeys()
{
    QFETCH(int, dataType);
    QFETCH(int, sortType);
    // A small list would not do, because common implementations of an unstable sort use insertion
    // sort for short ranges and so keep equal keys in order by chance.
    const int rows = 300;
    // The keys run from 0 to 4 and stay single digits, so text and numeric order agree and one
    // expected list serves both types. The i / 11 term shifts the pattern by one every eleven
    // rows: key(1) is 7 % 5 = 2 and key(11) is 78 % 5 = 3.
    const auto key = [](int i) { return (i * 7 + i / 11) % 5; };
    LynxGrid grid;
    grid.AddColumn(QStringLiteral("Id"));
    grid.AddColumn(QStringLiteral("Key"), 1000, LynxGrid::AlignCenterCenter, dataType);
    for (int i = 0; i < rows; ++i)
        addRows(grid, { QString::number(i) + u'|' + QString::number(key(i)) });
    QStringList expected;
    // The keys are walked in the direction of the sort, 4 down to 0 when descending, but the rows
    // within a key are taken upwards in both cases. That is the stable order written out directly.
    for (int step = 0; step < 5; ++step) {
        const int k = sortType ? step : 4 - step;
        for (int i = 0; i < rows; ++i)
            if (key(i) == k)
                expected << QString::number(i);
    }
    grid.Sort(1, sortType);
    QCOMPARE(column(grid, 0), expected);
}

void tst_Grid::sortMovesWholeRows()
{
    LynxGrid grid;
    addResultColumns(grid);
    addRows(grid, { "a|3|You", "b|10|Them", "c|0|You" });
    // Marks the rows apart by format: the colours are 1, 2 and 3 for a, b and c, the underline is
    // on b, and alignment code 10 is on c.
    for (int r = 0; r < 3; ++r) {
        grid.setCellForeColor(r, 0, quint32(r + 1));
        grid.setCellFontUnderline(r, 2, r == 1);
        grid.setCellAlignment(r, 1, r == 2 ? 10 : 5);
    }
    // Ranks 10, 3, 0 put the rows in the order b, a, c. The formats have to travel along, so
    // colour 2 and the underline are then in row 0, and colour 3 and alignment 10 in row 2.
    grid.Sort(1, 0);
    QCOMPARE(column(grid, 0), QStringList({ "b", "a", "c" }));
    QCOMPARE(column(grid, 2), QStringList({ "Them", "You", "You" }));
    QCOMPARE(grid.CellForeColor(0, 0), 2u);
    QCOMPARE(grid.CellForeColor(2, 0), 3u);
    QCOMPARE(grid.CellFontUnderline(0, 2), true);
    QCOMPARE(grid.CellFontUnderline(1, 2), false);
    QCOMPARE(grid.CellAlignment(2, 1), 10);
    QCOMPARE(grid.CellAlignment(0, 1), 5);
    // A sort by a column that does not exist changes nothing.
    grid.Sort(3, 1);
    grid.Sort(-1, 1);
    QCOMPARE(column(grid, 0), QStringList({ "b", "a", "c" }));
    // The sort state is kept as well as the rows: the refused calls must not replace the column
    // and direction that the header shows.
    QCOMPARE(grid.SortColumn(), 1);
    QCOMPARE(grid.SortType(), 0);
}

void tst_Grid::sortKeepsSelectionOnItsRow()
{
    LynxGrid grid;
    addResultColumns(grid);
    addRows(grid, { "a|3|You", "b|10|Them", "c|0|You" });
    // selectRow also makes the row current, so the selection and the current index are both
    // followed through the sort.
    grid.selectRow(0);
    grid.Sort(1, 0);
    // The row "a" moves from 0 to 1. Qt holds the selection in persistent indexes, which the model
    // must move with its rows; if it did not, row 0 would stay selected and the user would find
    // "b" chosen.
    const QModelIndexList selected = grid.selectionModel()->selectedRows();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected.first().data().toString(), QStringLiteral("a"));
    QCOMPARE(grid.currentIndex().row(), 1);
}

void tst_Grid::headerClickToggles()
{
    LynxGrid grid;
    addResultColumns(grid);
    addRows(grid, { "b|3|You", "a|10|Them", "c|0|You" });
    // Wide enough for the three columns at usual screen resolutions, so the click positions in the
    // header are inside what is visible.
    grid.resize(700, 300);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    // The clicks go to the header's viewport, since that is the child widget which receives mouse
    // events for a scroll area such as a header view.
    QWidget *header = grid.horizontalHeader()->viewport();

    QTest::mouseClick(header, Qt::LeftButton, {}, headerCentre(grid, 1));
    QCOMPARE(grid.SortColumn(), 1);
    QCOMPARE(grid.SortType(), 1);
    // The rank column is numeric; a text sort would give 0, 10, 3.
    QCOMPARE(column(grid, 1), QStringList({ "0", "3", "10" }));
    QCOMPARE(grid.horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);

    QTest::mouseClick(header, Qt::LeftButton, {}, headerCentre(grid, 1));
    QCOMPARE(grid.SortType(), 0);
    QCOMPARE(column(grid, 1), QStringList({ "10", "3", "0" }));
    QCOMPARE(grid.horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);

    QTest::mouseClick(header, Qt::LeftButton, {}, headerCentre(grid, 1));
    QCOMPARE(grid.SortType(), 1);
    QCOMPARE(column(grid, 1), QStringList({ "0", "3", "10" }));

    // Another column starts ascending.
    QTest::mouseClick(header, Qt::LeftButton, {}, headerCentre(grid, 0));
    QCOMPARE(grid.SortColumn(), 0);
    QCOMPARE(grid.SortType(), 1);
    QCOMPARE(column(grid, 0), QStringList({ "a", "b", "c" }));
    QCOMPARE(grid.horizontalHeader()->sortIndicatorSection(), 0);

    // Only the left button sorts.
    QTest::mouseClick(header, Qt::RightButton, {}, headerCentre(grid, 0));
    // The middle click is on a different column from the sorted one, so a sort by it would change
    // SortColumn, while the right click on the sorted column would turn the direction round.
    QTest::mouseClick(header, Qt::MiddleButton, {}, headerCentre(grid, 2));
    QCOMPARE(grid.SortColumn(), 0);
    QCOMPARE(grid.SortType(), 1);
    QCOMPARE(column(grid, 0), QStringList({ "a", "b", "c" }));
}

// Where the pointer is put in mouseCell. Cell, header, the two blank areas and a grid without rows
// each need their own calculation of the point.
enum class Where
{
    Cell,
    Header,
    BelowLastRow,
    RightOfLastColumn,
    EmptyGrid
};
// Lets QtTest keep the enum in a table column and hand it back through QFETCH.
Q_DECLARE_METATYPE(Where)

void tst_Grid::mouseCell_data()
{
    // A row or col of -1 in the input means that the place has none. The expected values are
    // separate columns of the table, because row and column are found independently of each other.
    QTest::addColumn<Where>("where");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("col");
    QTest::addColumn<int>("expectedRow");
    QTest::addColumn<int>("expectedCol");
    QTest::newRow("first cell") << Where::Cell << 0 << 0 << 0 << 0;
    QTest::newRow("last row, last column") << Where::Cell << 2 << 2 << 2 << 2;
    QTest::newRow("middle") << Where::Cell << 1 << 1 << 1 << 1;
    QTest::newRow("header, first column") << Where::Header << -1 << 0 << -1 << 0;
    QTest::newRow("header, last column") << Where::Header << -1 << 2 << -1 << 2;
    // Below the rows the column is still known, and to the right of the columns the row is still
    // known; just the missing half is reported as -1.
    QTest::newRow("below the last row") << Where::BelowLastRow << -1 << 1 << -1 << 1;
    QTest::newRow("right of the last column") << Where::RightOfLastColumn << 1 << -1 << 1 << -1;
    QTest::newRow("no rows") << Where::EmptyGrid << -1 << 0 << -1 << 0;
}

// Real pointer moves over a shown grid; MouseMove reports the cell already updated.
void tst_Grid::mouseCell()
{
    QFETCH(Where, where);
    QFETCH(int, row);
    QFETCH(int, col);
    QFETCH(int, expectedRow);
    QFETCH(int, expectedCol);

    // The grid sits inside a larger window so that the pointer can start outside it.
    QWidget window;
    window.resize(800, 300);
    LynxGrid grid(&window);
    grid.setLeft(120);
    grid.setTop(150);
    grid.setWidth(9255);
    grid.setHeight(3525);
    addResultColumns(grid);
    // Narrows the first column to leave clearly blank space to the right of the last one, which
    // the RightOfLastColumn case needs.
    grid.setColWidth(0, 3000);
    if (where != Where::EmptyGrid)
        addRows(grid, { "a|1|You", "b|2|You", "c|3|Them" });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QList<MouseRecord> moves;
    connect(&grid, &LynxGrid::MouseMove, &grid, [&](int b, int s, float x, float y) {
        // The cell is read inside the handler, at the moment a user of the event would read it.
        moves.append({ b, s, x, y, grid.MouseRow(), grid.MouseCol() });
    });

    QWidget *target = grid.viewport();
    QPoint pos;
    const QHeaderView *header = grid.horizontalHeader();
    switch (where) {
    case Where::Cell:
        pos = cellCentre(grid, row, col);
        break;
    case Where::Header:
        target = header->viewport();
        pos = headerCentre(grid, col);
        break;
    case Where::BelowLastRow:
        // Five pixels under the bottom edge of the third row. The check after it makes sure the
        // point is still inside the viewport, as otherwise the move would land on another widget
        // and the result would mean nothing.
        pos = { headerCentre(grid, col).x(), grid.rowViewportPosition(2) + grid.rowHeight(2) + 5 };
        QVERIFY(pos.y() < grid.viewport()->height());
        break;
    case Where::RightOfLastColumn:
        pos = { header->sectionViewportPosition(2) + header->sectionSize(2) + 10, cellCentre(grid, row, 0).y() };
        QVERIFY(pos.x() < grid.viewport()->width());
        break;
    case Where::EmptyGrid:
        // With no rows there is no cell rectangle to use, so the x comes from the header and the y
        // is just inside the top of the viewport.
        pos = { headerCentre(grid, col).x(), 3 };
        break;
    }
    // Start from another cell state, so that a stale value cannot pass.
    QTest::mouseMove(&window, QPoint(2, 2));
    QTest::mouseMove(target, pos);
    // Pointer moves pass through the window system and may arrive later, so the test waits for the
    // first one instead of reading at once.
    QTRY_VERIFY(!moves.isEmpty());
    QCOMPARE(grid.MouseRow(), expectedRow);
    QCOMPARE(grid.MouseCol(), expectedCol);
    const MouseRecord last = moves.last();
    QCOMPARE(last.mouseRow, expectedRow);
    QCOMPARE(last.mouseCol, expectedCol);
    QCOMPARE(last.button, 0);
    // The event's position is relative to the grid as a whole and in twips, whichever child
    // received the move. The pixel is therefore mapped from the viewport or header first and
    // scaled afterwards; at 96 dpi a pixel is 15 twips.
    const QPoint inGrid = target->mapTo(&grid, pos);
    QCOMPARE(last.x, float(inGrid.x()) * Twips::perPixelX());
    QCOMPARE(last.y, float(inGrid.y()) * Twips::perPixelY());
}

void tst_Grid::mouseMoveOverHeaderAndLeave()
{
    QWidget window;
    window.resize(800, 300);
    LynxGrid grid(&window);
    // The grid covers x 10 to 609 and y 10 to 259 of the window, so the point (700, 280) used at
    // the end is outside it in both directions.
    grid.setGeometry(10, 10, 600, 250);
    addResultColumns(grid);
    addRows(grid, { "a|1|You", "b|2|You" });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // Begins in a cell whose row and column both differ from those of the next target, so that a
    // leftover of either would be seen.
    QTest::mouseMove(grid.viewport(), cellCentre(grid, 1, 2));
    QTRY_COMPARE(grid.MouseRow(), 1);
    QCOMPARE(grid.MouseCol(), 2);
    // From a cell straight up into the header: the row goes, the column is the header's.
    QTest::mouseMove(grid.horizontalHeader()->viewport(), headerCentre(grid, 1));
    QTRY_COMPARE(grid.MouseRow(), -1);
    QCOMPARE(grid.MouseCol(), 1);
    QTest::mouseMove(grid.viewport(), cellCentre(grid, 0, 0));
    QTRY_COMPARE(grid.MouseRow(), 0);
    QCOMPARE(grid.MouseCol(), 0);
    // Leaving the grid: the pointer is over no cell.
    QTest::mouseMove(&window, QPoint(700, 280));
    QTRY_COMPARE(grid.MouseRow(), -1);
    QCOMPARE(grid.MouseCol(), -1);
}

void tst_Grid::mouseUpAfterHeaderSort()
{
    LynxGrid grid;
    addResultColumns(grid);
    addRows(grid, { "b|3|You", "a|10|Them", "c|0|You" });
    grid.resize(700, 300);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));

    QSignalSpy ups(&grid, &LynxGrid::MouseUp);
    QStringList seen;
    // The handler writes down the grid's state as it is when the event is raised. Checked after
    // the click, a sort that ran later than the event would look the same.
    connect(&grid, &LynxGrid::MouseUp, &grid, [&](int button, int, float, float) {
        seen << QStringLiteral("%1 row %2 col %3 sorted by %4/%5 first %6")
                    .arg(button)
                    .arg(grid.MouseRow())
                    .arg(grid.MouseCol())
                    .arg(grid.SortColumn())
                    .arg(grid.SortType())
                    .arg(grid.CellText(0, 1));
    });
    QTest::mouseClick(grid.horizontalHeader()->viewport(), Qt::LeftButton, {}, headerCentre(grid, 1));
    QTest::mouseClick(grid.horizontalHeader()->viewport(), Qt::LeftButton, {}, headerCentre(grid, 1));
    // One event for each click: the sort that a header click causes must neither swallow the
    // release nor report it twice.
    QCOMPARE(ups.count(), 2);
    // The first click sorts ascending, putting rank 0 on top, and the second descending, putting
    // 10 there. Both texts show the new order already in place, and row -1 because the pointer is
    // on the header.
    QCOMPARE(seen, QStringList({ "1 row -1 col 1 sorted by 1/1 first 0", "1 row -1 col 1 sorted by 1/0 first 10" }));
}

void tst_Grid::mouseUpButtons_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<int>("buttonCode");
    QTest::addColumn<int>("shiftCode");
    // Button codes are 1, 2 and 4 for left, right and middle. The modifiers make up a second set
    // of bits: Shift with Ctrl gives 3 and Alt gives 4.
    QTest::newRow("left") << Qt::LeftButton << Qt::KeyboardModifiers() << 1 << 0;
    QTest::newRow("right") << Qt::RightButton << Qt::KeyboardModifiers() << 2 << 0;
    QTest::newRow("middle") << Qt::MiddleButton << Qt::KeyboardModifiers() << 4 << 0;
    QTest::newRow("left with Shift and Ctrl")
        << Qt::LeftButton << Qt::KeyboardModifiers(Qt::ShiftModifier | Qt::ControlModifier) << 1 << 3;
    QTest::newRow("right with Alt") << Qt::RightButton << Qt::KeyboardModifiers(Qt::AltModifier) << 2 << 4;
}

// A release over a cell: the cell and the row's selection are in place when MouseUp is raised.
void tst_Grid::mouseUpButtons()
{
    QFETCH(Qt::MouseButton, button);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(int, buttonCode);
    QFETCH(int, shiftCode);
    LynxGrid grid;
    addResultColumns(grid);
    addRows(grid, { "a|1|You", "b|2|You", "c|3|Them" });
    grid.resize(700, 300);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));

    QList<MouseRecord> ups;
    QList<int> selectedAtUp;
    connect(&grid, &LynxGrid::MouseUp, &grid, [&](int b, int s, float x, float y) {
        ups.append({ b, s, x, y, grid.MouseRow(), grid.MouseCol() });
        const QModelIndexList rows = grid.selectionModel()->selectedRows();
        // -1 records that there was not exactly one selected row, so an empty selection cannot be
        // mistaken for row 0.
        selectedAtUp << (rows.size() == 1 ? rows.first().row() : -1);
    });
    const QPoint pos = cellCentre(grid, 2, 0);
    QTest::mouseClick(grid.viewport(), button, modifiers, pos);
    QCOMPARE(ups.size(), 1);
    QCOMPARE(ups[0].button, buttonCode);
    QCOMPARE(ups[0].shift, shiftCode);
    QCOMPARE(ups[0].mouseRow, 2);
    QCOMPARE(ups[0].mouseCol, 0);
    const QPoint inGrid = grid.viewport()->mapTo(&grid, pos);
    QCOMPARE(ups[0].x, float(inGrid.x()) * Twips::perPixelX());
    QCOMPARE(ups[0].y, float(inGrid.y()) * Twips::perPixelY());
    // The selection is compared just for a plain or Shift left click. Ctrl changes what a click
    // does to a selection, and for the other buttons the test makes no demand.
    if (button == Qt::LeftButton && !(modifiers & Qt::ControlModifier))
        QCOMPARE(selectedAtUp, QList<int>({ 2 }));

    // One row at a time, selected across every column.
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, cellCentre(grid, 0, 2));
    QCOMPARE(selectedAtUp.last(), 0);
    // One selected row over three columns gives three selected indexes.
    QCOMPARE(grid.selectionModel()->selectedIndexes().size(), 3);
}

void tst_Grid::redrawSuspendsPainting()
{
    LynxGrid grid;
    addResultColumns(grid);
    addRows(grid, { "a|1|You", "b|2|Them" });
    grid.resize(700, 300);
    grid.show();
    // setItemDelegate does not take ownership, so the delegate gets the grid as its parent and is
    // destroyed with it.
    auto *delegate = new CountingDelegate(&grid);
    grid.setItemDelegate(delegate);
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    EventCounter paints(grid.viewport(), QEvent::Paint);
    // Lets the first paints of a new window happen before counting starts.
    settle();
    paints.count = 0;

    const QAbstractItemModel *model = grid.model();
    // One spy for each kind of signal by which the model could tell the view of a change, so a
    // batch that leaked through by another route would be noticed.
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    QSignalSpy layout(model, &QAbstractItemModel::layoutChanged);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);

    grid.setRedraw(false);
    QVERIFY(!grid.Redraw());
    delegate->cells = 0;
    // Half of the 500 rows are "You" and half "Them". With the two rows from the start, 251 of
    // each group exist before the removals below.
    for (int i = 0; i < 500; ++i) {
        const int r = grid.AddItem();
        grid.setCellText(r, 0, QStringLiteral("http://e%1.example/").arg(i));
        grid.setCellText(r, 1, QString::number(i % 11));
        grid.setCellText(r, 2, i % 2 ? QStringLiteral("You") : QStringLiteral("Them"));
        grid.setCellForeColor(r, 0, 0xFF0000);
        grid.setCellFontUnderline(r, 0, true);
    }
    grid.Sort(2, 0);
    // Goes from the last row up so that a removal does not shift rows still to be looked at; going
    // down the list would step over the row after each removed one.
    for (int r = grid.ItemCount() - 1; r >= 0; --r)
        if (grid.CellText(r, 2) == u"Them")
            grid.RemoveItem(r);
    // An explicit Refresh and an update of the viewport are the two requests most likely to cause
    // drawing, and neither may draw a cell while the grid is suspended.
    grid.Refresh();
    grid.viewport()->update();
    settle();
    // The viewport may be repainted (from the picture taken at the start), but no cell is drawn.
    QCOMPARE(delegate->cells, 0);
    // The reset spy is not part of this sum. It is compared after drawing resumes, where a total
    // of one also covers this stretch.
    QCOMPARE(inserted.count() + removed.count() + changed.count() + layout.count(), 0);
    QCOMPARE(grid.ItemCount(), 251);

    paints.count = 0;
    grid.setRedraw(true);
    grid.Refresh();
    QTRY_VERIFY(paints.count > 0);
    QVERIFY(delegate->cells > 0);
    settle();
    // Resuming and the Refresh right after it must merge into one paint. The count is taken after
    // settle(), so a second paint arriving late would be included.
    QCOMPARE(paints.count, 1);
    // The whole batch of insertions, a sort and removals reaches the view as one reset instead of
    // hundreds of single signals.
    QCOMPARE(reset.count(), 1);
    QCOMPARE(grid.verticalHeader()->count(), 251);
    QCOMPARE(shownColumn(grid, 2), QStringList(251, QStringLiteral("You")));
    // The scroll range covers every row now.
    QVERIFY(grid.verticalScrollBar()->maximum() > 0);

    // Without Redraw False, Refresh repaints.
    paints.count = 0;
    grid.Refresh();
    QTRY_VERIFY(paints.count > 0);
}

// Uncovered or newly grown areas of a suspended grid show what it showed when drawing stopped and
// plain background beyond, never a hole; the rows changed meanwhile appear once drawing resumes.
void tst_Grid::suspendedGridKeepsItsPicture()
{
    QWidget window;
    window.resize(900, 600);
    LynxGrid grid(&window);
    addResultColumns(grid);
    // More rows than fit in 300 pixels, so the picture is filled with text and a wrong or missing
    // repaint anywhere in it would be seen.
    for (int i = 0; i < 30; ++i)
        addRows(grid, { QStringLiteral("http://before%1.test/|%2|You").arg(i).arg(i % 11) });
    grid.setGeometry(0, 0, 600, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    settle();
    // Taken before drawing stops; these two pictures are what the suspended grid has to go on
    // showing.
    const QImage view = picture(grid.viewport());
    const QImage header = picture(grid.horizontalHeader()->viewport());

    grid.setRedraw(false);
    // Replaces the content completely, so that a single new row drawn too early would differ from
    // the picture taken before.
    grid.Clear();
    for (int i = 0; i < 40; ++i)
        addRows(grid, { QStringLiteral("http://after%1.test/|%2|Them").arg(i).arg(i % 11) });
    grid.Sort(1, 0);
    // Grow the grid while suspended, as a window resized during a search does.
    grid.setGeometry(0, 0, 800, 500);
    settle();
    const QImage grownView = picture(grid.viewport());
    const QImage grownHeader = picture(grid.horizontalHeader()->viewport());
    // Needed for the checks that follow: without growth the strips cut out below would be empty,
    // and plain() accepts an empty image.
    QVERIFY(grownView.width() > view.width() && grownView.height() > view.height());
    QCOMPARE(grownView.copy(QRect(QPoint(0, 0), view.size())), view);
    const QColor background = grid.viewport()->palette().color(QPalette::Base);
    // The new area is shaped like an L. The first strip is everything to the right at full height,
    // the second everything below at full width; together with the old picture they cover the
    // whole viewport.
    QVERIFY(plain(grownView.copy(view.width(), 0, grownView.width() - view.width(), grownView.height()), background));
    QVERIFY(plain(grownView.copy(0, view.height(), grownView.width(), grownView.height() - view.height()), background));
    QCOMPARE(grownHeader.copy(QRect(QPoint(0, 0), header.size())), header);

    // Shrinking and growing again shows the same picture.
    grid.setGeometry(0, 0, 300, 150);
    settle();
    grid.setGeometry(0, 0, 800, 500);
    settle();
    // The smaller size cuts part of the picture off, so this shows that the grid kept the original
    // and did not take a new one from what was left on screen.
    QCOMPARE(picture(grid.viewport()), grownView);

    grid.setRedraw(true);
    settle();
    const QImage resumed = picture(grid.viewport());
    QCOMPARE(resumed.size(), grownView.size());
    // Together with the comparison against a second grid below, this shows that the old picture
    // has really gone after resuming.
    QVERIFY(resumed != grownView);
    // What is drawn now is the new rows, as a grid that never stopped drawing them shows them.
    LynxGrid fresh(&window);
    // The same columns, rows, sort and size, but without a suspension, so a difference in the
    // pictures can only come from the way the first grid caught up.
    addResultColumns(fresh);
    for (int i = 0; i < 40; ++i)
        addRows(fresh, { QStringLiteral("http://after%1.test/|%2|Them").arg(i).arg(i % 11) });
    fresh.Sort(1, 0);
    fresh.setGeometry(0, 0, 800, 500);
    fresh.show();
    settle();
    QCOMPARE(resumed, picture(fresh.viewport()));
}

// The header's arrow shows the order the rows are in: it goes when rows are cleared, appended or
// their sort key is edited, and stays for removals and edits of other columns.
void tst_Grid::sortIndicatorFollowsTheRows_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("kept");
    QTest::newRow("Clear") << "clear" << false;
    QTest::newRow("AddItem") << "add" << false;
    QTest::newRow("sort column's text") << "key" << false;
    QTest::newRow("another column's text") << "other" << true;
    QTest::newRow("RemoveItem") << "remove" << true;
    QTest::newRow("colour") << "colour" << true;
}

void tst_Grid::sortIndicatorFollowsTheRows()
{
    QFETCH(QString, change);
    QFETCH(bool, kept);
    LynxGrid grid;
    addResultColumns(grid);
    addRows(grid, { "b|3|You", "a|10|Them", "c|0|You" });
    // Ascending by rank the rows are c 0, b 3, a 10. The "key" case then changes the 10 to 11,
    // which would still be in order, and the arrow goes all the same: an edit of the key is
    // enough, whatever its value.
    grid.Sort(1, 1);
    QCOMPARE(grid.horizontalHeader()->sortIndicatorSection(), 1);
    if (change == u"clear")
        grid.Clear();
    else if (change == u"add")
        grid.AddItem();
    else if (change == u"key")
        grid.setCellText(2, 1, QStringLiteral("11"));
    else if (change == u"other")
        grid.setCellText(2, 0, QStringLiteral("z"));
    else if (change == u"remove")
        grid.RemoveItem(0);
    else
        grid.setCellForeColor(0, 1, 192);
    // Section -1 is how a header view shows no arrow. The grid's SortColumn has to agree with it,
    // since the next click is judged by that state.
    QCOMPARE(grid.horizontalHeader()->sortIndicatorSection(), kept ? 1 : -1);
    QCOMPARE(grid.SortColumn(), kept ? 1 : -1);

    // A header click then sorts that column ascending afresh, or reverses the order still shown.
    grid.resize(700, 300);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    QTest::mouseClick(grid.horizontalHeader()->viewport(), Qt::LeftButton, {}, headerCentre(grid, 1));
    QCOMPARE(grid.SortColumn(), 1);
    // A kept ascending order is turned to descending by the click. Without one the click counts as
    // the first on this column and starts ascending.
    QCOMPARE(grid.horizontalHeader()->sortIndicatorOrder(), kept ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void tst_Grid::redrawCellOnlyChangesKeepSelection()
{
    LynxGrid grid;
    addResultColumns(grid);
    addRows(grid, { "a|1|You", "b|2|Them", "c|3|You", "d|4|You" });
    // The selection is the thing at stake: a model reset clears it, so a batch without added,
    // removed or moved rows must not end in one.
    grid.selectRow(2);
    QSignalSpy changed(grid.model(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(grid.model(), &QAbstractItemModel::modelReset);
    grid.setRedraw(false);
    grid.setCellText(1, 0, QStringLiteral("B"));
    grid.setCellForeColor(3, 2, 192);
    grid.setCellFontUnderline(1, 1, true);
    QCOMPARE(changed.count(), 0);
    grid.setRedraw(true);
    QCOMPARE(reset.count(), 0);
    // The cells changed are (1, 0), (3, 2) and (1, 1). One signal covers them if its rectangle
    // spans rows 1 to 3 and columns 0 to 2; a larger one is accepted too.
    QCOMPARE(changed.count(), 1);
    const QModelIndex topLeft = changed.first().at(0).value<QModelIndex>();
    const QModelIndex bottomRight = changed.first().at(1).value<QModelIndex>();
    QVERIFY(topLeft.row() <= 1 && topLeft.column() <= 0);
    QVERIFY(bottomRight.row() >= 3 && bottomRight.column() >= 2);
    QCOMPARE(grid.selectionModel()->selectedRows().size(), 1);
    QCOMPARE(grid.selectionModel()->selectedRows().first().row(), 2);
}

// A burst of rows on a shown grid (a fast search's first rows) reaches the view in one insertion
// and one repaint, and the grid then looks as if it had drawn every row as it came.
void tst_Grid::rowsAddedOnScreenComeOncePerFrame()
{
    QWidget window;
    window.resize(800, 600);
    LynxGrid grid(&window);
    QAbstractItemModelTester tester(grid.gridModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    addResultColumns(grid);
    grid.setGeometry(0, 0, 700, 500);
    // The window is shown before the rows are added, because a hidden grid announces its rows one
    // by one and nothing would be gathered.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    settle();
    // Set up after the window has settled, so that the paints of showing it are not counted.
    EventCounter paints(grid.viewport(), QEvent::Paint);
    QSignalSpy inserted(grid.model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(grid.model(), &QAbstractItemModel::dataChanged);

    QStringList rows;
    for (int i = 0; i < 20; ++i)
        rows << QStringLiteral("http://r%1.test/|%2|You").arg(i).arg(i % 11);
    addRows(grid, rows);
    // The grid's own members see every row at once; the view learns of them with the next frame.
    QCOMPARE(grid.ItemCount(), 20);
    QCOMPARE(grid.CellText(19, 0), QStringLiteral("http://r19.test/"));
    // The model still reports no rows although ItemCount is 20. Code that needs the view to know a
    // new row cannot rely on AddItem alone while the grid is shown.
    QCOMPARE(grid.model()->rowCount(), 0);
    QTRY_COMPARE(grid.model()->rowCount(), 20);
    QCOMPARE(inserted.count(), 1);
    // The cells were written while their rows were still waiting, so the insertion already carries
    // the text and no separate change signals are due.
    QCOMPARE(changed.count(), 0);
    settle();
    // Has to come before picture(), which paints the viewport and would raise the count.
    QCOMPARE(paints.count, 1);

    LynxGrid reference(&window);
    addResultColumns(reference);
    addRows(reference, rows); // hidden: announced row by row
    reference.setGeometry(0, 0, 700, 500);
    reference.show();
    settle();
    // Gathering the rows must make no difference to the result: the second grid received the same
    // rows singly, before it was shown.
    QCOMPARE(picture(grid.viewport()), picture(reference.viewport()));

    // Edits of rows already shown are announced as before.
    grid.setCellText(3, 0, QStringLiteral("edited"));
    // Once the view knows a row, a write to it is announced immediately and by itself.
    QCOMPARE(changed.count(), 1);
}

// Rows waiting for their frame are announced before any other change of the row set, so the views
// always follow the model's order.
void tst_Grid::pendingRowsAnnouncedFirst_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("RemoveItem") << "remove";
    QTest::newRow("Clear") << "clear";
    QTest::newRow("Sort") << "sort";
    QTest::newRow("Redraw False") << "suspend";
    QTest::newRow("Refresh") << "refresh";
    QTest::newRow("AddColumn") << "column";
}

void tst_Grid::pendingRowsAnnouncedFirst()
{
    QFETCH(QString, change);
    LynxGrid grid;
    // The tester is what catches a wrong order here: a removal or sort announced before the
    // insertion it builds on would contradict the row count it has seen.
    QAbstractItemModelTester tester(grid.gridModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    addResultColumns(grid);
    grid.resize(700, 300);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    addRows(grid, { "b|3|You", "a|10|Them", "c|0|You" });
    // Confirms that the three rows really are waiting. If they had been announced already, the
    // cases below would pass without testing anything.
    QCOMPARE(grid.model()->rowCount(), 0);
    if (change == u"remove") {
        // Row 1 is "a", which the view has not heard of yet. The insertion of all three rows has
        // to come first, then the removal, leaving b and c.
        grid.RemoveItem(1);
        QCOMPARE(shownColumn(grid, 0), QStringList({ "b", "c" }));
    } else if (change == u"clear") {
        grid.Clear();
        QCOMPARE(grid.model()->rowCount(), 0);
        // The frame that shows a row added now would also show any cleared row still waiting.
        addRows(grid, { "d|1|You" });
        QTRY_COMPARE(grid.model()->rowCount(), 1);
        QCOMPARE(shownColumn(grid, 0), QStringList({ "d" }));
    } else if (change == u"sort") {
        // By rank descending the order is 10, 3, 0, that is a, b, c.
        grid.Sort(1, 0);
        QCOMPARE(shownColumn(grid, 0), QStringList({ "a", "b", "c" }));
    } else if (change == u"suspend") {
        // The waiting rows belong to the time before the suspension, so the view gets them when it
        // begins and not with the batch that ends later.
        grid.setRedraw(false);
        QCOMPARE(shownColumn(grid, 0), QStringList({ "b", "a", "c" }));
        grid.setRedraw(true);
    } else if (change == u"refresh") {
        grid.Refresh();
        QCOMPARE(shownColumn(grid, 0), QStringList({ "b", "a", "c" }));
    } else {
        grid.AddColumn(QStringLiteral("More"));
        QCOMPARE(shownColumn(grid, 0), QStringList({ "b", "a", "c" }));
        // The three result columns and the one just added.
        QCOMPARE(grid.model()->columnCount(), 4);
    }
}

void tst_Grid::mousePointerCursor()
{
    LynxGrid grid;
    QCOMPARE(grid.MousePointer(), 0);
    // WA_SetCursor tells whether a widget has a cursor of its own. With pointer 0 the viewport
    // must have none, so that it goes on following its parent.
    QVERIFY(!grid.viewport()->testAttribute(Qt::WA_SetCursor));
    // 99 selects the picture held in MouseIcon, which is the hand until another one is set.
    grid.setMousePointer(99);
    QCOMPARE(grid.MousePointer(), 99);
    QCOMPARE(grid.viewport()->cursor().shape(), Qt::BitmapCursor);
    QCOMPARE(grid.viewport()->cursor().hotSpot(), QPoint(5, 0));
    QCOMPARE(grid.viewport()->cursor().bitmap().toImage(), grid.MouseIcon().bitmap().toImage());
    // The header keeps its own pointer.
    QVERIFY(!grid.horizontalHeader()->viewport()->testAttribute(Qt::WA_SetCursor));

    grid.setMousePointer(0);
    QVERIFY(!grid.viewport()->testAttribute(Qt::WA_SetCursor));
    QCOMPARE(grid.viewport()->cursor().shape(), Qt::ArrowCursor);

    grid.setMouseIcon(QCursor(Qt::CrossCursor));
    // The new icon is stored but not shown, because the pointer is 0 at this moment. It takes
    // effect when the pointer is set to 99 again.
    QCOMPARE(grid.viewport()->cursor().shape(), Qt::ArrowCursor);
    grid.setMousePointer(99);
    QCOMPARE(grid.viewport()->cursor().shape(), Qt::CrossCursor);
}

void tst_Grid::handCursorShape()
{
    LynxGrid grid;
    const QCursor hand = grid.MouseIcon();
    QCOMPARE(hand.shape(), Qt::BitmapCursor);
    QCOMPARE(hand.hotSpot(), QPoint(5, 0));
    // The cursor is made of two one-bit images: a bit set in the mask means opaque, and a bit set
    // in the shape then means black, with white where it is clear. Both are brought to the same
    // format so that they can be read alike.
    const QImage shape = hand.bitmap().toImage().convertToFormat(QImage::Format_Mono);
    const QImage mask = hand.mask().toImage().convertToFormat(QImage::Format_Mono);
    QCOMPARE(shape.size(), QSize(32, 32));
    QCOMPARE(mask.size(), QSize(32, 32));
    QCOMPARE(hand.bitmap().depth(), 1);

    // Count opaque pixels, black and white, and check the hot spot sits on the drawn outline.
    const auto opaque = [&](int x, int y) { return QColor(mask.pixel(x, y)) == QColor(Qt::color1); };
    const auto black = [&](int x, int y) { return QColor(shape.pixel(x, y)) == QColor(Qt::color1); };
    int opaqueCount = 0, blackCount = 0;
    // Black is counted just among opaque pixels, because a shape bit outside the mask does not
    // belong to the visible hand.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            if (opaque(x, y)) {
                ++opaqueCount;
                blackCount += black(x, y) ? 1 : 0;
            }
    QVERIFY(opaque(5, 0));
    QVERIFY(black(5, 0));
    // The opposite corners must be transparent; a mask that was inverted or filled throughout
    // would fail here.
    QVERIFY(!opaque(0, 0));
    QVERIFY(!opaque(31, 31));
    QVERIFY(opaqueCount > 100);
    QVERIFY(blackCount > 30 && blackCount < opaqueCount); // an outline around a white fill
}

// Run with QT_SCALE_FACTOR=2 by CTest: the hand keeps its logical size and hot spot, drawn in whole
// blocks of device pixels.
void tst_Grid::handCursorOnAScaledScreen()
{
    // A fractional ratio is rounded up, so 1.5 is treated as 2, since the blocks of pixels can
    // only be whole. On an unscaled screen there is nothing to compare and the test is skipped.
    const int scale = qCeil(qGuiApp->devicePixelRatio());
    if (scale < 2)
        QSKIP("needs a scaled screen (QT_SCALE_FACTOR=2)");
    const QCursor hand = LynxGrid().MouseIcon();
    const QPixmap pixmap = hand.pixmap();
    // At a scale of 2 the pixmap is 64 by 64 with a pixel ratio of 2, which makes it 32 by 32 in
    // logical size. The hot spot is expected in the pixmap's own pixels, so 5 becomes 10.
    QCOMPARE(pixmap.size(), QSize(32 * scale, 32 * scale));
    QCOMPARE(pixmap.devicePixelRatio(), qreal(scale));
    QCOMPARE(hand.hotSpot(), QPoint(5 * scale, 0));
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    int black = 0, white = 0;
    // The loops walk the 32 by 32 logical grid and compare each block with its top left pixel.
    // Smooth scaling would mix colours at the edges and break this.
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const QRgb first = image.pixel(x * scale, y * scale);
            for (int dy = 0; dy < scale; ++dy)
                for (int dx = 0; dx < scale; ++dx)
                    QCOMPARE(image.pixel(x * scale + dx, y * scale + dy), first);
            // A pixel is either fully opaque or fully transparent. Opaque ones are sorted by their
            // red part, which is enough to tell black from white.
            if (qAlpha(first) == 255)
                (qRed(first) == 0 ? black : white) += 1;
            else
                QCOMPARE(qAlpha(first), 0);
        }
    }
    QCOMPARE(image.pixel(5 * scale, 0), qRgb(0, 0, 0));
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    QVERIFY(black > 30 && white > 30);
}

void tst_Grid::defaultSettings()
{
    LynxGrid grid;
    addResultColumns(grid);
    addRows(grid, { "a|1|You" });
    QVERIFY(!grid.showGrid());
    QCOMPARE(grid.selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(grid.selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(grid.editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(grid.textElideMode(), Qt::ElideRight);
    QVERIFY(!grid.wordWrap());
    QVERIFY(!grid.horizontalHeader()->isHidden());
    QVERIFY(grid.horizontalHeader()->sectionsClickable());
    QVERIFY(grid.horizontalHeader()->isSortIndicatorShown());
    QCOMPARE(grid.SortColumn(), -1);
    QCOMPARE(grid.verticalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
    QCOMPARE(grid.RowHeightMin(), 315);
    // 315 twips are 21 pixels at 96 dpi. The row may be taller than the minimum, so the test asks
    // for at least that height.
    QVERIFY(grid.rowHeight(0) >= Twips::toPixelsY(315));
    grid.setRowHeightMin(900);
    // Row 0 existed before the minimum was raised, so the new value has to reach rows already in
    // the grid.
    QVERIFY(grid.rowHeight(0) >= Twips::toPixelsY(900));
    QCOMPARE(grid.font().pointSizeF(), 9.0);
    const QString family = grid.font().family();
    // Verdana is not installed everywhere; the system's general font is the accepted alternative.
    QVERIFY2(family == u"Verdana" || family == QFontDatabase::systemFont(QFontDatabase::GeneralFont).family(),
        qPrintable(family));
    // Placed in a frame with a bold caption font, the grid keeps its own regular font.
    QWidget frame;
    // A child widget normally inherits the font attributes it has not set itself. Bold, italic and
    // the size of 9.75 all differ from the grid's own font, so each of them would be noticed if it
    // came through.
    QFont caption(QStringLiteral("Verdana"));
    caption.setPointSizeF(9.75);
    caption.setBold(true);
    caption.setItalic(true);
    frame.setFont(caption);
    LynxGrid framed(&frame);
    QVERIFY(!framed.font().bold());
    QVERIFY(!framed.font().italic());
    QCOMPARE(framed.font().pointSizeF(), 9.0);
    QCOMPARE(grid.BackColorBkg(), 0xFFFFFFu);
    QCOMPARE(grid.viewport()->palette().color(QPalette::Base), QColor(255, 255, 255));
    QCOMPARE(grid.MousePointer(), 0);
    // Before the pointer has been over the grid no cell is reported, the same state as after it
    // has left.
    QCOMPARE(grid.MouseRow(), -1);
    QCOMPARE(grid.MouseCol(), -1);
    QVERIFY(grid.Redraw());
}

void tst_Grid::widthsAndPlaceInTwips()
{
    QWidget frame;
    LynxGrid grid(&frame);
    addResultColumns(grid);
    const QHeaderView *header = grid.horizontalHeader();
    QCOMPARE(grid.ColWidth(0), 6600);
    QCOMPARE(header->sectionSize(0), Twips::toPixelsX(6600));
    QCOMPARE(header->sectionSize(1), Twips::toPixelsX(1125));
    grid.setColWidth(0, 7777); // not a whole number of pixels
    // At 96 dpi 7777 twips come to about 518.5 pixels, and working back from whole pixels could
    // not give 7777. The grid therefore has to remember the width as it was set.
    QCOMPARE(grid.ColWidth(0), 7777);
    QCOMPARE(header->sectionSize(0), Twips::toPixelsX(7777));
    // A width the user drags is read back in twips.
    grid.horizontalHeader()->resizeSection(2, 100);
    QCOMPARE(grid.ColWidth(2), Twips::fromPixelsX(100));
    // Widths survive the views catching up after Redraw False, and Clear.
    grid.setRedraw(false);
    addRows(grid, { "a|1|You" });
    grid.setRedraw(true);
    grid.Clear();
    // Resuming after added rows and Clear both make the header take up its sections again. The set
    // width of the first column and the dragged width of the third must come through both.
    QCOMPARE(header->sectionSize(0), Twips::toPixelsX(7777));
    QCOMPARE(header->sectionSize(2), 100);
    // A column that does not exist has width 0 instead of being an error.
    QCOMPARE(grid.ColWidth(5), 0);

    grid.setLeft(120);
    grid.setTop(725);
    grid.setWidth(9255);
    grid.setHeight(3525);
    // The pixel rectangle is rounded, yet the getters below return the exact twips: 725 is not a
    // whole number of pixels at 96 dpi and must still be read back as 725.
    QCOMPARE(grid.geometry(),
        QRect(Twips::toPixelsX(120), Twips::toPixelsY(725), Twips::toPixelsX(9255), Twips::toPixelsY(3525)));
    QCOMPARE(grid.Left(), 120);
    QCOMPARE(grid.Top(), 725);
    QCOMPARE(grid.Width(), 9255);
    QCOMPARE(grid.Height(), 3525);
    grid.resize(301, 202);
    // A size changed through Qt replaces the remembered twips, as the old ones no longer describe
    // the widget. The position was not touched and keeps its exact value.
    QCOMPARE(grid.Width(), Twips::fromPixelsX(301));
    QCOMPARE(grid.Height(), Twips::fromPixelsY(202));
    QCOMPARE(grid.Left(), 120);
}

// Creates the QApplication that widgets need and runs the slots. The include after it brings in
// the generated meta-object code, which a Q_OBJECT class declared in a source file requires.
QTEST_MAIN(tst_Grid)
#include "tst_grid.moc"
