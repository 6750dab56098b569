// What a user gets from "cmake --install": the program folder, the launchers, the link engine, desktop
// integration, icons and the compiled manual, checked in a temporary prefix; and the manual's own sources.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QLibrary>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>
#include <csignal>

namespace {
const QString BuildDir = QStringLiteral(QUORVANE_BUILD_DIR);
const QString DocsDir = QStringLiteral(QUORVANE_SOURCE_DIR "/docs");
const QString ProgramDir = QStringLiteral("lib/quorvane");

#ifdef EXPECT_quorvane
constexpr bool HasProgram = true;
#else
constexpr bool HasProgram = false;
#endif
#ifdef EXPECT_qvr
constexpr bool HasRankLibrary = true;
#else
constexpr bool HasRankLibrary = false;
#endif
#ifdef EXPECT_quorvane_inspect
constexpr bool HasInspect = true;
#else
constexpr bool HasInspect = false;
#endif
#ifdef EXPECT_MANUAL
constexpr bool HasManual = true;
#else
constexpr bool HasManual = false;
#endif
#ifdef EXPECT_PNG_ICON
constexpr bool HasPngIcon = true;
#else
constexpr bool HasPngIcon = false;
#endif

struct Installed
{
    QString path;
    bool expected;
    bool executable;
};

// Everything the install may put under the prefix; anything else is a mistake.
QList<Installed> installedFiles()
{
    // The manual's pages, also as plain HTML for the browser.
    QList<Installed> manual;
    QDirIterator pages(DocsDir, { "*.html", "*.css", "*.png" }, QDir::Files, QDirIterator::Subdirectories);
    while (pages.hasNext())
        manual.append({ ProgramDir + "/manual/" + QDir(DocsDir).relativeFilePath(pages.next()), true, false });
    return manual
        + QList<Installed> {
              { ProgramDir + "/quorvane", HasProgram, true },
              { ProgramDir + "/libqvr.so", HasRankLibrary, false },
              { ProgramDir + "/quorvane-inspect", HasInspect, true },
              { ProgramDir + "/quorvane-engine", true, true },
              { ProgramDir + "/quorvane-demo-engine", true, true },
              { ProgramDir + "/quorvane-graphgen", true, true },
              { ProgramDir + "/quorvane-dask", true, true },
              { ProgramDir + "/QuorvaneGuide.chm", HasManual, false },
              { "bin/quorvane", HasProgram, true },
              { "bin/quorvane-inspect", HasInspect, true },
              { "bin/quorvane-engine", true, true },
              { "bin/quorvane-demo-engine", true, true },
              { "bin/quorvane-graphgen", true, true },
              { "bin/quorvane-dask", true, true },
              { "share/applications/quorvane.desktop", true, false },
              { "share/metainfo/org.quorvane.Quorvane.metainfo.xml", true, false },
              { "share/mime/packages/quorvane.xml", true, false },
              { "share/icons/hicolor/scalable/apps/quorvane.svg", true, false },
              { "share/icons/hicolor/48x48/apps/quorvane.png", HasPngIcon, false },
          };
}

struct Run
{
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// A limit far past what the slowest run takes on a busy machine: reaching it is a hang, not slowness.
Run run(const QString &program, const QStringList &args, int timeoutMs = 120000)
{
    Run r;
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted()) {
        r.err = process.errorString().toUtf8();
        return r;
    }
    r.finished = process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit;
    r.exitCode = process.exitCode();
    r.out = process.readAllStandardOutput();
    r.err = process.readAllStandardError();
    return r;
}

// The entries of one list that the other lacks, both ways, for a readable failure.
QByteArray listDifference(const QStringList &actual, const QStringList &expected)
{
    QStringList extra, missing;
    for (const QString &item : actual)
        if (!expected.contains(item))
            extra << item;
    for (const QString &item : expected)
        if (!actual.contains(item))
            missing << item;
    return ("unexpected: " + extra.join(", ") + "; missing: " + missing.join(", ")).toUtf8();
}

bool onPath(const QString &tool)
{
    return !QStandardPaths::findExecutable(tool).isEmpty();
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The keys of one group of a desktop file.
QMap<QString, QString> desktopGroup(const QString &path, const QString &group)
{
    QMap<QString, QString> keys;
    bool inGroup = false;
    for (const QByteArray &raw : readAll(path).split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(u'['))
            inGroup = line == u'[' + group + u']';
        else if (inGroup && !line.startsWith(u'#') && line.contains(u'='))
            keys.insert(line.section(u'=', 0, 0).trimmed(), line.section(u'=', 1).trimmed());
    }
    return keys;
}

// The lines of one section of a help project.
QStringList projectSection(const QString &section)
{
    QStringList lines;
    bool inSection = false;
    for (const QByteArray &raw : readAll(DocsDir + "/QuorvaneGuide.hhp").split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(u'['))
            inSection = line == u'[' + section + u']';
        else if (inSection && !line.isEmpty() && !line.startsWith(u';'))
            lines << line;
    }
    return lines;
}

