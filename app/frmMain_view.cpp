// The results view's handlers on the main window: the check boxes, the grid's pointer, the Help menu.
#include "app/frmMain.h"

#include "grid/LynxGrid.h"
#include "view/Controls.h"
#include "view/LinkOpener.h"
#include "view/ResultsView.h"

#include <QAction>

void frmMain::wireView()
{
    m_view = new ResultsView(m_document, *grdResults, *chkYour, *chkComp, this);
    m_opener = new LinkOpener(*this, m_services.Shell, m_services.MsgBox, m_helpFile, this);

    // The boxes raise Click only when their value changes, so each change runs its handler once.
    connect(chkYour, &CheckBox::Click, m_view, &ResultsView::chkYour_Click);
    connect(chkComp, &CheckBox::Click, m_view, &ResultsView::chkComp_Click);

    connect(grdResults, &LynxGrid::MouseMove, m_opener, &LinkOpener::grdResults_MouseMove);
    connect(grdResults, &LynxGrid::MouseUp, m_opener, &LinkOpener::grdResults_MouseUp);
    connect(tmrURL, &QTimer::timeout, m_opener, &LinkOpener::tmrURL_Timer);
    connect(mnuManual, &QAction::triggered, m_opener, &LinkOpener::mnuManual_Click);
    connect(mnuAbout, &QAction::triggered, m_opener, &LinkOpener::mnuAbout_Click);
}
