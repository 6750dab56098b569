/*
 * Adapts the form to the interface the search talks through; it holds just a reference, so the
 * form has to outlive it. Where a call takes yours, true picks the user's own site and false the
 * competitor's.
 */
#pragma once
// The main window as the link search sees it: its controls behind ISearchWindow.
#include "app/SearchWindow.h"

// Forward declarations are enough, as the class names these types just as a reference and a
// pointer.
class frmMain;
class CheckBox;

class FormSearchWindow : public ISearchWindow
{
public:
    explicit FormSearchWindow(frmMain &form);

    QString address(bool yours) const override;
    void focusAddress(bool yours) override;
    void setBusy(bool busy) override;
    void setStatus(const QString &text) override;
    void setProgress(double fraction) override;
    void setStopEnabled(bool enabled) override;
    int rowCount() const override;
    void clearRows() override;
    void appendRow(const QString &url, const QString &rank, bool yours) override;
    void suspendRedraw() override;
    void rebuildList() override;
    void setGroupCaption(bool yours, const QString &caption) override;
    void setGroupTag(bool yours, const QString &tag) override;
    bool promptSaveChanges() override;

private:
    CheckBox *group(bool yours) const;
    void setGroupValue(bool yours, int value);

    frmMain &m_form;
};
