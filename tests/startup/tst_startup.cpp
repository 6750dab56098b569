// Choosing the engine when the program starts: --engine HOST:PORT, --index FOLDER, the environment
// variable, the saved setting, the built-in hosts, and what a bad value gets; the local engine the
// program starts for an index, and that it ends with the program however the program ends.
#include "app/EngineChoice.h"
#include "app/LocalEngine.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <optional>
#include <sys/stat.h>

namespace {
const EngineHosts BuiltIn { "search.built.test", "maps.built.test", "" };

// A test row's option: "<none>" when --engine is not given at all.
std::optional<QString> optionOf(const QString &text)
{
    return text == QLatin1String("<none>") ? std::nullopt : std::optional<QString>(text);
}

// The processes whose parent is pid, from every thread's list.
QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile list(tasks + u'/' + task + QStringLiteral("/children"));
        if (list.open(QIODevice::ReadOnly))
            for (const QByteArray &child : list.readAll().split(' '))
                if (!child.trimmed().isEmpty())
                    children << child.trimmed().toLongLong();
    }
    return children;
}

QString commandLineOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll().replace('\0', ' ')).trimmed()
                                          : QString();
}

// A process that is gone, or a zombie nobody reaped yet, runs no more.
bool running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) != "Z";
}

#ifdef QUORVANE_PROGRAM
// The real program, offscreen, with the engine variable set to environment ("" as if unset) and
// its settings in a folder of the test's.
void startProgram(QProcess &program, const QStringList &arguments, const QString &environment,
    const QString &configFolder = QString())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert(QString::fromLatin1(Engine::EnvironmentVariable), environment);
    if (!configFolder.isEmpty())
        env.insert("XDG_CONFIG_HOME", configFolder);
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(QUORVANE_PROGRAM), arguments);
}

#endif
} // namespace

class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    void choose_data();
    void choose();
    void goodAddress_data();
    void goodAddress();
    void badAddress_data();
    void badAddress();
    void errorShowsTheValueHarmlessly();
    void programRefusesABadEngine_data();
    void programRefusesABadEngine();
    void programStartsWithAGoodEngine_data();
    void programStartsWithAGoodEngine();
    void failuresNameTheEngine_data();
    void failuresNameTheEngine();
    void precedence_data();
    void precedence();
    void helpAndBadOptionsNeedNoDisplay_data();
    void helpAndBadOptionsNeedNoDisplay();
    void localEngineServesAndEnds();
    void localEngineFailures_data();
    void localEngineFailures();
    void localEngineAddress_data();
    void localEngineAddress();
    void programServesTheIndexAndEndsTheEngine_data();
    void programServesTheIndexAndEndsTheEngine();
    void programWithABrokenIndexSaysSo_data();
    void programWithABrokenIndexSaysSo();
    void programWithAnUnusableSettingsFile_data();
    void programWithAnUnusableSettingsFile();
    void programWithAMovedIndexOpensAReport();

private:
    void makeIndex();
    QTemporaryDir m_work;
    QString m_index;
};

// A small generated graph, indexed: what `quorvane-engine index` leaves a user.
void TestStartup::makeIndex()
{
#if defined(QUORVANE_GRAPHGEN) && defined(QUORVANE_ENGINE_PROGRAM)
    if (!m_index.isEmpty())
        return;
    const QString release = m_work.filePath(QStringLiteral("release"));
    QProcess generate;
    generate.start(QStringLiteral(QUORVANE_GRAPHGEN),
        { "--level", "domain", "--nodes", "200", "--edges", "2000", "--site", "com.example-garden:50", release });
    QVERIFY(generate.waitForFinished(60000) && generate.exitCode() == 0);
    QProcess index;
    index.start(QStringLiteral(QUORVANE_ENGINE_PROGRAM), { "index", release, m_work.filePath("index") });
    QVERIFY2(index.waitForFinished(60000) && index.exitCode() == 0, index.readAllStandardError().constData());
    m_index = m_work.filePath(QStringLiteral("index"));
#else
    QSKIP("the engine is not built in this configuration");
#endif
}