QString projectOption(const QString &name)
{
    for (const QString &line : projectSection("OPTIONS"))
        if (line.section(u'=', 0, 0).trimmed() == name)
            return line.section(u'=', 1).trimmed();
    return {};
}

QStringList captures(const QString &text, const QRegularExpression &re)
{
    QStringList found;
    for (auto it = re.globalMatch(text); it.hasNext();)
        found << it.next().captured(1);
    return found;
}

QStringList docPages()
{
    return QDir(DocsDir).entryList({ "*.html" }, QDir::Files, QDir::Name);
}

QString docText(const QString &page)
{
    return QString::fromUtf8(readAll(DocsDir + u'/' + page));
}

QSet<QString> anchorsOf(const QString &page)
{
    static const QRegularExpression re(QStringLiteral("(?:name|id)=\"([^\"]+)\""));
    const QStringList list = captures(docText(page), re);
    return { list.begin(), list.end() };
}

// Why a link inside the manual leads nowhere, or "" when it resolves.
QString brokenLink(const QString &target)
{
    const QString page = target.section(u'#', 0, 0);
    const QString anchor = target.section(u'#', 1);
    if (!QFileInfo::exists(DocsDir + u'/' + page))
        return target + QStringLiteral(": no such page");
    if (!anchor.isEmpty() && !anchorsOf(page).contains(anchor))
        return target + QStringLiteral(": no such anchor");
    return {};
}

QString processExecutable(qint64 pid)
{
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
}

bool platformPluginLoaded(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/platforms/libq");
}
} // namespace

class TestInstall : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void installedFile_data();
    void installedFile();
    void installsNothingElse();
    void programsNeedNothingFromTheBuild_data();
    void programsNeedNothingFromTheBuild();
    void launcherRunsTheInstalledProgram_data();
    void launcherRunsTheInstalledProgram();
    void inspectLauncherReachesTheTool();
    void engineLauncherIndexesAndServes();
    void launcherServesTheSavedIndex();
    void demoLaunchersWork();
    void installedRankLibraryExportsItsFunction();
    void debianPackageHoldsTheInstall();

    void desktopFileValidates();
    void desktopEntry_data();
    void desktopEntry();
    void desktopEntryResolves();
    void desktopEntryNamesTheInstalledLauncher();
    void desktopEntryLaunchesOnAMinimalPath();
    void mimeTypeValidates();
    void reportFilesHaveTheirType();
    void metainfoValidates();
    void metainfoMatchesTheInstall();
    void iconsRenderTheProgramIcon();

    void manualHoldsEveryPage();
    void manualProjectListsEveryPage();
    void contentsAndIndexLeadToPages_data();
    void contentsAndIndexLeadToPages();
    void pageLinksResolve_data();
    void pageLinksResolve();
    void screenshotsExist();

private:
    QString installed(const QString &relative) const { return m_prefix + u'/' + relative; }

    QTemporaryDir m_root;
    QString m_prefix;
};

void TestInstall::initTestCase()
{
    QVERIFY(m_root.isValid());
    m_prefix = QDir(m_root.path()).canonicalPath() + QStringLiteral("/prefix");
    const Run install = run(QStringLiteral(QUORVANE_CMAKE_COMMAND), { "--install", BuildDir, "--prefix", m_prefix });
    QVERIFY2(install.finished && install.exitCode == 0, (install.out + install.err).constData());
}

void TestInstall::installedFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<bool>("executable");
    for (const Installed &file : installedFiles())
        QTest::newRow(qPrintable(file.path)) << file.path << file.expected << file.executable;
}

void TestInstall::installedFile()
{
    QFETCH(QString, path);
    QFETCH(bool, expected);
    QFETCH(bool, executable);
    if (!expected)
        QSKIP("not built in this configuration");
    const QFileInfo info(installed(path));
    QVERIFY2(info.isFile(), qPrintable(path + " is not installed"));
    QVERIFY(info.size() > 0);
    QCOMPARE(info.isExecutable(), executable);
}

