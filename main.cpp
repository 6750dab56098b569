// Start-up: the engine to use, the help file, the real services, and the main window until it closes.
#include "BuildSettings.h"
#include "app/EngineChoice.h"
#include "app/LinkData.h"
#include "app/LinkDataCommands.h"
#include "app/LocalEngine.h"
#include "app/SettingsFile.h"
#include "app/frmMain.h"
#include "core/ProgramFolder.h"
#include "platform/CommonDialog.h"
#include "platform/Http.h"
#include "platform/MsgBox.h"
#include "platform/RankLibraryLoader.h"
#include "platform/Shell.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace {

// The write end of the pipe a stop signal is told through. A signal handler can reach nothing
// else; everything else in the program is handed down from here.
int stopSignalWriter = -1;

void onStopSignal(int)
{
    const int saved = errno;
    const char signalled = 1;
    (void)!::write(stopSignalWriter, &signalled, 1);
    errno = saved;
}

// What the command line asks for, read before any window system is needed, so that --help, a
// bad value and --set-default work without a display.
struct StartPlan
{
    int exitCode = -1; // 0 or more: end now with this status
    EngineChoice engine;
    QString report; // a report to open once the window is up
    QString settingsProblem; // the settings file could not be used: said once the window is up
};

void setApplicationNames()
{
    QCoreApplication::setApplicationName(QStringLiteral("Quorvane"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(BuildSettings::Version));
}

// ~/.config/quorvane/quorvane.conf, where the desktop keeps a program's settings. Named without
// opening it: what is there is read only by SettingsFile, which checks it first.
QString settingsPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/quorvane/quorvane.conf");
}