void TestStartup::failuresNameTheEngine_data()
{
    QTest::addColumn<QString>("description"); // the HTTP client's
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("shown");
    const QString local = QStringLiteral("http://127.0.0.1:18621/search?q=link:x");
    QTest::newRow("refused here") << "Connection refused" << local
                                  << "Connection refused by the engine at 127.0.0.1:18621; is quorvane-engine serve "
                                     "running?";
    QTest::newRow("refused on IPv6 loopback") << "Connection refused"
                                              << "http://[::1]:8766/tbr"
                                              << "Connection refused by the engine at [::1]:8766; is quorvane-engine "
                                                 "serve running?";
    QTest::newRow("refused elsewhere") << "Connection refused"
                                       << "http://engine.lan:8080/search"
                                       << "Connection refused by the engine at engine.lan:8080";
    QTest::newRow("unknown host") << "Host not found"
                                  << "http://engine.invalid:8080/search"
                                  << "Host not found: the engine's host engine.invalid is unknown; check the engine "
                                     "address (--engine, QUORVANE_ENGINE or the saved setting)";
    QTest::newRow("silent engine") << "No data from the server for 60 seconds" << local
                                   << "No data from the engine at 127.0.0.1:18621 for 60 seconds";
    QTest::newRow("closed before answering") << "Connection closed by the server before it answered" << local
                                             << "Connection closed by the engine at 127.0.0.1:18621 before it answered";
    QTest::newRow("odd head") << "The server sent more than 20 interim answers" << local
                              << "The engine at 127.0.0.1:18621 sent more than 20 interim answers";
    QTest::newRow("status") << "HTTP 503 Service Unavailable"
                            << "http://www.built.test/search"
                            << "HTTP 503 Service Unavailable (the engine at www.built.test)";
}

// A failed request's description names the engine, never only the address the user typed.
void TestStartup::failuresNameTheEngine()
{
    QFETCH(QString, description);
    QFETCH(QString, url);
    QFETCH(QString, shown);
    QCOMPARE(Engine::DescribeFailure(description, url), shown);
}

void TestStartup::precedence_data()
{
    QTest::addColumn<QString>("engineOption"); // "<none>": not given
    QTest::addColumn<QString>("indexOption");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QString>("settingEngine");
    QTest::addColumn<QString>("settingIndex");
    QTest::addColumn<QString>("expected"); // "host H", "index F", "built-in" or "error: START"

    const QString none = QStringLiteral("<none>");
    QTest::newRow("nothing: built-in") << none << none << ""
                                       << ""
                                       << ""
                                       << "built-in";
    QTest::newRow("setting engine") << none << none << ""
                                    << "saved.lan:1"
                                    << ""
                                    << "host saved.lan:1";
    QTest::newRow("setting index") << none << none << ""
                                   << ""
                                   << "/data/index"
                                   << "index /data/index";
    QTest::newRow("variable beats setting") << none << none << "env.lan:2"
                                            << "saved.lan:1"
                                            << "/data/index"
                                            << "host env.lan:2";
    QTest::newRow("--engine beats variable and setting") << "opt.lan:3" << none << "env.lan:2"
                                                         << "saved.lan:1"
                                                         << "/data/index"
                                                         << "host opt.lan:3";
    QTest::newRow("--index beats variable and setting") << none << "/other/index"
                                                        << "env.lan:2"
                                                        << "saved.lan:1"
                                                        << ""
                                                        << "index /other/index";
    QTest::newRow("--engine and --index") << "opt.lan:3"
                                          << "/other/index"
                                          << ""
                                          << ""
                                          << ""
                                          << "error: --engine and --index name two engines";
    QTest::newRow("empty --index") << none << ""
                                   << ""
                                   << ""
                                   << ""
                                   << "error: --index \"\": no index folder";
    QTest::newRow("bad setting engine") << none << none << ""
                                        << "saved.lan"
                                        << ""
                                        << "error: The saved engine setting \"saved.lan\": no port";
    QTest::newRow("bad setting, good variable") << none << none << "env.lan:2"
                                                << "saved.lan"
                                                << ""
                                                << "host env.lan:2";
}

void TestStartup::precedence()
{
    QFETCH(QString, engineOption);
    QFETCH(QString, indexOption);
    QFETCH(QString, environment);
    QFETCH(QString, settingEngine);
    QFETCH(QString, settingIndex);
    QFETCH(QString, expected);

    const EngineChoice c = Engine::Choose(
        EngineSources { optionOf(engineOption), optionOf(indexOption), environment, settingEngine, settingIndex },
        BuiltIn);
    QString got;
    if (!c.ok)
        got = QStringLiteral("error: ") + c.error;
    else if (!c.indexFolder.isEmpty())
        got = QStringLiteral("index ") + c.indexFolder;
    else if (c.hosts.SearchEngineHost == BuiltIn.SearchEngineHost)
        got = QStringLiteral("built-in");
    else
        got = QStringLiteral("host ") + c.hosts.SearchEngineHost;
    QVERIFY2(got.startsWith(expected), qPrintable(got));
    if (got.startsWith(QLatin1String("host "))) {
        QCOMPARE(c.hosts.SearchEngineMapsHost, c.hosts.SearchEngineHost);
        QCOMPARE(c.hosts.RankHost, c.hosts.SearchEngineHost);
    }
}