void TestInstall::installsNothingElse()
{
    QStringList wanted;
    for (const Installed &file : installedFiles())
        if (file.expected)
            wanted << file.path;
    QStringList found;
    QDirIterator it(m_prefix, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(m_prefix).relativeFilePath(it.next());
    wanted.sort();
    found.sort();
    QVERIFY2(found == wanted, listDifference(found, wanted).constData());
}

void TestInstall::programsNeedNothingFromTheBuild_data()
{
    QTest::addColumn<QString>("path");
    if (HasProgram)
        QTest::newRow("quorvane") << ProgramDir + "/quorvane";
    if (HasRankLibrary)
        QTest::newRow("libqvr.so") << ProgramDir + "/libqvr.so";
    if (HasInspect)
        QTest::newRow("quorvane-inspect") << ProgramDir + "/quorvane-inspect";
    QTest::newRow("quorvane-engine") << ProgramDir + "/quorvane-engine";
    QTest::newRow("quorvane-demo-engine") << ProgramDir + "/quorvane-demo-engine";
    QTest::newRow("quorvane-graphgen") << ProgramDir + "/quorvane-graphgen";
}

void TestInstall::programsNeedNothingFromTheBuild()
{
    QFETCH(QString, path);
    if (!onPath("readelf") || !onPath("ldd"))
        QSKIP("readelf or ldd not installed");
    const Run dynamic = run("readelf", { "-d", installed(path) });
    QVERIFY2(dynamic.finished && dynamic.exitCode == 0, dynamic.err.constData());
    for (const QByteArray &line : dynamic.out.split('\n'))
        if (line.contains("RPATH") || line.contains("RUNPATH"))
            QVERIFY2(!line.contains(BuildDir.toUtf8()), line.constData());

    const Run libraries = run("ldd", { installed(path) });
    QVERIFY2(libraries.finished && libraries.exitCode == 0, libraries.err.constData());
    QVERIFY2(!libraries.out.contains("not found"), libraries.out.constData());
    QVERIFY2(!libraries.out.contains(BuildDir.toUtf8()), libraries.out.constData());
}

void TestInstall::launcherRunsTheInstalledProgram_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("from the prefix's bin") << "direct";
    QTest::newRow("through a symlink to the launcher") << "symlink";
    QTest::newRow("after the whole prefix was moved") << "moved";
}

void TestInstall::launcherRunsTheInstalledProgram()
{
    QFETCH(QString, how);
    if (!HasProgram)
        QSKIP("the program is not built in this configuration");

    QString prefix = m_prefix;
    QString launcher = installed("bin/quorvane");
    if (how == "symlink") {
        QDir(m_root.path()).mkpath("links");
        launcher = m_root.path() + "/links/qv";
        QFile::remove(launcher);
        QVERIFY(QFile::link(installed("bin/quorvane"), launcher));
    } else if (how == "moved") {
        prefix = QDir(m_root.path()).canonicalPath() + "/moved";
        QDir(prefix).removeRecursively();
        const Run copy = run("cp", { "-a", m_prefix, prefix });
        QVERIFY2(copy.finished && copy.exitCode == 0, copy.err.constData());
        launcher = prefix + "/bin/quorvane";
    }
    const QString program = prefix + u'/' + ProgramDir + "/quorvane";

    // Started from elsewhere, the program must still run as the binary in its program folder: its
    // folder is where it looks for libqvr.so and the manual.
    QProcess process;
    process.setWorkingDirectory(m_root.path());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(launcher, {});
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    const qint64 pid = process.processId();
    QTRY_VERIFY_WITH_TIMEOUT(process.state() != QProcess::Running || processExecutable(pid) == program, 30000);
    QCOMPARE(processExecutable(pid), program);
    if (HasRankLibrary)
        QVERIFY(QFileInfo::exists(QFileInfo(program).path() + "/libqvr.so"));
    if (HasManual)
        QVERIFY(QFileInfo::exists(QFileInfo(program).path() + "/QuorvaneGuide.chm"));

    // A program that cannot start (a missing library, a crash while loading) is gone before its window
    // system plugin is loaded, which comes after every library and the program's own start.
    QTRY_VERIFY_WITH_TIMEOUT(process.state() != QProcess::Running || platformPluginLoaded(pid), 60000);
    QCOMPARE(process.state(), QProcess::Running);
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
}

void TestInstall::inspectLauncherReachesTheTool()
{
    if (!HasInspect)
        QSKIP("the inspect tool is not built in this configuration");
    // Without a command the tool answers with its usage and status 2; a launcher that cannot find
    // the tool fails in the shell with 126 or 127 instead.
    const Run usage = run(installed("bin/quorvane-inspect"), {});
    QVERIFY(usage.finished);
    QCOMPARE(usage.exitCode, 2);
    QVERIFY(!usage.err.isEmpty());
}

// The installed engine, through its launcher, from another folder and with relative paths (the
// launcher must leave the working folder alone): it indexes a release and serves the index.
void TestInstall::engineLauncherIndexesAndServes()
{
    const QString work = m_root.path() + "/engine-work";
    QVERIFY(QDir().mkpath(work));
    const Run generate = run(QStringLiteral(QUORVANE_GRAPHGEN),
        { "--level", "domain", "--nodes", "60", "--edges", "400", "--parts", "1", work + "/release" });
    QVERIFY2(generate.finished && generate.exitCode == 0, generate.err.constData());

    QProcess engine;
    engine.setWorkingDirectory(work);
    engine.start(installed("bin/quorvane-engine"), { "index", "release", "index" });
    QVERIFY2(engine.waitForFinished(120000), "the engine did not finish");
    const QByteArray err = engine.readAllStandardError();
    QVERIFY2(engine.exitStatus() == QProcess::NormalExit && engine.exitCode() == 0, err.constData());
    const QByteArray out = engine.readAllStandardOutput();
    QVERIFY2(out.startsWith("indexed 60 nodes and "), out.constData());
    QVERIFY(QFileInfo(work + "/index/store.toc").isFile());

    QProcess serve;
    serve.setWorkingDirectory(work);
    serve.start(installed("bin/quorvane-engine"), { "serve", "index", "--port", "0" });
    QByteArray said;
    while (!said.contains("listening on 127.0.0.1:") && serve.waitForReadyRead(30000))
        said += serve.readAllStandardOutput();
    QVERIFY2(said.contains("listening on 127.0.0.1:"), (said + serve.readAllStandardError()).constData());
    serve.terminate();
    if (!serve.waitForFinished(10000)) {
        serve.kill();
        serve.waitForFinished();
    }

    // Without a command it answers with its usage and status 2.
    const Run usage = run(installed("bin/quorvane-engine"), {});
    QVERIFY(usage.finished);
    QCOMPARE(usage.exitCode, 2);
    QVERIFY2(usage.err.contains("quorvane-engine index"), usage.err.constData());
}

