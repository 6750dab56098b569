// Start-up: the help file, the real services, and the main window until it closes.
#include "BuildSettings.h"
#include "app/frmMain.h"
#include "platform/CommonDialog.h"
#include "platform/Http.h"
#include "platform/MsgBox.h"
#include "core/ProgramFolder.h"
#include "platform/RankLibraryLoader.h"
#include "platform/Shell.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationVersion(QStringLiteral("1.0"));
    QGuiApplication::setDesktopFileName(QStringLiteral("quorvane"));

    const QString helpFile = ProgramFolder() + QStringLiteral("QuorvaneGuide.chm");

    Http http;
    RankLibraryLoader rankLibrary;
    QtMessageBox msgBox;
    QtCommonDialog dialog;
    QtShell shell;
    frmMain window({ http, rankLibrary, msgBox, dialog, shell },
                   { QString::fromUtf8(BuildSettings::SearchEngineHost),
                     QString::fromUtf8(BuildSettings::SearchEngineMapsHost) },
                   helpFile);
    msgBox.setParent(&window);
    dialog.setParent(&window);
    window.show();
    return app.exec();
}