// Nothing of these needs a window system: with none to be had, they still answer.
void TestStartup::helpAndBadOptionsNeedNoDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out"); // what standard output holds
    QTest::addColumn<QString>("errorLine"); // the one line on standard error, "" for none
    QTest::newRow("--help") << QStringList { "--help" } << 0 << "--index <FOLDER>"
                            << "";
    QTest::newRow("--version") << QStringList { "--version" } << 0 << "Quorvane "
                               << "";
    QTest::newRow("--engine without a value") << QStringList { "--engine" } << 2 << ""
                                              << "quorvane: Missing value after '--engine'.";
    QTest::newRow("--index without a value") << QStringList { "--index" } << 2 << ""
                                             << "quorvane: Missing value after '--index'.";
    QTest::newRow("unknown option") << QStringList { "--enigne=x:1" } << 2 << ""
                                    << "quorvane: Unknown option 'enigne'.";
    QTest::newRow("bad engine") << QStringList { "--engine", "x" } << 2 << ""
                                << "quorvane: --engine \"x\": no port; give HOST:PORT, for example 127.0.0.1:8765";
    QTest::newRow("--help names the program as typed")
        << QStringList { "--help" } << 0 << "Usage: quorvane [options] [FILE]\n"
        << "";
    // Saved, it would make every later start fail.
    QTest::newRow("--set-default of a folder that is no index")
        << QStringList { "--set-default", "--index", "/" } << 2 << ""
        << "quorvane: --index \"/\": not an index (no store.toc); give the folder that quorvane-engine index wrote";
    // The window is what needs the display: one line says so, and the status says it failed.
    QTest::newRow("no display")
        << QStringList {} << 1 << ""
        << "quorvane: no display to open the window on (DISPLAY is not set); start Quorvane in a desktop "
           "session, or name its display as in DISPLAY=:0 quorvane";
    QTest::newRow("no display, a report named")
        << QStringList { "/nowhere/report.qvr" } << 1 << ""
        << "quorvane: no display to open the window on (DISPLAY is not set); start Quorvane in a desktop "
           "session, or name its display as in DISPLAY=:0 quorvane";
    QTest::newRow("--set-default of a missing folder")
        << QStringList { "--set-default", "--index", "/nowhere/index" } << 2 << ""
        << "quorvane: --index \"/nowhere/index\": no such folder";
}

void TestStartup::helpAndBadOptionsNeedNoDisplay()
{
#ifndef QUORVANE_PROGRAM
    QSKIP("the program is not built in this configuration");
#else
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, errorLine);
    QTemporaryDir config;
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A window system that cannot be had: the X one, with no display named.
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("XDG_CONFIG_HOME", config.path());
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(QUORVANE_PROGRAM), arguments);
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), status);
    const QString stdOut = QString::fromLocal8Bit(program.readAllStandardOutput());
    const QString stdErr = QString::fromLocal8Bit(program.readAllStandardError());
    if (out.isEmpty())
        QCOMPARE(stdOut, QString());
    else
        QVERIFY2(stdOut.contains(out), qPrintable(stdOut));
    if (errorLine.isEmpty())
        QCOMPARE(stdErr, QString());
    else
        QCOMPARE(stdErr, errorLine + u'\n');
#endif
}

// Served on loopback, then ended with the object; no process is left.
void TestStartup::localEngineServesAndEnds()
{
    makeIndex();
#ifdef QUORVANE_ENGINE_PROGRAM
    qint64 pid = 0;
    {
        LocalEngine engine { QStringLiteral(QUORVANE_ENGINE_PROGRAM) };
        QString error;
        QVERIFY2(engine.start(m_index, LocalEngine::StartTimeoutMs, &error), qPrintable(error));
        pid = engine.processId();
        QVERIFY(running(pid));
        QVERIFY2(engine.address().startsWith(QLatin1String("127.0.0.1:")), qPrintable(engine.address()));
        QVERIFY(Engine::CheckAddress(engine.address()).isEmpty());
        QVERIFY(commandLineOf(pid).endsWith(QStringLiteral("serve ") + m_index + QStringLiteral(" --port 0")));
    }
    QVERIFY(!running(pid));
#endif
}