// What a desktop user does after one index: the setting saved once, then the program started from
// anywhere with no option at all serves the index with the installed engine, which goes with it.
void TestInstall::launcherServesTheSavedIndex()
{
    if (!HasProgram)
        QSKIP("the program is not built in this configuration");
    const QString work = m_root.path() + "/desktop-work";
    const QString config = m_root.path() + "/desktop-config";
    QVERIFY(QDir().mkpath(work) && QDir().mkpath(config));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("QUORVANE_ENGINE");
    auto runIn = [&](const QString &program, const QStringList &args) {
        QProcess p;
        p.setWorkingDirectory(work);
        p.setProcessEnvironment(env);
        p.start(installed(program), args);
        Run r;
        r.finished = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit;
        r.exitCode = p.exitCode();
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        return r;
    };
    const Run generate = runIn("bin/quorvane-graphgen",
        { "--level", "domain", "--nodes", "80", "--edges", "500", "--site", "com.example-garden:20", "release" });
    QVERIFY2(generate.finished && generate.exitCode == 0, generate.err.constData());
    const Run index = runIn("bin/quorvane-engine", { "index", "release", "index" });
    QVERIFY2(index.finished && index.exitCode == 0, index.err.constData());
    // The engine says how to make the new index the program's default; that is what is done here.
    QVERIFY2(index.out.contains("quorvane --set-default --index "), index.out.constData());
    const Run save = runIn("bin/quorvane", { "--set-default", "--index", "index" });
    QVERIFY2(save.finished && save.exitCode == 0, save.err.constData());

    QProcess program;
    program.setWorkingDirectory(m_root.path());
    program.setProcessEnvironment(env);
    program.start(installed("bin/quorvane"), {});
    QVERIFY2(program.waitForStarted(), qPrintable(program.errorString()));
    const QString engine = m_prefix + u'/' + ProgramDir + "/quorvane-engine";
    const QString served = QDir(work).canonicalPath() + "/index";
    qint64 child = 0;
    auto findChild = [&] {
        QDirIterator tasks(QStringLiteral("/proc/%1/task").arg(program.processId()), QDir::Dirs | QDir::NoDotAndDotDot);
        while (tasks.hasNext()) {
            QFile list(tasks.next() + "/children");
            if (!list.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &pid : list.readAll().split(' ')) {
                QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid.trimmed().toLongLong()));
                if (!pid.trimmed().isEmpty() && cmdline.open(QIODevice::ReadOnly)
                    && cmdline.readAll().split('\0').value(2) == QFile::encodeName(served))
                    child = pid.trimmed().toLongLong();
            }
        }
        return child != 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(findChild() || program.state() != QProcess::Running, 30000);
    QVERIFY2(child != 0, program.readAllStandardError().constData());
    QCOMPARE(processExecutable(child), engine);
    QCOMPARE(program.state(), QProcess::Running);
    program.terminate();
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(
        !QFileInfo::exists(QStringLiteral("/proc/%1/exe").arg(child)) || processExecutable(child) != engine, 10000);
}

// The demo engine and the graph generator, as the README's demo and try without a download use them.
void TestInstall::demoLaunchersWork()
{
    QProcess demo;
    demo.start(installed("bin/quorvane-demo-engine"), { "--port", "0" });
    QVERIFY2(demo.waitForStarted(), qPrintable(demo.errorString()));
    QByteArray said;
    while (!said.contains("127.0.0.1:") && demo.waitForReadyRead(20000))
        said += demo.readAllStandardOutput() + demo.readAllStandardError();
    QVERIFY2(said.contains("127.0.0.1:"), said.constData());
    demo.terminate();
    QVERIFY(demo.waitForFinished(10000));
    const Run usage = run(installed("bin/quorvane-graphgen"), { "--help" });
    QVERIFY(usage.finished);
    QVERIFY2((usage.out + usage.err).contains("--level"), (usage.out + usage.err).constData());
}