StartPlan readCommandLine(const QStringList &arguments)
{
    StartPlan plan;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Link research: the pages that link to your site and to a "
                                                    "competitor's, with their ranks."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption engineOption(QStringLiteral("engine"),
        QStringLiteral("Search and look up ranks at the engine on HOST:PORT (for example a local quorvane-engine "
                       "serve) instead of the built-in hosts; also read from %1.")
            .arg(QLatin1String(Engine::EnvironmentVariable)),
        QStringLiteral("HOST:PORT"));
    const QCommandLineOption indexOption(QStringLiteral("index"),
        QStringLiteral("Serve the index in FOLDER (written by quorvane-engine index) with a local engine of the "
                       "program's own, for as long as the window is open, and search it."),
        QStringLiteral("FOLDER"));
    const QCommandLineOption setDefault(QStringLiteral("set-default"),
        QStringLiteral("Save the --engine or --index given as the one to use whenever Quorvane starts without "
                       "either (in %1), or with neither go back to the built-in hosts; then end.")
            .arg(QDir::toNativeSeparators(settingsPath())));
    parser.addOption(engineOption);
    parser.addOption(indexOption);
    parser.addOption(setDefault);
    // The window system's own options (-platform offscreen, -style ...), which the application object
    // takes later, pass here unchanged.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const char *name : { "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
             "qwindowicon", "qwindowtitle", "display", "geometry", "style", "stylesheet", "session" }) {
        QCommandLineOption qtOption(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        qtOption.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qtOption);
    }
    for (const char *name : { "reverse", "widgetcount", "nograb", "dograb", "sync" }) {
        QCommandLineOption qtOption(QString::fromLatin1(name));
        qtOption.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qtOption);
    }
    parser.addPositionalArgument(QStringLiteral("FILE"),
        QStringLiteral("A report (.QVR) to open, as File > Open would."), QStringLiteral("[FILE]"));
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "quorvane: %s\n", qPrintable(parser.errorText()));
        plan.exitCode = 2;
        return plan;
    }
    if (parser.isSet(help)) {
        // The parser names the program by the path it was started from, which an installed launcher makes a
        // folder deep in lib/; the user types "quorvane".
        QString text = parser.helpText();
        const QString usage = QStringLiteral("Usage: ");
        if (text.startsWith(usage) && !arguments.isEmpty() && text.mid(usage.size()).startsWith(arguments.first()))
            text.replace(usage.size(), arguments.first().size(), QStringLiteral("quorvane"));
        std::fputs(qPrintable(text), stdout);
        plan.exitCode = 0;
        return plan;
    }
    if (parser.isSet(version)) {
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
            qPrintable(QCoreApplication::applicationVersion()));
        plan.exitCode = 0;
        return plan;
    }

    EngineSources sources;
    if (parser.isSet(engineOption))
        sources.engineOption = parser.value(engineOption);
    if (parser.isSet(indexOption))
        sources.indexOption = parser.value(indexOption);
    if (parser.isSet(setDefault)) {
        const EngineChoice given = Engine::Choose(EngineSources { sources.engineOption, sources.indexOption }, {});
        QString problem = given.error;
        if (given.ok && !given.indexFolder.isEmpty() && !QFileInfo(given.indexFolder).isDir())
            problem = QStringLiteral("--index \"%1\": no such folder").arg(given.indexFolder);
        else if (given.ok && !given.indexFolder.isEmpty()
            && QFileInfo(QDir(given.indexFolder).filePath(QStringLiteral("store.toc"))).size() <= 0
            && QFileInfo(QDir(given.indexFolder).filePath(QStringLiteral("data.mdb"))).size() <= 0)
            // Saved, it would make every later start fail; the engine checks the rest when it opens it.
            problem = QStringLiteral("--index \"%1\": not an index (no store.toc); give the folder that "
                                     "quorvane-engine index wrote")
                          .arg(given.indexFolder);
        if (!problem.isEmpty()) {
            std::fprintf(stderr, "quorvane: %s\n", qPrintable(problem));
            plan.exitCode = 2;
            return plan;
        }
        const QString folder
            = given.indexFolder.isEmpty() ? QString() : QFileInfo(given.indexFolder).absoluteFilePath();
        const QString engine = sources.engineOption.value_or(QString());
        QString saveProblem;
        if (!SettingsFile::write(settingsPath(), { engine, folder, false }, &saveProblem)) {
            std::fprintf(stderr, "quorvane: %s\n", qPrintable(saveProblem));
            plan.exitCode = 1;
            return plan;
        }
        const QString what = !folder.isEmpty() ? QStringLiteral("the index in ") + QDir::toNativeSeparators(folder)
            : !engine.isEmpty()                ? QStringLiteral("the engine at ") + engine
                                               : QStringLiteral("its built-in hosts");
        std::printf("Quorvane now starts with %s unless told otherwise (saved in %s).\n", qPrintable(what),
            qPrintable(QDir::toNativeSeparators(settingsPath())));
        plan.exitCode = 0;
        return plan;
    }

    sources.environment = qEnvironmentVariable(Engine::EnvironmentVariable);
    // Only where nothing given decides: a choice on the command line needs no settings file.
    if (!sources.engineOption && !sources.indexOption && sources.environment.isEmpty()) {
        SettingsFile::Values saved;
        SettingsFile::read(settingsPath(), &saved, &plan.settingsProblem);
        sources.settingEngine = saved.engine;
        sources.settingIndex = saved.index;
        sources.settingDemo = saved.demo;
    }
    plan.engine = Engine::Choose(sources,
        { QString::fromUtf8(BuildSettings::SearchEngineHost), QString::fromUtf8(BuildSettings::SearchEngineMapsHost),
            QString() });
    if (!plan.engine.ok) {
        std::fprintf(stderr, "quorvane: %s\n", qPrintable(plan.engine.error));
        plan.exitCode = 2;
        return plan;
    }
    if (const QStringList files = parser.positionalArguments(); !files.isEmpty())
        plan.report = QFileInfo(files.constFirst()).absoluteFilePath();
    return plan;
}

// While the window system starts, Qt's messages wait here: when it cannot start, Qt ends the program
// with a fatal message (an abort), and the user gets one line saying what to do instead.
bool startingWindowSystem = false;
QtMessageHandler qtHandler = nullptr;
struct HeldMessage
{
    QtMsgType type;
    QString text;
};
QList<HeldMessage> heldMessages;

void onQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (!startingWindowSystem) {
        qtHandler(type, context, text);
        return;
    }
    if (type != QtFatalMsg) {
        heldMessages.append({ type, text });
        return;
    }
    const QByteArray display = qgetenv("DISPLAY");
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    const QString why = display.isEmpty() && wayland.isEmpty()
        ? QStringLiteral("no display to open the window on (DISPLAY is not set)")
        : QStringLiteral("the display %1 cannot be reached")
              .arg(QString::fromLocal8Bit(display.isEmpty() ? wayland : display));
    std::fprintf(stderr,
        "quorvane: %s; start Quorvane in a desktop session, or name its display as in DISPLAY=:0 quorvane\n",
        qPrintable(why));
    std::fflush(stderr);
    ::_exit(1);
}

} // namespace

