/*
 * Gives a search its view of the main window: reading the addresses, showing progress and filling
 * the results grid. Calls are forwarded to the form's widgets, and the class keeps no state beyond
 * the form reference. The group check boxes need the most care, because setting one can also run
 * the code that lists its rows.
 */
#include "app/FormSearchWindow.h"

#include "app/frmMain.h"
#include "grid/LynxGrid.h"
#include "view/Controls.h"
#include "view/ResultsView.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

FormSearchWindow::FormSearchWindow(frmMain &form)
    : m_form(form)
{ }

QString FormSearchWindow::address(bool yours) const
{
    return (yours ? m_form.txtYourURL : m_form.txtCompetitor)->text();
}

void FormSearchWindow::focusAddress(bool yours)
{
    (yours ? m_form.txtYourURL : m_form.txtCompetitor)->setFocus();
}

void FormSearchWindow::setBusy(bool busy)
{
    // The panel is raised so that sibling widgets do not cover it. On the way back it is hidden
    // before the controls are enabled again.
    if (busy) {
        m_form.SetControlsEnabled(false);
        m_form.picProgress->show();
        m_form.picProgress->raise();
    } else {
        m_form.picProgress->hide();
        m_form.SetControlsEnabled(true);
    }
}

void FormSearchWindow::setStatus(const QString &text)
{
    m_form.lblStatus->setText(text);
}

void FormSearchWindow::setProgress(double fraction)
{
    m_form.SetProgress(fraction);
}

void FormSearchWindow::setStopEnabled(bool enabled)
{
    m_form.cmdStop->setEnabled(enabled);
}

int FormSearchWindow::rowCount() const
{
    return m_form.grdResults->ItemCount();
}

void FormSearchWindow::clearRows()
{
    m_form.grdResults->Clear();
    m_form.grdResults->Refresh();
}

void FormSearchWindow::appendRow(const QString &url, const QString &rank, bool yours)
{
    ResultsView::appendRow(*m_form.grdResults, url, rank, yours);
}

void FormSearchWindow::suspendRedraw()
{
    // Redrawing is only switched off here; switching it on again is left to other code.
    m_form.grdResults->setRedraw(false);
}

// Unchecked first, then checked: each group is removed and listed again exactly once.
void FormSearchWindow::rebuildList()
{
    // Both groups are unchecked before either is checked. Each of the four calls runs a Click
    // handler once, whatever the boxes held before.
    setGroupValue(true, 0);
    setGroupValue(false, 0);
    setGroupValue(true, 1);
    setGroupValue(false, 1);
}

// A box that changes value runs its own Click handling; one that already holds the value gets it
// run directly.
void FormSearchWindow::setGroupValue(bool yours, int value)
{
    CheckBox *box = group(yours);
    // Returning after a real change keeps the handler from running twice.
    if (box->Value() != value) {
        box->setValue(value);
        return;
    }
    // Without a results view there are no rows to list, and the box already holds the value, so
    // nothing remains to be done.
    ResultsView *view = m_form.resultsView();
    if (!view)
        return;
    if (yours)
        view->chkYour_Click();
    else
        view->chkComp_Click();
}

CheckBox *FormSearchWindow::group(bool yours) const
{
    return yours ? m_form.chkYour : m_form.chkComp;
}

void FormSearchWindow::setGroupCaption(bool yours, const QString &caption)
{
    group(yours)->setText(caption);
}

void FormSearchWindow::setGroupTag(bool yours, const QString &tag)
{
    group(yours)->Tag = tag;
}

bool FormSearchWindow::promptSaveChanges()
{
    return m_form.PromptSaveChanges();
}