void TestInstall::installedRankLibraryExportsItsFunction()
{
    if (!HasRankLibrary)
        QSKIP("the rank library is not built in this configuration");
    QLibrary library(installed(ProgramDir + "/libqvr.so"));
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    using Function = int (*)(const char *, char *);
    const auto getRank = reinterpret_cast<Function>(library.resolve("GetGoogleRank"));
    QVERIFY2(getRank, qPrintable(library.errorString()));
    QByteArray buffer(1024, ' ');
    getRank("http%3A%2F%2Fa%2Etest%2F", buffer.data());
    const QByteArray address(buffer.constData());
    QVERIFY2(address.startsWith("http://"), address.constData());
    QVERIFY2(address.endsWith("q=info:http%3A%2F%2Fa%2Etest%2F"), address.constData());
    library.unload();
}

void TestInstall::debianPackageHoldsTheInstall()
{
    if (!onPath("dpkg-deb") || !onPath("dpkg-shlibdeps"))
        QSKIP("dpkg-deb or dpkg-shlibdeps (dpkg-dev) not installed");
    const QString out = m_root.path() + "/package";
    // cpack strips and packs every program: minutes on a loaded machine under the sanitizers, within the
    // test's own limit of ten.
    const Run pack = run(QStringLiteral(QUORVANE_CPACK_COMMAND),
        { "-G", "DEB", "--config", BuildDir + "/CPackConfig.cmake", "-B", out }, 420000);
    QVERIFY2(pack.finished && pack.exitCode == 0, (pack.out + pack.err).constData());
    const QStringList debs = QDir(out).entryList({ "*.deb" }, QDir::Files);
    QCOMPARE(debs.size(), 1);
    const QString deb = out + u'/' + debs.first();

    // The package installs under /usr exactly what "cmake --install" puts under a prefix.
    const Run contents = run("dpkg-deb", { "--contents", deb });
    QVERIFY2(contents.finished && contents.exitCode == 0, contents.err.constData());
    QStringList packaged;
    for (const QByteArray &line : contents.out.split('\n'))
        if (line.startsWith('-'))
            packaged << QString::fromUtf8(line.split(' ').last()).remove(QRegularExpression("^\\./usr/"));
    QStringList wanted;
    for (const Installed &file : installedFiles())
        if (file.expected)
            wanted << file.path;
    packaged.sort();
    wanted.sort();
    QVERIFY2(packaged == wanted, listDifference(packaged, wanted).constData());

    const Run fields = run("dpkg-deb", { "--field", deb, "Package", "Depends" });
    QVERIFY2(fields.finished && fields.exitCode == 0, fields.err.constData());
    QVERIFY2(fields.out.contains("Package: quorvane\n"), fields.out.constData());
    // Found by the linker's view of the programs (the engine's LMDB and zlib too), and the SVG plugins
    // that draw the window's pictures.
    for (const char *dependency : { "libqt6widgets6", "libcurl4", "libqt6svg6", "liblmdb0", "zlib1g", "libpsl5",
             "libmicrohttpd12", "libdeflate0" })
        QVERIFY2(fields.out.contains(dependency), fields.out.constData());
}

void TestInstall::desktopFileValidates()
{
    if (!onPath("desktop-file-validate"))
        QSKIP("desktop-file-validate (desktop-file-utils) not installed");
    const Run validate = run("desktop-file-validate", { installed("share/applications/quorvane.desktop") });
    QVERIFY(validate.finished);
    // Hints and warnings are printed even when the file passes; a clean file prints nothing.
    QVERIFY2(validate.exitCode == 0 && validate.out.isEmpty() && validate.err.isEmpty(),
        (validate.out + validate.err).constData());
}

void TestInstall::desktopEntry_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("Type") << "Type"
                          << "Application";
    QTest::newRow("Name") << "Name"
                          << "Quorvane";
    QTest::newRow("MimeType") << "MimeType"
                              << "application/x-quorvane-report;";
    QTest::newRow("Icon") << "Icon"
                          << "quorvane";
    QTest::newRow("Terminal") << "Terminal"
                              << "false";
}

void TestInstall::desktopEntry()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    const auto entry = desktopGroup(installed("share/applications/quorvane.desktop"), "Desktop Entry");
    QCOMPARE(entry.value(key), value);
}

// The menu's session may not have PREFIX/bin on its PATH: the entry names the launcher by its path.
void TestInstall::desktopEntryNamesTheInstalledLauncher()
{
    const auto entry = desktopGroup(installed("share/applications/quorvane.desktop"), "Desktop Entry");
    QCOMPARE(entry.value("Exec"), u'"' + installed("bin/quorvane") + QStringLiteral("\" %f"));
}

