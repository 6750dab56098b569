#include "view/ResultsView.h"

#include "grid/LynxGrid.h"
#include "view/Controls.h"

#include "core/RankGroups.h"

#include <QSet>

namespace {

// A row belongs to a group only by this text in its column 2.
QString groupWord(bool yours)
{
    return yours ? QStringLiteral("You") : QStringLiteral("Them");
}

} // namespace

ResultsView::ResultsView(
    IListedDocument &document, LynxGrid &grid, CheckBox &chkYour, CheckBox &chkComp, QObject *parent)
    : QObject(parent)
    , m_document(document)
    , m_grid(grid)
    , m_chkYour(chkYour)
    , m_chkComp(chkComp)
{ }

void ResultsView::chkYour_Click()
{
    groupClick(m_chkYour, true);
}

void ResultsView::chkComp_Click()
{
    groupClick(m_chkComp, false);
}

int ResultsView::appendRow(LynxGrid &grid, const QString &url, const QString &rank, bool yours)
{
    const int row = grid.AddItem();
    grid.setCellText(row, 0, url);
    grid.setCellForeColor(row, 0, AddressColor);
    grid.setCellFontUnderline(row, 0, true);
    grid.setCellAlignment(row, 0, LynxGrid::AlignLeftCenter);
    grid.setCellText(row, 1, rank);
    grid.setCellText(row, 2, groupWord(yours));
    return row;
}

bool ResultsView::AlsoLinksToYou(const LinkRecord &record) const
{
    const QString url = record.URL.toLower();
    const LinkRecordList &list = m_document.LinkList();
    for (size_t i = 1; i < list.size(); ++i) {
        if (list[i].IsYours && list[i].URL.toLower() == url)
            return true;
    }
    return false;
}

void ResultsView::groupClick(const CheckBox &box, bool yours)
{
    m_document.markModified();
    LynxGrid &grid = m_grid;
    // One repaint for the whole run, however many rows change.
    grid.setRedraw(false);
    if (box.Value() == 1)
        listGroup(yours);
    else
        removeGroup(yours);
    grid.setRedraw(true);
    grid.Refresh();
}

void ResultsView::listGroup(bool yours)
{
    LynxGrid &grid = m_grid;
    const LinkRecordList &list = m_document.LinkList();

    // AlsoLinksToYou for every row would scan the list once per row; the set of lower-cased
    // "You" addresses, built once, gives the same answers.
    QSet<QString> yourUrls;
    if (!yours) {
        for (size_t i = 1; i < list.size(); ++i) {
            if (list[i].IsYours)
                yourUrls.insert(list[i].URL.toLower());
        }
    }

    // Index 0 of LinkList is the placeholder.
    for (size_t i : RankGroups::ordered(list, yours, 1)) {
        const LinkRecord &r = list[i];
        const int row = appendRow(grid, r.URL, QString::number(r.PageRank), yours);
        if (!yours) {
            const bool competitorOnly = !yourUrls.contains(r.URL.toLower());
            const quint32 color = competitorOnly ? CompetitorOnlyColor : PlainColor;
            if (competitorOnly)
                grid.setCellForeColor(row, 0, color);
            grid.setCellForeColor(row, 1, color);
            grid.setCellForeColor(row, 2, color);
        }
    }
    // "You" sorts above "Them"; the stable sort keeps each group in rank order.
    grid.Sort(2, 0);
}

void ResultsView::removeGroup(bool yours)
{
    LynxGrid &grid = m_grid;
    const QString word = groupWord(yours);
    // From the last row to the first, so removing a row never moves one not yet visited.
    for (int row = grid.ItemCount() - 1; row >= 0; --row) {
        if (grid.CellText(row, 2) == word)
            grid.RemoveItem(row);
    }
}
