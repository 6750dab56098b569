/*
 * Serves rows of text cells to Qt views from a vector that may hold one movable gap of emptied
 * slots, so that removing neighbouring rows moves few others. The cell setters check the position,
 * write the cell and report through cellsChanged, which emits at once or, while suspended, merges
 * the changes into one rectangle. Structural changes first ask beginStructural whether to announce
 * themselves; during suspension the first one opens a single model reset, which
 * setSuspended(false) closes. Rows from addRowLater are stored immediately but stay out of
 * rowCount until announcePending, which must run before any other structural change so that views
 * and storage agree on row numbers.
 */
#include "grid/LynxGridModel.h"

#include <QBrush>
#include <QFont>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>

namespace {

// Palette entry that stands in for one system colour; the array position is the colour's index, so
// the order of the table matters.
struct SystemColour
{
    QPalette::ColorGroup group;
    QPalette::ColorRole role;
};

// System colour indices as the colour codes number them, mapped onto the palette.
constexpr SystemColour systemColours[] = {
    { QPalette::Active, QPalette::Button }, // 0 scroll bar
    { QPalette::Active, QPalette::Window }, // 1 desktop
    { QPalette::Active, QPalette::Highlight }, // 2 active caption
    { QPalette::Inactive, QPalette::Window }, // 3 inactive caption
    { QPalette::Active, QPalette::Window }, // 4 menu
    { QPalette::Active, QPalette::Base }, // 5 window
    { QPalette::Active, QPalette::Shadow }, // 6 window frame
    { QPalette::Active, QPalette::WindowText }, // 7 menu text
    { QPalette::Active, QPalette::Text }, // 8 window text
    { QPalette::Active, QPalette::HighlightedText }, // 9 caption text
    { QPalette::Active, QPalette::Window }, // 10 active border
    { QPalette::Inactive, QPalette::Window }, // 11 inactive border
    { QPalette::Active, QPalette::Mid }, // 12 application workspace
    { QPalette::Active, QPalette::Highlight }, // 13 highlight
    { QPalette::Active, QPalette::HighlightedText }, // 14 highlight text
    { QPalette::Active, QPalette::Button }, // 15 button face
    { QPalette::Active, QPalette::Dark }, // 16 button shadow
    { QPalette::Disabled, QPalette::Text }, // 17 grey text
    { QPalette::Active, QPalette::ButtonText }, // 18 button text
    { QPalette::Disabled, QPalette::WindowText }, // 19 inactive caption text
    { QPalette::Active, QPalette::Light }, // 20 button highlight
    { QPalette::Active, QPalette::Shadow }, // 21 3D dark shadow
    { QPalette::Active, QPalette::Midlight }, // 22 3D light
    { QPalette::Active, QPalette::ToolTipText }, // 23 info text
    { QPalette::Active, QPalette::ToolTipBase }, // 24 info background
    { QPalette::Active, QPalette::Text }, // 25 unused
    { QPalette::Active, QPalette::Link }, // 26 hot light
    { QPalette::Active, QPalette::Highlight }, // 27 active caption gradient
    { QPalette::Inactive, QPalette::Window }, // 28 inactive caption gradient
    { QPalette::Active, QPalette::Highlight }, // 29 menu highlight
    { QPalette::Active, QPalette::Window }, // 30 menu bar
};

} // namespace

LynxGridModel::LynxGridModel(QObject *parent)
    : QAbstractTableModel(parent)
{ }

LynxGridModel::~LynxGridModel()
{
    // A reset opened during suspension still needs its matching end if the model is destroyed
    // before updates resume.
    if (m_resetOpen)
        endResetModel();
}

QColor LynxGridModel::toColor(quint32 code, const QPalette &palette)
{
    // With the top bit set only the low byte counts: 0x8000000D gives index 13, the active
    // highlight. Indices past the table's last entry, 30, fall back to the active text colour.
    if (code & 0x80000000u) {
        const quint32 index = code & 0xFFu;
        if (index < std::size(systemColours))
            return palette.color(systemColours[index].group, systemColours[index].role);
        return palette.color(QPalette::Active, QPalette::Text);
    }
    // Red is the lowest byte, so 0x000000FF is pure red and 0x00FF0000 pure blue.
    return QColor(int(code & 0xFFu), int((code >> 8) & 0xFFu), int((code >> 16) & 0xFFu));
}