// What the issue measured: the installed entry, started by the desktop's launcher under a minimal
// environment, opens the window (offscreen here), whatever PATH holds.
void TestInstall::desktopEntryLaunchesOnAMinimalPath()
{
    if (!HasProgram)
        QSKIP("the program is not built in this configuration");
    if (!onPath("gio"))
        QSKIP("gio (libglib2.0-bin) not installed");
    const QString home = m_root.path() + "/gio-home";
    QVERIFY(QDir().mkpath(home + "/config"));
    QProcess gio;
    QProcessEnvironment env;
    env.insert("HOME", home);
    env.insert("PATH", "/usr/bin:/bin");
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    gio.setProcessEnvironment(env);
    // To a file, not a pipe: the program inherits it and outlives gio, and a pipe whose reader has gone would
    // end it with SIGPIPE at its first word on stderr.
    const QString said = home + "/gio-output.txt";
    gio.setStandardOutputFile(said);
    gio.setStandardErrorFile(said, QIODevice::Append);
    const auto output = [&] {
        QFile file(said);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    gio.start(QStandardPaths::findExecutable("gio"), { "launch", installed("share/applications/quorvane.desktop") });
    QVERIFY(gio.waitForFinished(60000));
    QVERIFY2(gio.exitCode() == 0, output().constData());
    // The program is no child of this test: found by its executable and this test's own home folder.
    const QString program = m_prefix + u'/' + ProgramDir + "/quorvane";
    qint64 pid = 0;
    auto find = [&] {
        for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
            const qint64 candidate = entry.toLongLong();
            if (candidate <= 0 || processExecutable(candidate) != program)
                continue;
            QFile variables(QStringLiteral("/proc/%1/environ").arg(candidate));
            if (variables.open(QIODevice::ReadOnly)
                && variables.readAll().split('\0').contains("HOME=" + home.toUtf8()))
                pid = candidate;
        }
        return pid != 0;
    };
    // Else what gio and the program it started said, to the pipes they share.
    QVERIFY2(QTest::qWaitFor(find, 60000), output().constData());
    // Closed as a stop signal closes the window.
    ::kill(pid_t(pid), SIGTERM);
    QTRY_VERIFY_WITH_TIMEOUT(processExecutable(pid) != program, 20000);
}

void TestInstall::desktopEntryResolves()
{
    const auto entry = desktopGroup(installed("share/applications/quorvane.desktop"), "Desktop Entry");
    QVERIFY(!entry.value("Comment").isEmpty());
    QVERIFY(!entry.value("Categories").isEmpty());
    if (HasProgram) {
        const QFileInfo exec(entry.value("Exec").section(u'"', 1, 1));
        QVERIFY2(exec.isFile() && exec.isExecutable(), qPrintable(exec.filePath()));
    }
    const QString icon = entry.value("Icon");
    QVERIFY(QFileInfo::exists(installed("share/icons/hicolor/scalable/apps/" + icon + ".svg")));
    if (HasPngIcon)
        QVERIFY(QFileInfo::exists(installed("share/icons/hicolor/48x48/apps/" + icon + ".png")));
}

// Debian ships no schema for shared-mime-info files; the database compiler is the strict reader,
// and it complains on stderr about anything it does not know.
void TestInstall::mimeTypeValidates()
{
    const QString xml = installed("share/mime/packages/quorvane.xml");
    if (onPath("xmllint")) {
        const Run wellFormed = run("xmllint", { "--noout", xml });
        QVERIFY2(wellFormed.finished && wellFormed.exitCode == 0, wellFormed.err.constData());
    }
    if (!onPath("update-mime-database"))
        QSKIP("update-mime-database (shared-mime-info) not installed");
    QTemporaryDir data;
    QVERIFY(QDir().mkpath(data.filePath("mime/packages")));
    QVERIFY(QFile::copy(xml, data.filePath("mime/packages/quorvane.xml")));
    // Inside the data folders searched, or the tool adds a note on stderr about the search path.
    QProcess update;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", data.path());
    update.setProcessEnvironment(env);
    update.start("update-mime-database", { data.filePath("mime") });
    QVERIFY(update.waitForFinished(60000));
    const QByteArray said = update.readAllStandardOutput() + update.readAllStandardError();
    QVERIFY2(update.exitCode() == 0 && said.isEmpty(), said.constData());
    const QByteArray compiled = readAll(data.filePath("mime/application/x-quorvane-report.xml"));
    QVERIFY2(compiled.contains("<glob pattern=\"*.qvr\"/>"), compiled.constData());
    QVERIFY(compiled.contains("<sub-class-of type=\"text/plain\"/>"));
}