void TestStartup::localEngineFailures_data()
{
    QTest::addColumn<QString>("program"); // "engine", or a script's text
    QTest::addColumn<QString>("index"); // "" for the test's good index
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("limitMs");
    // An engine that ends by itself is given all the time a loaded machine may need to start it; only the
    // one that never answers must be waited for to the limit.
    QTest::newRow("missing index") << "engine"
                                   << "/nowhere/index"
                                   << "quorvane-engine serve: cannot open the index /nowhere/index: "
                                   << LocalEngine::StartTimeoutMs;
    QTest::newRow("a folder that is no index")
        << "engine"
        << "/"
        << "quorvane-engine serve: cannot open the index /:" << LocalEngine::StartTimeoutMs;
    QTest::newRow("an engine that never names its port")
        << "#!/bin/sh\nexec sleep 600\n"
        << ""
        << "quorvane-engine serve %1 did not report its port within 1 seconds" << 1000;
    QTest::newRow("an index folder with %2 in its name")
        << "#!/bin/sh\nexec sleep 600\n"
        << "/nowhere/idx%2Fa"
        << "quorvane-engine serve /nowhere/idx%2Fa did not report its port within 1 seconds" << 1000;
    QTest::newRow("no engine program") << ""
                                       << ""
                                       << "/nowhere/quorvane-engine cannot be run: " << LocalEngine::StartTimeoutMs;
}

void TestStartup::localEngineFailures()
{
    QFETCH(QString, program);
    QFETCH(QString, index);
    QFETCH(QString, reason);
    QFETCH(int, limitMs);
    makeIndex();
#ifdef QUORVANE_ENGINE_PROGRAM
    QString executable = QStringLiteral(QUORVANE_ENGINE_PROGRAM);
    if (program.isEmpty()) {
        executable = QStringLiteral("/nowhere/quorvane-engine");
    } else if (program != u"engine") {
        executable = m_work.filePath(QStringLiteral("silent-engine"));
        QFile script(executable);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(program.toLatin1());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QString folder = index.isEmpty() ? m_index : index;
    LocalEngine engine(executable);
    QString error;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!engine.start(folder, limitMs, &error));
    if (limitMs < LocalEngine::StartTimeoutMs) {
        QVERIFY2(clock.elapsed() >= limitMs - 50, "the start gave up before its limit");
        QVERIFY2(clock.elapsed() < limitMs + 30000, "the start waited far past its limit");
    }
    QVERIFY2(error.startsWith(reason.contains(QLatin1String("%1")) ? reason.arg(folder) : reason), qPrintable(error));
    QVERIFY(!error.contains(u'\n'));
    const qint64 pid = engine.processId();
    QVERIFY(pid == 0 || !running(pid));
#endif
}

void TestStartup::localEngineAddress_data()
{
    QTest::addColumn<QString>("said"); // the engine's first line
    QTest::addColumn<QString>("address");
    QTest::newRow("IPv4") << "listening on 127.0.0.1:4321"
                          << "127.0.0.1:4321";
    // Without brackets the port would read as one more group of the address.
    QTest::newRow("IPv6 loopback") << "listening on ::1:4321"
                                   << "[::1]:4321";
    QTest::newRow("IPv6") << "listening on fd00:0:0:1::7:80"
                          << "[fd00:0:0:1::7]:80";
}

void TestStartup::localEngineAddress()
{
    QFETCH(QString, said);
    QFETCH(QString, address);
    const QString executable = m_work.filePath(QStringLiteral("saying-engine"));
    QFile script(executable);
    QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
    script.write(QStringLiteral("#!/bin/sh\necho '%1'\nexec sleep 600\n").arg(said).toLatin1());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    LocalEngine engine(executable);
    QString error;
    QVERIFY2(engine.start(m_work.path(), LocalEngine::StartTimeoutMs, &error), qPrintable(error));
    QCOMPARE(engine.address(), address);
    QVERIFY2(Engine::CheckAddress(engine.address()).isEmpty(), qPrintable(Engine::CheckAddress(engine.address())));
}

void TestStartup::programServesTheIndexAndEndsTheEngine_data()
{
    QTest::addColumn<QString>("how"); // how the index is chosen
    QTest::addColumn<QString>("end"); // how the program ends
    QTest::newRow("--index, window closed") << "option"
                                            << "close";
    QTest::newRow("setting, window closed") << "setting"
                                            << "close";
    QTest::newRow("setting, program killed") << "setting"
                                             << "kill";
    QTest::newRow("--index, program crashes") << "option"
                                              << "crash";
}