bool LynxGridModel::isValidAlignment(int code)
{
    // The mask rejects 3 and 7, whose horizontal part has no meaning; the upper bound rejects 11
    // and every code whose vertical part would be 3.
    return code >= 0 && code <= 10 && (code & 3) != 3;
}

Qt::Alignment LynxGridModel::toQtAlignment(int code)
{
    // An invalid code becomes left centre, which also keeps both lookups below inside their
    // three-element arrays.
    if (!isValidAlignment(code))
        code = 4;
    static constexpr Qt::AlignmentFlag horizontal[] = { Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignRight };
    static constexpr Qt::AlignmentFlag vertical[] = { Qt::AlignTop, Qt::AlignVCenter, Qt::AlignBottom };
    // Code 9, for example, splits into 9 & 3 = 1, centre, and 9 >> 2 = 2, bottom.
    return horizontal[code & 3] | vertical[(code >> 2) & 3];
}

void LynxGridModel::setSystemPalette(const QPalette &palette)
{
    // Cells store colour codes and data() resolves them on each read, so a new palette needs a
    // repaint but no change to the cells.
    m_palette = palette;
    if (count() == 0 || m_columns.empty())
        return;
    // Every cell may show a system colour.
    cellsChanged(0, 0, count() - 1, int(m_columns.size()) - 1, { Qt::ForegroundRole, Qt::BackgroundRole });
}

int LynxGridModel::addColumn(const QString &caption, int alignment, int dataType)
{
    announcePending();
    // The loop below adds a cell to every slot, so the gap has to go first; otherwise emptied
    // slots would receive cells too.
    compact();
    const int col = int(m_columns.size());
    const bool announce = beginStructural();
    if (announce)
        beginInsertColumns(QModelIndex(), col, col);
    // Bad arguments are replaced rather than refused: an invalid alignment becomes 4 and any data
    // type other than 1 becomes text.
    m_columns.push_back({ caption, isValidAlignment(alignment) ? alignment : 4, dataType == 1 ? 1 : 0 });
    Cell fresh;
    fresh.alignment = qint8(m_columns.back().alignment);
    for (Row &row : m_rows)
        row.push_back(fresh);
    if (announce)
        endInsertColumns();
    return col;
}

QString LynxGridModel::columnCaption(int col) const
{
    return col >= 0 && col < int(m_columns.size()) ? m_columns[std::size_t(col)].caption : QString();
}

int LynxGridModel::columnAlignment(int col) const
{
    return col >= 0 && col < int(m_columns.size()) ? m_columns[std::size_t(col)].alignment : 4;
}

int LynxGridModel::columnDataType(int col) const
{
    return col >= 0 && col < int(m_columns.size()) ? m_columns[std::size_t(col)].dataType : 0;
}

LynxGridModel::Row LynxGridModel::newRow() const
{
    // One cell per column: live rows must keep this length, because cells are indexed by column
    // without a further size check in the sort.
    Row row(m_columns.size());
    for (std::size_t c = 0; c < m_columns.size(); ++c)
        row[c].alignment = qint8(m_columns[c].alignment);
    return row;
}

int LynxGridModel::addRow()
{
    // Waiting rows come before the new one, so they must be announced first for the insertion to
    // start right after the last row the views know.
    announcePending();
    const int row = count();
    const bool announce = beginStructural();
    if (announce)
        beginInsertRows(QModelIndex(), row, row);
    // The gap always lies before the physical end, so appending keeps display order.
    m_rows.push_back(newRow());
    if (announce)
        endInsertRows();
    return row;
}

int LynxGridModel::addRowLater()
{
    // While suspended there is nothing to batch, since the open reset already covers every added
    // row. This also means no rows are ever waiting during suspension.
    if (m_suspended)
        return addRow();
    const int row = count();
    m_rows.push_back(newRow());
    // Only the first row of a batch raises the signal; its receiver is expected to call
    // announcePending later, which covers all rows added by then.
    if (++m_pendingRows == 1)
        emit rowsPending();
    return row;
}