// With the installed type and desktop entry in a user's data folder, the desktop names a report's
// type by its name, and opens that type with the program.
void TestInstall::reportFilesHaveTheirType()
{
    for (const char *tool : { "xdg-mime", "mimetype", "update-mime-database", "update-desktop-database" })
        if (!onPath(QLatin1String(tool)))
            QSKIP(qPrintable(QStringLiteral("%1 not installed (xdg-utils, libfile-mimeinfo-perl, shared-mime-info, "
                                            "desktop-file-utils)")
                                 .arg(QLatin1String(tool))));
    QTemporaryDir home;
    const QString dataHome = home.filePath("data");
    QVERIFY(QDir().mkpath(dataHome + "/mime/packages"));
    QVERIFY(QDir().mkpath(dataHome + "/applications"));
    QVERIFY(QFile::copy(installed("share/mime/packages/quorvane.xml"), dataHome + "/mime/packages/quorvane.xml"));
    QVERIFY(QFile::copy(installed("share/applications/quorvane.desktop"), dataHome + "/applications/quorvane.desktop"));
    QVERIFY(run("update-mime-database", { dataHome + "/mime" }).exitCode == 0);
    QVERIFY(run("update-desktop-database", { dataHome + "/applications" }).exitCode == 0);

    // The generic desktop, whatever this machine runs: xdg-mime then asks the shared database.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name :
        { "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID" })
        env.remove(QLatin1String(name));
    env.insert("XDG_DATA_HOME", dataHome);
    env.insert("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    const auto xdgMime = [&](const QStringList &args) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start("xdg-mime", args);
        process.waitForFinished(30000);
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    };
    const QByteArray report = "http://www.you.test/\r\nhttp://www.them.test/\r\n0\r\n 1 \r\n0\r\n 1 \r\n";
    for (const char *name : { "links.QVR", "links.qvr", "Links.Qvr" }) {
        const QString path = home.filePath(QLatin1String(name));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(report) == report.size());
        file.close();
        QCOMPARE(xdgMime({ "query", "filetype", path }), QStringLiteral("application/x-quorvane-report"));
    }
    // The same lines under another name are plain text: the type goes by the name.
    const QString other = home.filePath("links.txt");
    QVERIFY(QFile::copy(home.filePath("links.QVR"), other));
    QCOMPARE(xdgMime({ "query", "filetype", other }), QStringLiteral("text/plain"));
    QCOMPARE(xdgMime({ "query", "default", "application/x-quorvane-report" }), QStringLiteral("quorvane.desktop"));
}

void TestInstall::metainfoValidates()
{
    if (!onPath("appstreamcli"))
        QSKIP("appstreamcli (appstream) not installed");
    const Run validate = run(
        "appstreamcli", { "validate", "--no-net", installed("share/metainfo/org.quorvane.Quorvane.metainfo.xml") });
    QVERIFY(validate.finished);
    QVERIFY2(validate.exitCode == 0, (validate.out + validate.err).constData());
}

void TestInstall::metainfoMatchesTheInstall()
{
    const QString path = installed("share/metainfo/org.quorvane.Quorvane.metainfo.xml");
    QXmlStreamReader xml(readAll(path));
    QString id, launchable, binary, name;
    QString element;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            element = xml.name().toString();
            if (element == "launchable" && xml.attributes().value("type") == u"desktop-id")
                launchable = xml.readElementText();
            else if (element == "binary")
                binary = xml.readElementText();
            else if (element == "id")
                id = xml.readElementText();
            else if (element == "name" && name.isEmpty())
                name = xml.readElementText();
        }
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(QFileInfo(path).fileName(), id + ".metainfo.xml");
    QCOMPARE(name, QStringLiteral("Quorvane"));
    // The software centre starts the program through the desktop entry and the binary it names.
    QCOMPARE(launchable, QStringLiteral("quorvane.desktop"));
    QVERIFY(QFileInfo::exists(installed("share/applications/" + launchable)));
    QCOMPARE(binary, QStringLiteral("quorvane"));
    if (HasProgram)
        QVERIFY(QFileInfo::exists(installed("bin/" + binary)));
}

void TestInstall::iconsRenderTheProgramIcon()
{
    QSvgRenderer svg(installed("share/icons/hicolor/scalable/apps/quorvane.svg"));
    QVERIFY(svg.isValid());
    if (!HasPngIcon)
        QSKIP("no SVG renderer at build time: no PNG icon");

    QImage png(installed("share/icons/hicolor/48x48/apps/quorvane.png"));
    QVERIFY(!png.isNull());
    QCOMPARE(png.size(), QSize(48, 48));
    QVERIFY(png.hasAlphaChannel());

    // The PNG must be the SVG's own picture: render the SVG here and compare, allowing for the
    // renderers' different smoothing of edges.
    QImage reference(48, 48, QImage::Format_ARGB32_Premultiplied);
    reference.fill(Qt::transparent);
    QPainter painter(&reference);
    svg.render(&painter, QRectF(0, 0, 48, 48));
    painter.end();
    const QImage actual = png.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    qint64 difference = 0;
    int visible = 0;
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 48; ++x) {
            const QRgb a = actual.pixel(x, y), b = reference.pixel(x, y);
            difference += qAbs(qRed(a) - qRed(b)) + qAbs(qGreen(a) - qGreen(b)) + qAbs(qBlue(a) - qBlue(b))
                + qAbs(qAlpha(a) - qAlpha(b));
            visible += qAlpha(a) > 0;
        }
    }
    QVERIFY2(visible > 48 * 48 / 10, "the PNG icon is (nearly) empty");
    const double meanPerChannel = double(difference) / (48 * 48 * 4);
    QVERIFY2(meanPerChannel < 6.0, qPrintable(QString::number(meanPerChannel)));
}

