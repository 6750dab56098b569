#pragma once
// Lists the two groups of LinkList in the grid, best rank first, competitor-only pages in dark red.
#include "view/FormState.h"

#include <QObject>

class ResultsView : public QObject
{
    Q_OBJECT
public:
    ResultsView(FormState &state, FormControls &controls, QObject *parent = nullptr);

    // The boxes' Click handling: list (checked) or remove (unchecked, greyed) that group's rows.
    void chkYour_Click();
    void chkComp_Click();

    // True when some "You" entry of LinkList has the same URL, ignoring letter case.
    bool AlsoLinksToYou(const LinkRecord &record) const;

private:
    FormState &m_state;
    FormControls &m_controls;
};