// The program starts the engine on the index, and the engine goes with it: after a close of the
// window (here by the stop signal, which closes it as File > Exit does), a kill or a crash.
void TestStartup::programServesTheIndexAndEndsTheEngine()
{
#ifndef QUORVANE_PROGRAM
    QSKIP("the program is not built in this configuration");
#else
    QFETCH(QString, how);
    QFETCH(QString, end);
    makeIndex();
    QTemporaryDir config;
    QStringList arguments;
    if (how == u"option") {
        arguments = { "--index", m_index };
    } else {
        QProcess save;
        startProgram(save, { "--set-default", "--index", m_index }, "", config.path());
        QVERIFY(save.waitForFinished(30000));
        QCOMPARE(save.exitCode(), 0);
        QVERIFY2(save.readAllStandardOutput().contains(QFile::encodeName(m_index)), "the setting was not confirmed");
        QVERIFY(QFile::exists(config.path() + QStringLiteral("/quorvane/quorvane.conf")));
    }
    QProcess program;
    startProgram(program, arguments, "", config.path());
    QVERIFY(program.waitForStarted());
    qint64 child = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const qint64 pid : childrenOf(program.processId()))
                if (commandLineOf(pid).contains(QLatin1String("quorvane-engine serve ") + m_index))
                    child = pid;
            return child != 0;
        }(),
        30000);
    QVERIFY2(!program.waitForFinished(1000), program.readAllStandardError().constData());
    if (end == u"close")
        ::kill(pid_t(program.processId()), SIGTERM);
    else if (end == u"kill")
        ::kill(pid_t(program.processId()), SIGKILL);
    else
        ::kill(pid_t(program.processId()), SIGABRT); // as abort() ends it; a sanitizer leaves this signal alone
    QVERIFY(program.waitForFinished(20000));
    if (end == u"close") {
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
    } else {
        QCOMPARE(program.exitStatus(), QProcess::CrashExit);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!running(child), 10000);
#endif
}

void TestStartup::programWithABrokenIndexSaysSo_data()
{
    QTest::addColumn<bool>("saved"); // the index is the saved default, not --index
    QTest::newRow("--index") << false;
    QTest::newRow("the saved default") << true;
}

// A broken index is said on the terminal and in a message box, naming the folder once, and leaves no
// engine behind. Asked for by --index, the run ends with the box; a saved default that fails still
// opens the window (a report may need no engine), and says that it is the saved choice.
void TestStartup::programWithABrokenIndexSaysSo()
{
#ifndef QUORVANE_PROGRAM
    QSKIP("the program is not built in this configuration");
#else
    QFETCH(bool, saved);
    QTemporaryDir config;
    QTemporaryDir broken;
    QFile junk(broken.filePath(QStringLiteral("store.toc")));
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(8192, 'x'));
    junk.close();
    if (saved) {
        QProcess save;
        startProgram(save, { "--set-default", "--index", broken.path() }, "", config.path());
        QVERIFY(save.waitForFinished(30000));
        QCOMPARE(save.exitCode(), 0);
    }
    QProcess program;
    startProgram(program, saved ? QStringList() : QStringList { "--index", broken.path() }, "", config.path());
    QVERIFY(program.waitForStarted());
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += program.readAllStandardError()).contains("cannot be searched"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT((said += program.readAllStandardError()).contains(".\n"), 10000);
    QByteArray line;
    for (const QByteArray &l : said.split('\n'))
        if (l.startsWith("quorvane: "))
            line = l;
    const QByteArray folder = QFile::encodeName(broken.path());
    QVERIFY2(line.startsWith("quorvane: The index in " + folder + " cannot be searched: store.toc is damaged"),
        line.constData());
    QCOMPARE(line.count(folder), 1);
    QVERIFY2(!line.contains("quorvane-engine serve:"), line.constData());
    QCOMPARE(line.contains("It is the saved choice. Choose the link data in the Link Data menu"), saved);
    for (const qint64 pid : childrenOf(program.processId()))
        QVERIFY2(!running(pid) || !commandLineOf(pid).contains(QLatin1String("quorvane-engine")),
            qPrintable(commandLineOf(pid)));
    ::kill(pid_t(program.processId()), SIGTERM);
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), saved ? 0 : 1);
#endif
}

void TestStartup::programWithAnUnusableSettingsFile_data()
{
    QTest::addColumn<QString>("make");
    QTest::addColumn<QString>("why");
    QTest::newRow("a named pipe") << "fifo"
                                  << "it is a named pipe, not a regular file";
    QTest::newRow("100 MB") << "huge"
                            << "the file is larger than 65536 bytes";
}

