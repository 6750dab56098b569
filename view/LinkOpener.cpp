#include "view/LinkOpener.h"

#include "grid/LynxGrid.h"
#include "platform/MsgBox.h"
#include "platform/Shell.h"
#include "view/Controls.h"
#include "view/ShellOpen.h"
#include "view/frmAbout.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>

LinkOpener::LinkOpener(
    FormControls &controls, IShell &shell, IMessageBox &msgBox, const QString &helpFile, QObject *parent)
    : QObject(parent)
    , m_controls(controls)
    , m_shell(shell)
    , m_msgBox(msgBox)
    , m_helpFile(helpFile)
{ }

void LinkOpener::grdResults_MouseMove(int Button, int Shift, float X, float Y)
{
    Q_UNUSED(Button);
    Q_UNUSED(Shift);
    Q_UNUSED(X);
    Q_UNUSED(Y);
    LynxGrid &grid = *m_controls.grdResults;
    if (grid.MouseRow() == -1)
        grid.setMousePointer(LynxGrid::MousePointerDefault);
    else
        grid.setMousePointer(grid.MouseCol() == 0 ? LynxGrid::MousePointerCustom : LynxGrid::MousePointerDefault);
}

void LinkOpener::grdResults_MouseUp(int Button, int Shift, float X, float Y)
{
    Q_UNUSED(Button);
    Q_UNUSED(Shift);
    Q_UNUSED(X);
    Q_UNUSED(Y);
    LynxGrid &grid = *m_controls.grdResults;
    const int row = grid.MouseRow();
    if (row == -1) {
        grid.setMousePointer(LynxGrid::MousePointerDefault);
        return;
    }
    if (grid.MouseCol() != 0)
        return;
    // The text is taken now: sorting or removing rows during the wait must not change it.
    m_controls.tmrURL->Tag = grid.CellText(row, 0);
    m_controls.tmrURL->setEnabled(true);
}

void LinkOpener::tmrURL_Timer()
{
    Timer &timer = *m_controls.tmrURL;
    timer.setEnabled(false);
    const QString target = timer.Tag;
    timer.Tag.clear();
    ShellOpen(m_shell, m_controls.mainWindow, target);
}

void LinkOpener::mnuManual_Click()
{
    // Opened as local files, never read.
    const QFileInfo manual(m_helpFile);
    const bool chm = !m_helpFile.isEmpty() && manual.isFile();
    if (chm && m_shell.OpenUrl(QUrl::fromLocalFile(manual.absoluteFilePath())))
        return;
    const QFileInfo pages(manual.absolutePath() + QStringLiteral("/manual/index.html"));
    const bool html = !m_helpFile.isEmpty() && pages.isFile();
    if (html && m_shell.OpenUrl(QUrl::fromLocalFile(pages.absoluteFilePath())))
        return;
    const QString name = QDir::toNativeSeparators(manual.absoluteFilePath());
    const QString index = QDir::toNativeSeparators(pages.absoluteFilePath());
    m_msgBox.MsgBox(QStringLiteral("The user's manual cannot be opened: ")
            + (chm ? QStringLiteral("no program opens %1 (a CHM viewer such as xchm)").arg(name)
                   : QStringLiteral("%1 is missing").arg(name))
            + QStringLiteral(", and ")
            + (html ? QStringLiteral("no browser opens %1.").arg(index) : QStringLiteral("%1 is missing.").arg(index)),
        MsgBoxStyle::Exclamation, QStringLiteral("User's Manual"));
}

void LinkOpener::mnuAbout_Click()
{
    // A fresh box each time; the guard covers the owner going away while it is shown.
    QPointer<frmAbout> about = new frmAbout(m_controls.mainWindow);
    about->exec();
    delete about;
}