void LynxGridModel::announcePending()
{
    if (m_pendingRows == 0)
        return;
    // With 10 rows announced and 3 waiting, the range is 10 to 12.
    const int first = announcedCount();
    const int last = count() - 1;
    beginInsertRows(QModelIndex(), first, last);
    // Cleared between begin and end, so that rowCount() gives the old number while views prepare
    // and the new one once they are told the rows exist.
    m_pendingRows = 0;
    endInsertRows();
}

// Moves the gap to the removed row and widens it by that row's slot, at a cost equal to the
// distance between them. Example: 8 slots with a gap at slots 3 and 4 hold rows 0 to 2 before it
// and 3 to 5 after it. Removing row 1 moves slot 2 to slot 4 and leaves the gap at slots 1 to 3.
// Removing row 4 instead moves slot 5 to slot 3 and leaves it at slots 4 to 6.
bool LynxGridModel::removeRowAt(int row)
{
    if (row < 0 || row >= count())
        return false;
    announcePending();
    const bool announce = beginStructural();
    if (announce)
        beginRemoveRows(QModelIndex(), row, row);
    // Taken before the gap moves, because the mapping from row to slot depends on where the gap
    // is.
    const std::size_t removedSlot = physical(row);
    // The two loops run in opposite directions on purpose: each starts at the end next to the gap,
    // so a move never overwrites a row that has yet to be moved, even when the gap is one slot
    // wide.
    if (m_gapSize == 0) {
        m_gapBegin = row;
    } else if (row < m_gapBegin) {
        // Rows between the removed one and the gap move behind the gap.
        for (int p = m_gapBegin - 1; p > row; --p)
            m_rows[std::size_t(p) + std::size_t(m_gapSize)] = std::move(m_rows[std::size_t(p)]);
        m_gapBegin = row;
    } else {
        // Rows between the gap and the removed one move in front of the gap.
        for (int p = m_gapBegin; p < row; ++p)
            m_rows[std::size_t(p)] = std::move(m_rows[std::size_t(p) + std::size_t(m_gapSize)]);
        m_gapBegin = row;
    }
    // The removed row's slot now borders the gap; its cells are freed at once.
    Row().swap(m_rows[removedSlot]);
    // Raised only after the moves, which rely on the old gap size.
    ++m_gapSize;
    // Keeps the rule that appending depends on: a gap never touches the end of the vector, so
    // push_back adds the last display row.
    if (m_gapBegin + m_gapSize == int(m_rows.size()))
        compact(); // the gap reached the end: just drop it
    if (announce)
        endRemoveRows();
    return true;
}

void LynxGridModel::compact()
{
    if (m_gapSize == 0)
        return;
    // Closing the gap changes slots but not display positions, so views need no signal.
    const auto first = m_rows.begin() + m_gapBegin;
    m_rows.erase(first, first + m_gapSize);
    m_gapBegin = 0;
    m_gapSize = 0;
}

void LynxGridModel::clearRows()
{
    announcePending();
    const bool announce = beginStructural();
    if (announce)
        beginResetModel();
    // Swapping with an empty vector releases the storage as well, which clear() would keep.
    std::vector<Row>().swap(m_rows);
    m_gapBegin = 0;
    m_gapSize = 0;
    if (announce)
        endResetModel();
}

// Returns true when the caller must send its own begin and end signals, false when the suspended
// reset covers the change. Call it before touching m_rows or m_columns, since the reset has to
// begin while the old contents are in place.
bool LynxGridModel::beginStructural()
{
    if (!m_suspended)
        return true;
    if (!m_resetOpen) {
        beginResetModel();
        m_resetOpen = true;
    }
    return false;
}

void LynxGridModel::cellsChanged(int top, int left, int bottom, int right, const QList<int> &roles)
{
    // The end of the reset makes views read everything again, so single cells need no record.
    if (m_resetOpen)
        return;
    // Rows not yet announced are shown whole when they are.
    bottom = std::min(bottom, announcedCount() - 1);
    // Happens when the change touches only rows still waiting to be announced.
    if (top > bottom)
        return;
    if (!m_suspended) {
        emit dataChanged(index(top, left), index(bottom, right), roles);
        return;
    }
    // A top of -1 means that no change has been recorded yet.
    if (m_dirtyTop < 0) {
        m_dirtyTop = top;
        m_dirtyBottom = bottom;
        m_dirtyLeft = left;
        m_dirtyRight = right;
        return;
    }
    // The rectangle may take in unchanged cells: changes at (2, 1) and (5, 3) give rows 2 to 5 and
    // columns 1 to 3.
    m_dirtyTop = std::min(m_dirtyTop, top);
    m_dirtyBottom = std::max(m_dirtyBottom, bottom);
    m_dirtyLeft = std::min(m_dirtyLeft, left);
    m_dirtyRight = std::max(m_dirtyRight, right);
}

