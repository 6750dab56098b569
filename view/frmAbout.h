#pragma once
// The About box: program name and version, a line about what it does, and Close.
#include <QDialog>

class QLabel;
class QPushButton;

class frmAbout : public QDialog
{
    Q_OBJECT
public:
    explicit frmAbout(QWidget *owner = nullptr);

    QLabel *Image1 = nullptr;
    QLabel *lblStatus = nullptr;
    QLabel *Label1 = nullptr;
    QPushButton *cmdClose = nullptr;

    void cmdClose_Click();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void centreOnOwner();
};
