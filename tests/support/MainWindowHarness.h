#pragma once
// A real main window on scripted services, and what the tests read off a main window.
#include "Fakes.h"
#include "app/frmMain.h"
#include "grid/LynxGrid.h"

#include <QFrame>
#include <QStringList>

namespace WindowReading {

// The window's busy look: the progress box shown.
inline bool busy(const frmMain &form)
{
    return !form.picProgress->isHidden();
}

// Each grid row as its three cells, separated by separator.
inline QStringList gridRows(const frmMain &form, QChar separator = u' ')
{
    QStringList rows;
    const LynxGrid *g = form.grdResults;
    for (int r = 0; r < g->ItemCount(); ++r)
        rows << g->CellText(r, 0) + separator + g->CellText(r, 1) + separator + g->CellText(r, 2);
    return rows;
}

// Records 1..N of LinkList as "url rank You|Them".
inline QStringList linkList(const frmMain &form)
{
    QStringList out;
    for (size_t i = 1; i < form.document().LinkList().size(); ++i) {
        const LinkRecord &r = form.document().LinkList()[i];
        out << QStringLiteral("%1 %2 %3").arg(r.URL).arg(r.PageRank).arg(r.IsYours ? "You" : "Them");
    }
    return out;
}

} // namespace WindowReading

struct MainWindowHarness
{
    explicit MainWindowHarness(
        const SearchHosts &hosts = { QStringLiteral("search.test"), QStringLiteral("maps.test") },
        const QString &helpFile = QStringLiteral("/nowhere/QuorvaneGuide.chm"))
        : form({ http, rank, msgBox, dialog, shell }, hosts, helpFile)
    { }

    FakeHttp http;
    FakeRankLibrary rank;
    FakeMessageBox msgBox;
    FakeCommonDialog dialog;
    FakeShell shell;
    frmMain form;

    bool busy() const { return WindowReading::busy(form); }
    QStringList gridRows(QChar separator = u' ') const { return WindowReading::gridRows(form, separator); }
};
