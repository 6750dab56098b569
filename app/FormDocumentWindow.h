/*
 * Adapts the form to the interface without owning any widget, choosing between the paired controls
 * by the yours flag.
 */
#pragma once
// The main window as the document commands see it: its controls behind IDocumentWindow.
#include "app/DocumentWindow.h"

class frmMain;
class CheckBox;
class QLineEdit;

class FormDocumentWindow : public IDocumentWindow
{
public:
    explicit FormDocumentWindow(frmMain &form);

    QString address(bool yours) const override;
    void setAddress(bool yours, const QString &text) override;
    int groupValue(bool yours) const override;
    void setGroupValue(bool yours, int value) override;
    void setGroupTag(bool yours, const QString &tag) override;
    void setGroupCaption(bool yours, const QString &caption) override;
    void clearRows() override;
    void showGroup(bool yours) override;
    bool searching() const override;
    void requestStop() override;

private:
    CheckBox *group(bool yours) const;
    QLineEdit *addressBox(bool yours) const;

    // Held by reference and not owned, so the form must outlive this object.
    frmMain &m_form;
};
