#pragma once
// Lists the two groups of LinkList in the grid, best rank first, competitor-only pages in dark red.
#include "view/ListedDocument.h"

#include <QObject>

class CheckBox;
class LynxGrid;

class ResultsView : public QObject
{
    Q_OBJECT
public:
    // Text colours of listed rows, 0x00BBGGRR.
    static constexpr quint32 AddressColor = 0xFF0000u; // blue
    static constexpr quint32 CompetitorOnlyColor = 192u; // dark red
    static constexpr quint32 PlainColor = 0u; // black

    ResultsView(
        IListedDocument &document, LynxGrid &grid, CheckBox &chkYour, CheckBox &chkComp, QObject *parent = nullptr);

    // The boxes' Click handling: list (checked) or remove (unchecked, greyed) that group's rows.
    void chkYour_Click();
    void chkComp_Click();

    // One found page at the end of the grid: the address a blue underlined link, the rank, "You" or "Them".
    static int appendRow(LynxGrid &grid, const QString &url, const QString &rank, bool yours);

    // True when some "You" entry of LinkList has the same URL, ignoring letter case.
    bool AlsoLinksToYou(const LinkRecord &record) const;

private:
    void groupClick(const CheckBox &box, bool yours);
    void listGroup(bool yours);
    void removeGroup(bool yours);

    IListedDocument &m_document;
    LynxGrid &m_grid;
    CheckBox &m_chkYour;
    CheckBox &m_chkComp;
};