// A settings file that is no settings file holds no start: the window opens with the built-in hosts
// and says why, and a stop signal ends the program as usual.
void TestStartup::programWithAnUnusableSettingsFile()
{
#ifndef QUORVANE_PROGRAM
    QSKIP("the program is not built in this configuration");
#else
    QFETCH(QString, make);
    QFETCH(QString, why);
    QTemporaryDir config;
    QVERIFY(QDir().mkpath(config.filePath(QStringLiteral("quorvane"))));
    const QString settings = config.filePath(QStringLiteral("quorvane/quorvane.conf"));
    if (make == u"fifo") {
        QVERIFY(::mkfifo(QFile::encodeName(settings).constData(), 0600) == 0);
    } else {
        QFile f(settings);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("index=/x\n") > 0 && f.resize(100 * 1024 * 1024));
    }
    QProcess program;
    startProgram(program, {}, "", config.path());
    QVERIFY(program.waitForStarted());
    QByteArray said;
    const QByteArray line = "quorvane: The settings file " + QFile::encodeName(settings)
        + " cannot be used: " + why.toUtf8() + ". Quorvane starts with its built-in hosts";
    QTRY_VERIFY_WITH_TIMEOUT((said += program.readAllStandardError()).contains(line), 30000);
    QCOMPARE(program.state(), QProcess::Running);
    ::kill(pid_t(program.processId()), SIGTERM);
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    // Left as it was: a save goes only over a settings file.
    QVERIFY(!QFileInfo(settings).isFile() || QFileInfo(settings).size() == 100 * 1024 * 1024);
#endif
}

// A saved index that was moved: the window opens, and a report named at start opens in it (seen from
// outside by what Open does to the folder: it removes what a killed save left beside the report).
void TestStartup::programWithAMovedIndexOpensAReport()
{
#ifndef QUORVANE_PROGRAM
    QSKIP("the program is not built in this configuration");
#else
    QTemporaryDir config;
    QTemporaryDir work;
    const QString index = work.filePath(QStringLiteral("index"));
    QVERIFY(QDir().mkpath(index));
    QFile junk(index + QStringLiteral("/store.toc"));
    QVERIFY(junk.open(QIODevice::WriteOnly) && junk.write(QByteArray(8192, 'x')) == 8192);
    junk.close();
    QProcess save;
    startProgram(save, { "--set-default", "--index", index }, "", config.path());
    QVERIFY(save.waitForFinished(30000));
    QCOMPARE(save.exitCode(), 0);
    QVERIFY(QDir(index).removeRecursively());

    const QString report = work.filePath(QStringLiteral("mine.QVR"));
    QVERIFY(QFile::copy(QStringLiteral(QUORVANE_TEST_DATA "/reports/sample.qvr"), report));
    const QString leftover = work.filePath(QStringLiteral(".mine.QVR.quorvane-save-k1ll3d"));
    QFile left(leftover);
    QVERIFY(left.open(QIODevice::WriteOnly) && left.write("half a save") > 0);
    left.close();

    QProcess program;
    startProgram(program, { report }, "", config.path());
    QVERIFY(program.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(leftover), 30000);
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += program.readAllStandardError()).contains("It is the saved choice."), 30000);
    QVERIFY2(said.contains("quorvane: There is no folder " + QFile::encodeName(index) + " (moved or deleted?)"),
        said.constData());
    QCOMPARE(program.state(), QProcess::Running);
    ::kill(pid_t(program.processId()), SIGTERM);
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), 0);
#endif
}

void TestStartup::choose_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("host"); // every one of the three; "" for the built-in ones
    QTest::addColumn<QString>("errorStart");

    QTest::newRow("neither") << "<none>"
                             << "" << true << ""
                             << "";
    QTest::newRow("option") << "127.0.0.1:48240"
                            << "" << true << "127.0.0.1:48240"
                            << "";
    QTest::newRow("environment") << "<none>"
                                 << "engine.lan:8080" << true << "engine.lan:8080"
                                 << "";
    QTest::newRow("option wins") << "127.0.0.1:48241"
                                 << "engine.lan:8080" << true << "127.0.0.1:48241"
                                 << "";
    QTest::newRow("option wins over a bad variable") << "127.0.0.1:48241"
                                                     << "nonsense" << true << "127.0.0.1:48241"
                                                     << "";
    QTest::newRow("a bad option does not fall back") << "nonsense"
                                                     << "engine.lan:8080" << false << ""
                                                     << "--engine \"nonsense\": ";
    QTest::newRow("bad variable") << "<none>"
                                  << "engine.lan" << false << ""
                                  << "QUORVANE_ENGINE \"engine.lan\": ";
    QTest::newRow("empty option") << ""
                                  << "" << false << ""
                                  << "--engine \"\": ";
}

