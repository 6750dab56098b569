// Start-up: the engine to use, the help file, the real services, and the main window until it closes.
#include "BuildSettings.h"
#include "app/EngineChoice.h"
#include "app/frmMain.h"
#include "core/ProgramFolder.h"
#include "platform/CommonDialog.h"
#include "platform/Http.h"
#include "platform/MsgBox.h"
#include "platform/RankLibraryLoader.h"
#include "platform/Shell.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QTimer>
#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationVersion(QString::fromLatin1(BuildSettings::Version));
    QGuiApplication::setDesktopFileName(QStringLiteral("quorvane"));

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption engineOption(QStringLiteral("engine"),
        QStringLiteral("Search and look up ranks at the engine on HOST:PORT (for example a local quorvane-engine "
                       "serve) instead of the built-in hosts; also read from %1.")
            .arg(QLatin1String(Engine::EnvironmentVariable)),
        QStringLiteral("HOST:PORT"));
    parser.addOption(engineOption);
    parser.addPositionalArgument(QStringLiteral("FILE"),
        QStringLiteral("A report (.QVR) to open, as File > Open would."), QStringLiteral("[FILE]"));
    parser.process(app);

    const EngineChoice engine
        = Engine::Choose(parser.isSet(engineOption) ? std::optional<QString>(parser.value(engineOption)) : std::nullopt,
            qEnvironmentVariable(Engine::EnvironmentVariable),
            { QString::fromUtf8(BuildSettings::SearchEngineHost),
                QString::fromUtf8(BuildSettings::SearchEngineMapsHost), QString() });
    if (!engine.ok) {
        std::fprintf(stderr, "quorvane: %s\n", qPrintable(engine.error));
        return 2;
    }

    const QString helpFile = ProgramFolder() + QStringLiteral("QuorvaneGuide.chm");

    Http http;
    RankLibraryLoader rankLibrary(QString(), engine.hosts.RankHost.toLatin1());
    QtMessageBox msgBox;
    QtCommonDialog dialog;
    QtShell shell;
    frmMain window({ http, rankLibrary, msgBox, dialog, shell },
        { engine.hosts.SearchEngineHost, engine.hosts.SearchEngineMapsHost, QString() }, helpFile);
    msgBox.setParent(&window);
    dialog.setParent(&window);
    window.show();
    // A report named at start (a double-click in a file manager) opens once the window is up, so
    // that its messages have a window to stand on.
    if (const QStringList files = parser.positionalArguments(); !files.isEmpty()) {
        const QString path = QFileInfo(files.constFirst()).absoluteFilePath();
        QTimer::singleShot(0, &window, [&window, path] { window.OpenReport(path); });
    }
    return app.exec();
}