void TestInstall::manualHoldsEveryPage()
{
    if (!HasManual)
        QSKIP("chmcmd (fp-utils) not installed at build time: no manual");
    const QByteArray chm = readAll(installed(ProgramDir + "/QuorvaneGuide.chm"));
    QVERIFY(chm.startsWith("ITSF"));
    QStringList inside = projectSection("FILES");
    inside << projectOption("Contents file") << projectOption("Index file");
    for (const QString &file : inside)
        QVERIFY2(chm.contains(u'/' + file.toUtf8()), qPrintable(file + " is not in the compiled manual"));

    // Unpacked by an independent reader, every page must come back as written.
    if (!onPath("extract_chmLib"))
        QSKIP("extract_chmLib (libchm-bin) not installed: the pages' contents are not compared");
    const QString unpacked = m_root.path() + "/manual";
    const Run extract = run("extract_chmLib", { installed(ProgramDir + "/QuorvaneGuide.chm"), unpacked });
    QVERIFY2(extract.finished && extract.exitCode == 0, extract.err.constData());
    for (const QString &file : inside)
        QVERIFY2(readAll(unpacked + u'/' + file) == readAll(DocsDir + u'/' + file),
            qPrintable(file + " differs in the compiled manual"));
}

void TestInstall::manualProjectListsEveryPage()
{
    // The program opens exactly this name beside itself.
    QCOMPARE(projectOption("Compiled file"), QStringLiteral("QuorvaneGuide.chm"));
    for (const char *option : { "Contents file", "Index file", "Default topic" })
        QVERIFY2(QFileInfo::exists(DocsDir + u'/' + projectOption(option)), option);

    QStringList listed = projectSection("FILES");
    QStringList present = docPages() + QDir(DocsDir).entryList({ "*.css" }, QDir::Files);
    listed.sort();
    present.sort();
    QVERIFY2(listed == present, listDifference(listed, present).constData());
}

void TestInstall::contentsAndIndexLeadToPages_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("contents") << projectOption("Contents file");
    QTest::newRow("index") << projectOption("Index file");
}

void TestInstall::contentsAndIndexLeadToPages()
{
    QFETCH(QString, file);
    static const QRegularExpression local(
        QStringLiteral("<param\\s+name=\"Local\"\\s+value=\"([^\"]+)\""), QRegularExpression::CaseInsensitiveOption);
    const QStringList targets = captures(docText(file), local);
    QVERIFY(!targets.isEmpty());
    for (const QString &target : targets)
        QVERIFY2(brokenLink(target).isEmpty(), qPrintable(brokenLink(target)));
    if (file == projectOption("Contents file")) {
        QSet<QString> reached;
        for (const QString &target : targets)
            reached.insert(target.section(u'#', 0, 0));
        for (const QString &page : docPages())
            QVERIFY2(reached.contains(page), qPrintable(page + " is missing from the contents"));
        // The HTML manual has no contents pane: its first page's Contents list must reach every page too.
        const QString front = projectOption("Default topic");
        static const QRegularExpression item(QStringLiteral("<li><a href=\"([^\"#]+)"));
        const QStringList listed = captures(docText(front), item);
        for (const QString &page : docPages())
            QVERIFY2(
                page == front || listed.contains(page), qPrintable(page + " is missing from the Contents of " + front));
    }
}

void TestInstall::pageLinksResolve_data()
{
    QTest::addColumn<QString>("page");
    for (const QString &page : docPages())
        QTest::newRow(qPrintable(page)) << page;
}

void TestInstall::pageLinksResolve()
{
    QFETCH(QString, page);
    const QString text = docText(page);
    static const QRegularExpression title(QStringLiteral("<title>([^<]+)</title>"));
    QVERIFY2(!captures(text, title).value(0).trimmed().isEmpty(), "no title");

    static const QRegularExpression href(QStringLiteral("href=\"([^\"]*)\""));
    for (QString target : captures(text, href)) {
        if (target.startsWith("http:") || target.startsWith("https:") || target.startsWith("mailto:"))
            continue;
        if (target.startsWith(u'#'))
            target.prepend(page);
        QVERIFY2(brokenLink(target).isEmpty(), qPrintable(brokenLink(target)));
    }
}

void TestInstall::screenshotsExist()
{
    static const QRegularExpression src(QStringLiteral("<img[^>]*\\ssrc=\"([^\"]+)\""));
    QStringList images;
    for (const QString &page : docPages())
        for (const QString &image : captures(docText(page), src))
            images << image;
    QVERIFY(!images.isEmpty());
    if (!QFileInfo(DocsDir + "/images").isDir())
        QSKIP("the screenshots have not been added to docs/images yet");
    for (const QString &image : images)
        QVERIFY2(QFileInfo::exists(DocsDir + u'/' + image), qPrintable(image));
}

QTEST_MAIN(TestInstall)
#include "tst_install.moc"