void LynxGridModel::setSuspended(bool suspended)
{
    if (suspended == m_suspended)
        return;
    // Done before the flag flips, so waiting rows go out as an ordinary insertion and suspension
    // starts with none pending.
    announcePending();
    m_suspended = suspended;
    if (suspended)
        return;
    if (m_resetOpen) {
        // Cleared before the signal, so that a change made by a slot reacting to the reset is
        // reported instead of being dropped by cellsChanged.
        m_resetOpen = false;
        endResetModel();
    } else if (m_dirtyTop >= 0) {
        // The roles were not collected, and leaving them out tells views that any role may have
        // changed.
        emit dataChanged(index(m_dirtyTop, m_dirtyLeft), index(m_dirtyBottom, m_dirtyRight));
    }
    // Also discards a rectangle recorded before a reset was opened, since the reset has covered
    // it.
    m_dirtyTop = m_dirtyBottom = m_dirtyLeft = m_dirtyRight = -1;
}

QString LynxGridModel::text(int row, int col) const
{
    return valid(row, col) ? cell(row, col).text : QString();
}

bool LynxGridModel::setText(int row, int col, const QString &sNew)
{
    // A position outside the grid is refused without a signal; a valid one is reported even when
    // the new text equals the old.
    if (!valid(row, col))
        return false;
    cell(row, col).text = sNew;
    cellsChanged(row, col, row, col, { Qt::DisplayRole });
    return true;
}

quint32 LynxGridModel::foreColor(int row, int col) const
{
    return valid(row, col) ? cell(row, col).foreColor : DefaultForeColor;
}

bool LynxGridModel::setForeColor(int row, int col, quint32 lNew)
{
    if (!valid(row, col))
        return false;
    cell(row, col).foreColor = lNew;
    // Both roles depend on the code: one delivers the resolved brush, the other the code itself.
    cellsChanged(row, col, row, col, { Qt::ForegroundRole, ForeColorRole });
    return true;
}

bool LynxGridModel::underline(int row, int col) const
{
    return valid(row, col) && cell(row, col).underline;
}

bool LynxGridModel::setUnderline(int row, int col, bool bNew)
{
    if (!valid(row, col))
        return false;
    cell(row, col).underline = bNew;
    cellsChanged(row, col, row, col, { Qt::FontRole, UnderlineRole });
    return true;
}

int LynxGridModel::alignment(int row, int col) const
{
    return valid(row, col) ? cell(row, col).alignment : 4;
}

bool LynxGridModel::setAlignment(int row, int col, int lNew)
{
    // An invalid code leaves the cell's alignment as it was, unlike addColumn, which substitutes
    // 4.
    if (!valid(row, col) || !isValidAlignment(lNew))
        return false;
    cell(row, col).alignment = qint8(lNew);
    cellsChanged(row, col, row, col, { Qt::TextAlignmentRole, AlignmentCodeRole });
    return true;
}

double LynxGridModel::numericKey(const QString &text)
{
    bool ok = false;
    const double value = text.toDouble(&ok); // C locale; surrounding white space ignored
    // Text such as "abc", "12abc" or an empty string counts as 0. NaN does too, because it
    // compares false with everything and would break the consistent ordering that stable_sort
    // requires.
    return ok && !std::isnan(value) ? value : 0.0;
}