int main(int argc, char *argv[])
{
    // A stop signal (Ctrl+C on the terminal, the session ending) closes the window as File > Exit
    // does, so that the save prompt runs and the local engine ends with the program. The handler
    // only writes to a pipe that the event loop reads; no signal is blocked, so that the programs
    // started from here (the browser, the engine) get them as usual.
    int stopPipe[2] = { -1, -1 };
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        stopSignalWriter = stopPipe[1];
        struct sigaction action = {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int s : { SIGINT, SIGTERM, SIGHUP })
            ::sigaction(s, &action, nullptr);
    }

    StartPlan plan;
    {
        QCoreApplication commandLine(argc, argv);
        setApplicationNames();
        plan = readCommandLine(QCoreApplication::arguments());
    }
    if (plan.exitCode >= 0)
        return plan.exitCode;

    qtHandler = qInstallMessageHandler(onQtMessage);
    startingWindowSystem = true;
    QApplication app(argc, argv);
    startingWindowSystem = false;
    for (const HeldMessage &held : std::as_const(heldMessages))
        qtHandler(held.type, QMessageLogContext(), held.text);
    heldMessages.clear();
    setApplicationNames();
    QGuiApplication::setDesktopFileName(QStringLiteral("quorvane"));
    // From here on a stop signal closes what is open: the window, or a message shown before it.
    const int stopReader = stopPipe[0];
    QSocketNotifier stopNotifier(stopReader, QSocketNotifier::Read);
    stopNotifier.setEnabled(stopReader >= 0);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [stopReader] {
        char signalled[64];
        while (::read(stopReader, signalled, sizeof signalled) > 0) { }
        QApplication::closeAllWindows();
    });
    QtMessageBox msgBox;

    const EngineHosts builtIn { QString::fromUtf8(BuildSettings::SearchEngineHost),
        QString::fromUtf8(BuildSettings::SearchEngineMapsHost), QString() };
    // Its own client: asking an engine what it serves never waits for, or drops, a search's request.
    Http infoHttp;
    LinkData linkData({ builtIn, ProgramFolder() + QStringLiteral("quorvane-engine"),
                          ProgramFolder() + QStringLiteral("quorvane-demo-engine"), settingsPath() },
        infoHttp);
    QStringList startMessages;
    if (!plan.settingsProblem.isEmpty()) {
        std::fprintf(stderr, "quorvane: %s\n", qPrintable(plan.settingsProblem));
        startMessages << plan.settingsProblem;
    }
    LinkData::Choice choice;
    if (!plan.engine.indexFolder.isEmpty())
        choice = { LinkData::Kind::Index, plan.engine.indexFolder };
    else if (plan.engine.demo)
        choice = { LinkData::Kind::Demo, {} };
    else if (!plan.engine.hosts.RankHost.isEmpty())
        choice = { LinkData::Kind::Engine, plan.engine.hosts.SearchEngineHost };
    if (QString problem; !linkData.use(choice, &problem)) {
        // Asked for on the command line, the index is the run's purpose; a saved one that fails still
        // lets the window open, a report with it, and a Search then says what to choose.
        if (!plan.engine.fromSetting) {
            std::fprintf(stderr, "quorvane: %s\n", qPrintable(problem));
            msgBox.MsgBox(problem, MsgBoxStyle::Critical, QStringLiteral("Quorvane"));
            return 1;
        }
        const QString text = problem + QStringLiteral(" It is the saved choice. ") + LinkData::chooseAdvice();
        std::fprintf(stderr, "quorvane: %s\n", qPrintable(text));
        linkData.setUnusable(text);
        startMessages << text;
    }

    const QString helpFile = ProgramFolder() + QStringLiteral("QuorvaneGuide.chm");
    Http http;
    RankLibraryLoader rankLibrary(QString(), linkData.hosts().RankHost.toLatin1());
    QObject::connect(&linkData, &LinkData::changed, &app,
        [&rankLibrary, &linkData] { rankLibrary.setRankHost(linkData.hosts().RankHost.toLatin1()); });
    QtCommonDialog dialog;
    QtShell shell;
    frmMain window({ http, rankLibrary, msgBox, dialog, shell },
        { linkData.hosts().SearchEngineHost, linkData.hosts().SearchEngineMapsHost, QString() }, helpFile);
    msgBox.setParent(&window);
    dialog.setParent(&window);
    QtLinkDataDialogs dataDialogs(&window);
    window.attachLinkData(linkData, dataDialogs);

    window.show();
    // A report named at start (a double-click in a file manager) opens once the window is up, so that
    // its messages have a window to stand on; it needs no engine, so what could not be used at start is
    // said after it.
    QTimer::singleShot(0, &window, [&window, &msgBox, startMessages, path = plan.report] {
        if (!path.isEmpty())
            window.OpenReport(path);
        for (const QString &text : startMessages)
            msgBox.MsgBox(text, MsgBoxStyle::Exclamation, QStringLiteral("Link Data"));
    });
    return app.exec();
}