void TestStartup::choose()
{
    QFETCH(QString, option);
    QFETCH(QString, environment);
    QFETCH(bool, ok);
    QFETCH(QString, host);
    QFETCH(QString, errorStart);

    const EngineChoice choice = Engine::Choose(optionOf(option), environment, BuiltIn);
    QCOMPARE(choice.ok, ok);
    if (!ok) {
        QVERIFY2(choice.error.startsWith(errorStart), qPrintable(choice.error));
        QVERIFY2(choice.error.endsWith("give HOST:PORT, for example 127.0.0.1:8765"), qPrintable(choice.error));
        return;
    }
    QVERIFY(choice.error.isEmpty());
    if (host.isEmpty()) {
        QCOMPARE(choice.hosts.SearchEngineHost, BuiltIn.SearchEngineHost);
        QCOMPARE(choice.hosts.SearchEngineMapsHost, BuiltIn.SearchEngineMapsHost);
        QCOMPARE(choice.hosts.RankHost, QString());
    } else {
        // One engine answers all three.
        QCOMPARE(choice.hosts.SearchEngineHost, host);
        QCOMPARE(choice.hosts.SearchEngineMapsHost, host);
        QCOMPARE(choice.hosts.RankHost, host);
    }
}

void TestStartup::goodAddress_data()
{
    QTest::addColumn<QString>("address");
    for (const char *address : { "127.0.0.1:8765", "localhost:1", "engine.example.test:65535", "Engine-2.LAN:80",
             "a.b-c.d:08080", "[::1]:8080", "[2001:db8::1]:443", "[::ffff:127.0.0.1]:80", "xn--bcher-kva.test:80" })
        QTest::newRow(address) << QString::fromLatin1(address);
    QTest::newRow("63-character label") << QString(63, u'a') + ".test:80";
    QTest::newRow("253-character name") << (QString(63, u'a') + u'.').repeated(3) + QString(61, u'b') + ":80";
}

void TestStartup::goodAddress()
{
    QFETCH(QString, address);
    QCOMPARE(Engine::CheckAddress(address), QString());
}

void TestStartup::badAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("reason");

    const QString port = "the port must be a number from 1 to 65535";
    const QString name
        = "not a host name (letters, digits and hyphens, in labels of 1 to 63 characters joined by dots)";
    QTest::newRow("empty") << ""
                           << "no engine address";
    QTest::newRow("no port") << "127.0.0.1"
                             << "no port";
    QTest::newRow("empty port") << "127.0.0.1:" << port;
    QTest::newRow("port 0") << "127.0.0.1:0" << port;
    QTest::newRow("port 65536") << "127.0.0.1:65536" << port;
    QTest::newRow("port with sign") << "127.0.0.1:+80" << port;
    QTest::newRow("port with letters") << "127.0.0.1:8a" << port;
    QTest::newRow("six-digit port") << "127.0.0.1:000080" << port;
    QTest::newRow("path after the port") << "engine.test:80/search" << port;
    QTest::newRow("query after the port") << "engine.test:80?q=1" << port;
    QTest::newRow("fragment after the port") << "engine.test:80#x" << port;
    QTest::newRow("no host") << ":80"
                             << "no host";
    QTest::newRow("scheme") << "http://engine.test:80" << name;
    QTest::newRow("user part") << "user@engine.test:80" << name;
    QTest::newRow("path in the host") << "engine.test/x:80" << name;
    QTest::newRow("escape in the host") << "engine%2Etest:80" << name;
    QTest::newRow("space") << "engine test:80" << name;
    QTest::newRow("line break") << "engine.test\r\nX-Evil: 1:80" << name;
    QTest::newRow("not ASCII") << QStringLiteral("b\u00FCcher.test:80") << name;
    QTest::newRow("empty label") << "engine..test:80" << name;
    QTest::newRow("trailing dot") << "engine.test.:80" << name;
    QTest::newRow("leading hyphen") << "-engine.test:80" << name;
    QTest::newRow("trailing hyphen") << "engine-.test:80" << name;
    QTest::newRow("64-character label") << QString(64, u'a') + ".test:80" << name;
    QTest::newRow("254-character name") << (QString(63, u'a') + u'.').repeated(3) + QString(62, u'b') + ":80"
                                        << "the host name is longer than 253 characters";
    QTest::newRow("far too long") << QString(5000, u'a') + ":80"
                                  << "the address is too long";
    QTest::newRow("short IPv4") << "10.1:80"
                                << "not a whole IPv4 address";
    QTest::newRow("IPv4 out of range") << "256.1.1.1:80"
                                       << "not a whole IPv4 address";
    QTest::newRow("bare IPv6") << "::1:80"
                               << "an IPv6 address goes in brackets, as in [::1]:8765";
    QTest::newRow("IPv6 without port") << "[::1]"
                                       << "no port after the IPv6 address";
    QTest::newRow("IPv6 without colon") << "[::1]80"
                                        << "no port after the IPv6 address";
    QTest::newRow("IPv6 unclosed") << "[::1:80"
                                   << "the IPv6 address has no closing \"]\"";
    QTest::newRow("IPv6 zone") << "[fe80::1%eth0]:80"
                               << "not an IPv6 address";
    QTest::newRow("IPv6 with a path") << "[::1/x]:80"
                                      << "not an IPv6 address";
    QTest::newRow("not IPv6") << "[zz::1]:80"
                              << "not an IPv6 address";
    QTest::newRow("IPv6 with a bad port") << "[::1]:99999" << port;
}

