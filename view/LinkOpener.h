#pragma once
// Opening a listed address after a release over its cell, the hand pointer, the manual and the About box.
#include "view/FormState.h"

#include <QObject>
#include <QString>

class IShell;
class IMessageBox;

class LinkOpener : public QObject
{
    Q_OBJECT
public:
    // helpFile: the manual's path, ProgramFolder() + "QuorvaneGuide.chm".
    LinkOpener(
        FormControls &controls, IShell &shell, IMessageBox &msgBox, const QString &helpFile, QObject *parent = nullptr);

    // The hand over an address cell, the arrow elsewhere.
    void grdResults_MouseMove(int Button, int Shift, float X, float Y);
    // Any button over an address cell arms tmrURL with that cell's text; a later release wins.
    void grdResults_MouseUp(int Button, int Shift, float X, float Y);
    // Opens the address waiting in tmrURL.Tag and returns the timer to idle.
    void tmrURL_Timer();
    // Opens the manual through the desktop: the CHM in its viewer, else its HTML pages (the folder
    // "manual" beside it) in the browser, else a message that says why neither could be opened.
    void mnuManual_Click();
    // Shows a fresh About box, modal to the main window.
    void mnuAbout_Click();

private:
    FormControls &m_controls;
    IShell &m_shell;
    IMessageBox &m_msgBox;
    QString m_helpFile;
};