void LynxGridModel::sortRows(int col, bool ascending)
{
    if (col < 0 || col >= int(m_columns.size()))
        return;
    announcePending();
    // From here on a row's slot equals its display position, which the index arithmetic below
    // relies on.
    compact();
    const bool announce = beginStructural();
    if (announce)
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);

    const std::size_t n = m_rows.size();
    // Sorts row numbers instead of rows. Keys 30, 10, 20 in ascending order give 1, 2, 0: each
    // entry names the old row that belongs at that position.
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    const std::size_t c = std::size_t(col);
    if (m_columns[c].dataType == 1) {
        std::vector<double> keys(n);
        for (std::size_t i = 0; i < n; ++i)
            keys[i] = numericKey(m_rows[i][c].text);
        // Descending order swaps the operands instead of reversing an ascending result, which
        // would also reverse rows with equal keys.
        if (ascending)
            std::stable_sort(
                order.begin(), order.end(), [&](int a, int b) { return keys[std::size_t(a)] < keys[std::size_t(b)]; });
        else
            std::stable_sort(
                order.begin(), order.end(), [&](int a, int b) { return keys[std::size_t(b)] < keys[std::size_t(a)]; });
    } else {
        // The keys side by side keep the comparisons off the scattered row storage.
        std::vector<QStringView> keys(n);
        // These views refer to the cells' own text, so the rows must stay untouched until sorting
        // is done. Comparison is by character code, which puts "Z" before "a".
        for (std::size_t i = 0; i < n; ++i)
            keys[i] = m_rows[i][c].text;
        if (ascending)
            std::stable_sort(
                order.begin(), order.end(), [&](int a, int b) { return keys[std::size_t(a)] < keys[std::size_t(b)]; });
        else
            std::stable_sort(
                order.begin(), order.end(), [&](int a, int b) { return keys[std::size_t(b)] < keys[std::size_t(a)]; });
    }

    // Each row is moved exactly once into its final place.
    std::vector<Row> sorted;
    sorted.reserve(n);
    for (int from : order)
        sorted.push_back(std::move(m_rows[std::size_t(from)]));
    m_rows.swap(sorted);

    if (announce) {
        // The inverse of order: for 1, 2, 0 it holds 2, 0, 1, so old row 0 is now row 2.
        std::vector<int> newPosition(n);
        for (std::size_t i = 0; i < n; ++i)
            newPosition[std::size_t(order[i])] = int(i);
        // Persistent indexes are redirected to the new positions, so selections and the current
        // cell follow their rows.
        const QModelIndexList from = persistentIndexList();
        QModelIndexList to;
        to.reserve(from.size());
        for (const QModelIndex &i : from)
            to.append(index(newPosition[std::size_t(i.row())], i.column()));
        changePersistentIndexList(from, to);
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }
}

int LynxGridModel::rowCount(const QModelIndex &parent) const
{
    // A table has no child rows, hence 0 below any cell. Rows still waiting are left out, since
    // views must not see them before the insertion signal.
    return parent.isValid() ? 0 : announcedCount();
}

int LynxGridModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_columns.size());
}

QVariant LynxGridModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || !valid(index.row(), index.column()))
        return QVariant();
    const Cell &c = cell(index.row(), index.column());
    switch (role) {
    case Qt::DisplayRole:
        return c.text;
    case Qt::ForegroundRole:
        return QBrush(toColor(c.foreColor, m_palette));
    case Qt::BackgroundRole:
        // The background is the same for every cell; there is no colour per cell to look up.
        return QBrush(toColor(DefaultBackColor, m_palette));
    case Qt::FontRole:
        if (c.underline) {
            // Only the underline is set, so the view's own font supplies the rest.
            QFont font;
            font.setUnderline(true);
            return font;
        }
        return QVariant();
    case Qt::TextAlignmentRole:
        return int(toQtAlignment(c.alignment));
    // This role and the two after it return the stored values, unlike the display roles, which
    // return Qt types.
    case ForeColorRole:
        return c.foreColor;
    case UnderlineRole:
        return c.underline;
    case AlignmentCodeRole:
        return int(c.alignment);
    default:
        return QVariant();
    }
}

QVariant LynxGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal) {
        if (section < 0 || section >= int(m_columns.size()))
            return QVariant();
        if (role == Qt::DisplayRole)
            return m_columns[std::size_t(section)].caption;
        if (role == Qt::TextAlignmentRole)
            return int(toQtAlignment(m_columns[std::size_t(section)].alignment));
        return QVariant();
    }
    // Row headings count from 1, although row numbers count from 0.
    if (role == Qt::DisplayRole && section >= 0 && section < announcedCount())
        return section + 1;
    return QVariant();
}

Qt::ItemFlags LynxGridModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Without the editable flag views offer no in-place editing; text changes only through
    // setText.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}