void TestStartup::badAddress()
{
    QFETCH(QString, address);
    QFETCH(QString, reason);
    QCOMPARE(Engine::CheckAddress(address), reason);
}

// The message goes to a terminal: a control character in the value is shown, not sent; a huge
// value is cut.
void TestStartup::errorShowsTheValueHarmlessly()
{
    const EngineChoice escape = Engine::Choose(QStringLiteral("x\x1b[2J:80"), {}, BuiltIn);
    QVERIFY(!escape.ok);
    QVERIFY2(escape.error.startsWith("--engine \"x\\x1b[2J:80\": "), qPrintable(escape.error));

    const EngineChoice huge = Engine::Choose(QString(5000, u'a'), {}, BuiltIn);
    QVERIFY(!huge.ok);
    QVERIFY2(huge.error.size() < 300, qPrintable(huge.error));
    QVERIFY(huge.error.startsWith("--engine \"" + QString(80, u'a') + "...\": "));
}

void TestStartup::programRefusesABadEngine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QString>("message");

    QTest::newRow("option") << QStringList { "--engine", "127.0.0.1" } << ""
                            << "quorvane: --engine \"127.0.0.1\": no port; give HOST:PORT, for example 127.0.0.1:8765";
    QTest::newRow("option with =") << QStringList { "--engine=a/b:1" } << ""
                                   << "quorvane: --engine \"a/b:1\": not a host name (letters, digits and hyphens, "
                                      "in labels of 1 to 63 characters joined by dots); give HOST:PORT, for "
                                      "example 127.0.0.1:8765";
    QTest::newRow("variable") << QStringList {} << "127.0.0.1:0"
                              << "quorvane: QUORVANE_ENGINE \"127.0.0.1:0\": the port must be a number from 1 to "
                                 "65535; give HOST:PORT, for example 127.0.0.1:8765";
    QTest::newRow("bad option, good variable") << QStringList { "--engine", "x" } << "127.0.0.1:48242"
                                               << "quorvane: --engine \"x\": no port; give HOST:PORT, for example "
                                                  "127.0.0.1:8765";
}

void TestStartup::programRefusesABadEngine()
{
#ifndef QUORVANE_PROGRAM
    QSKIP("the program is not built in this configuration");
#else
    QFETCH(QStringList, arguments);
    QFETCH(QString, environment);
    QFETCH(QString, message);

    QProcess program;
    startProgram(program, arguments, environment);
    QVERIFY2(program.waitForFinished(30000), "the program kept running with a bad engine address");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 2);
    const QStringList lines = QString::fromLocal8Bit(program.readAllStandardError()).split(u'\n');
    QVERIFY2(lines.contains(message), qPrintable(lines.join(u'\n')));
    QCOMPARE(program.readAllStandardOutput(), QByteArray());
#endif
}

void TestStartup::programStartsWithAGoodEngine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("environment");
    QTest::newRow("option") << QStringList { "--engine", "127.0.0.1:48243" } << "";
    QTest::newRow("variable") << QStringList {} << "[::1]:48243";
    QTest::newRow("good option, bad variable") << QStringList { "--engine=localhost:48243" } << "nonsense";
}

// A good choice opens the window and waits for the user, as without one.
void TestStartup::programStartsWithAGoodEngine()
{
#ifndef QUORVANE_PROGRAM
    QSKIP("the program is not built in this configuration");
#else
    QFETCH(QStringList, arguments);
    QFETCH(QString, environment);

    QProcess program;
    startProgram(program, arguments, environment);
    QVERIFY(program.waitForStarted());
    QVERIFY2(!program.waitForFinished(1500), program.readAllStandardError().constData());
    program.terminate();
    if (!program.waitForFinished(10000)) {
        program.kill();
        program.waitForFinished();
    }
    QVERIFY(!program.readAllStandardError().contains("quorvane: "));
#endif
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
