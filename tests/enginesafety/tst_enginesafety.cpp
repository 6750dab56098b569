// What a build may and may not do to the user's files: work folders made and reclaimed safely, an index
// recognised by its own format record, a symbolic link as INDEX refused, listings kept inside the release,
// one build at a time per INDEX, signals ending a build cleanly, messages that show what is in the file,
// and one command-line style for every subcommand.
#include "ExpectedIndex.h"
#include "graphgen/GraphGen.h"
#include "indexer/IndexBuilder.h"
#include "store/LinkIndex.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

namespace {

void writeGz(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    gzFile file = gzopen(QFile::encodeName(path).constData(), "wb");
    QVERIFY(file);
    QCOMPARE(gzwrite(file, text.constData(), unsigned(text.size())), int(text.size()));
    QCOMPARE(gzclose(file), Z_OK);
}

void writeFile(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// A small host release; `edges1` is the second edge part's text.
void writeRelease(const QString &folder, const QByteArray &edges1 = "2\t1\n3\t1\n")
{
    const QString bucket = QStringLiteral("projects/hyperlinkgraph/r/host/");
    writeGz(folder + QStringLiteral("/r-host-vertices.paths.gz"),
        (bucket + QStringLiteral("vertices/part-00000.gz\n")).toUtf8());
    writeGz(folder + QStringLiteral("/r-host-edges.paths.gz"),
        (bucket + QStringLiteral("edges/part-00000.gz\n") + bucket + QStringLiteral("edges/part-00001.gz\n")).toUtf8());
    writeGz(
        folder + QStringLiteral("/vertices/part-00000.gz"), "0\tcom.alpha\n1\tcom.beta\n2\tcom.gamma\n3\tcom.delta\n");
    writeGz(folder + QStringLiteral("/edges/part-00000.gz"), "0\t1\n1\t2\n");
    writeGz(folder + QStringLiteral("/edges/part-00001.gz"), edges1);
    writeGz(folder + QStringLiteral("/r-host-ranks.txt.gz"),
        "#harmonicc_pos\t#harmonicc_val\t#pr_pos\t#pr_val\t#host_rev\n1\t9.5E7\t2\t0.5\tcom.beta\n");
}

QStringList workFolders(const QString &parent)
{
    return QDir(parent).entryList({ QStringLiteral("*.tmp-*") }, QDir::AllEntries | QDir::Hidden | QDir::System);
}

bool build(const QString &release, const QString &index, QString *error)
{
    return buildIndex(release, index, IndexBuildOptions(), nullptr, error);
}

struct Run
{
    int status = -1;
    QByteArray out, err;
};

Run engine(const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(QUORVANE_ENGINE), args);
    Run run;
    if (!p.waitForFinished(60000))
        return run;
    run.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = p.readAllStandardOutput();
    run.err = p.readAllStandardError();
    return run;
}

} // namespace

class TestEngineSafety : public QObject
{
    Q_OBJECT

private slots:
    void staleWorkFoldersReclaimed();
    void plantedLinksLeftAlone();
    void onlyAnIndexIsReplaced_data();
    void onlyAnIndexIsReplaced();
    void symbolicLinkIndexRefused();
    void listedPartsStayInside_data();
    void listedPartsStayInside();
    void linkedPartsStayInside_data();
    void linkedPartsStayInside();
    void secondBuildRefused();
    void syncFailures_data();
    void syncFailures();
    void signalEndsTheBuildCleanly_data();
    void signalEndsTheBuildCleanly();
    void controlCharactersShown();
    void addressSpaceLimit_data();
    void addressSpaceLimit();
    void commandLine_data();
    void commandLine();
};

void TestEngineSafety::staleWorkFoldersReclaimed()
{
    // What builds ended by SIGKILL leave: work folders of their own, one of the older pid-named kind.
    QTemporaryDir dir;
    writeRelease(dir.filePath(QStringLiteral("r")));
    writeFile(dir.filePath(QStringLiteral("index.tmp-4242/runs/run-0")), QByteArray(4096, 'x'));
    writeFile(dir.filePath(QStringLiteral("index.tmp-a1B2c3/runs/run-0")), QByteArray(4096, 'x'));
    writeFile(dir.filePath(QStringLiteral("index.tmp-a1B2c3/.quorvane-build")), QByteArray());
    // Named like one, but the user's: no mark, not of the older kind.
    writeFile(dir.filePath(QStringLiteral("index.tmp-notes/plan.txt")), "mine");
    writeFile(dir.filePath(QStringLiteral("index.tmp-77/plan.txt")), "mine too");
    const QString release = dir.filePath(QStringLiteral("r")), index = dir.filePath(QStringLiteral("index"));
    QString error;
    QVERIFY2(build(release, index, &error), qPrintable(error));
    QCOMPARE(workFolders(dir.path()), (QStringList { "index.tmp-77", "index.tmp-notes" }));
    QVERIFY(QFileInfo::exists(dir.filePath(QStringLiteral("index.tmp-notes/plan.txt"))));
    // Built again over it: the index holds its own files only, nothing of the build.
    QVERIFY2(build(release, index, &error), qPrintable(error));
    QCOMPARE(QDir(index).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        (QStringList { "store.toc", "t0-0.seg", "t1-0.seg", "t2-0.seg", "t3-0.seg", "t4-0.seg" }));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("index.lock"))));
}

void TestEngineSafety::plantedLinksLeftAlone()
{
    // Links named like work folders, this process's pid among them, pointing at someone's files.
    QTemporaryDir dir;
    writeRelease(dir.filePath(QStringLiteral("r")));
    const QString victim = dir.filePath(QStringLiteral("victim"));
    writeFile(victim + QStringLiteral("/precious.txt"), "keep me");
    for (const QString &name :
        { QStringLiteral("index.tmp-%1").arg(::getpid()), QStringLiteral("index.tmp-%1").arg(::getpid() + 1) })
        QVERIFY(QFile::link(victim, dir.filePath(name)));
    QVERIFY(
        QFile::link(dir.filePath(QStringLiteral("victim/precious.txt")), dir.filePath(QStringLiteral("index.lock"))));
    QString error;
    QVERIFY2(
        build(dir.filePath(QStringLiteral("r")), dir.filePath(QStringLiteral("other")), &error), qPrintable(error));
    // A lock file planted as a link is not followed: that build is refused, the file untouched.
    QVERIFY(!build(dir.filePath(QStringLiteral("r")), dir.filePath(QStringLiteral("index")), &error));
    QVERIFY2(error.contains(QStringLiteral("build lock")), qPrintable(error));
    QFile::remove(dir.filePath(QStringLiteral("index.lock")));
    QVERIFY2(
        build(dir.filePath(QStringLiteral("r")), dir.filePath(QStringLiteral("index")), &error), qPrintable(error));
    QFile precious(victim + QStringLiteral("/precious.txt"));
    QVERIFY(precious.open(QIODevice::ReadOnly));
    QCOMPARE(precious.readAll(), QByteArray("keep me"));
    QVERIFY(LinkIndex().open(dir.filePath(QStringLiteral("index")), &error));
}

void TestEngineSafety::onlyAnIndexIsReplaced_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("message");
    // Any file named data.mdb used to make a folder an index.
    QTest::newRow("a file named data.mdb") << "decoy"
                                           << "data.mdb"
                                           << "not an index";
    QTest::newRow("an index with the user's file in it") << "index+file"
                                                         << "store.toc"
                                                         << "holds files that are not the index's";
    QTest::newRow("a data.mdb of zeros") << "zeros"
                                         << "data.mdb"
                                         << "not an index";
    QTest::newRow("a file named store.toc") << "decoy"
                                            << "store.toc"
                                            << "not an index";
    QTest::newRow("a store.toc of zeros") << "zeros"
                                          << "store.toc"
                                          << "not an index";
}

void TestEngineSafety::onlyAnIndexIsReplaced()
{
    QFETCH(QString, kind);
    QFETCH(QString, file);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString release = dir.filePath(QStringLiteral("r"));
    writeRelease(release);
    const QString target = dir.filePath(QStringLiteral("target"));
    QString error;
    if (kind == QLatin1String("decoy")) {
        writeFile(target + u'/' + file, "my notes");
    } else if (kind == QLatin1String("index+file")) {
        QVERIFY2(build(release, target, &error), qPrintable(error));
    } else {
        QDir().mkpath(target);
        // A file of the index's name that holds no index at all.
        writeFile(target + u'/' + file, QByteArray(8192, '\0'));
    }
    writeFile(target + QStringLiteral("/letter.txt"), "mine");
    QVERIFY(!build(release, target, &error));
    QVERIFY2(error.contains(message), qPrintable(error));
    QVERIFY(QFileInfo::exists(target + QStringLiteral("/letter.txt")));
    QVERIFY(QFileInfo::exists(target + u'/' + file));
    QCOMPARE(workFolders(dir.path()), QStringList());
}

void TestEngineSafety::symbolicLinkIndexRefused()
{
    QTemporaryDir dir;
    const QString release = dir.filePath(QStringLiteral("r"));
    writeRelease(release);
    const QString real = dir.filePath(QStringLiteral("elsewhere/index"));
    QDir().mkpath(dir.filePath(QStringLiteral("elsewhere")));
    QString error;
    QVERIFY2(build(release, real, &error), qPrintable(error));
    const QString link = dir.filePath(QStringLiteral("index"));
    QVERIFY(QFile::link(real, link));
    QVERIFY(!build(release, link, &error));
    QVERIFY2(error.contains(QStringLiteral("symbolic link")), qPrintable(error));
    QVERIFY(QFileInfo(link).isSymLink());
    LinkIndex index;
    QVERIFY2(index.open(real, &error), qPrintable(error));
    QCOMPARE(index.nodeCount(), quint64(4));
}

void TestEngineSafety::listedPartsStayInside_data()
{
    QTest::addColumn<QByteArray>("listed");
    QTest::newRow("climbing out") << QByteArray("../../../../../../../../etc/passwd");
    QTest::newRow("absolute") << QByteArray("/proc/self/environ");
    QTest::newRow("absolute passwd") << QByteArray("/etc/passwd");
    QTest::newRow("climbing inside a key") << QByteArray("projects/hyperlinkgraph/r/host/../../../../../etc/passwd");
}

void TestEngineSafety::listedPartsStayInside()
{
    QFETCH(QByteArray, listed);
    QTemporaryDir dir;
    const QString release = dir.filePath(QStringLiteral("r"));
    writeRelease(release);
    writeGz(release + QStringLiteral("/r-host-vertices.paths.gz"), listed + '\n');
    QString error;
    QVERIFY(!build(release, dir.filePath(QStringLiteral("index")), &error));
    QVERIFY2(error.contains(QStringLiteral("outside the release folder")), qPrintable(error));
    // Nothing of what such a file holds reaches the message.
    QVERIFY2(!error.contains(QStringLiteral("root:")) && !error.contains(QStringLiteral("PATH=")), qPrintable(error));
}

void TestEngineSafety::linkedPartsStayInside_data()
{
    QTest::addColumn<QString>("part"); // in the release folder, made a symbolic link
    QTest::addColumn<bool>("listed"); // the edges named by a listing rather than found in edges/
    QTest::newRow("globbed edge part") << "edges/part-00009-x.txt.gz" << false;
    QTest::newRow("listed edge part") << "edges/part-00001.gz" << true;
    QTest::newRow("ranks file") << "r-host-ranks.txt.gz" << true;
}

// A part's real path decides: a symbolic link in the release folder to a file outside it is not read.
void TestEngineSafety::linkedPartsStayInside()
{
    QFETCH(QString, part);
    QFETCH(bool, listed);
    QTemporaryDir dir;
    const QString release = dir.filePath(QStringLiteral("r"));
    writeRelease(release);
    if (!listed)
        QVERIFY(QFile::remove(release + QStringLiteral("/r-host-edges.paths.gz")));
    const QString outside = dir.filePath(QStringLiteral("outside.gz"));
    writeGz(outside, "root:x:0:0\n");
    QFile::remove(release + u'/' + part);
    QVERIFY(QFile::link(outside, release + u'/' + part));
    QString error;
    QVERIFY(!build(release, dir.filePath(QStringLiteral("index")), &error));
    QVERIFY2(error.contains(part) && error.contains(QStringLiteral("outside the release folder")), qPrintable(error));
    QVERIFY2(!error.contains(QStringLiteral("root:")), qPrintable(error));

    // A link that stays inside the folder is read as the file it names.
    QVERIFY(QFile::remove(release + u'/' + part));
    writeRelease(release);
    if (!listed)
        QVERIFY(QFile::remove(release + QStringLiteral("/r-host-edges.paths.gz")));
    const QString real = release + QStringLiteral("/kept/") + QFileInfo(part).fileName();
    if (QFileInfo::exists(release + u'/' + part)) {
        QVERIFY(QDir().mkpath(release + QStringLiteral("/kept")));
        QVERIFY(QFile::rename(release + u'/' + part, real));
    } else {
        writeGz(real, "0\t1\n");
    }
    QVERIFY(QFile::link(real, release + u'/' + part));
    QVERIFY2(build(release, dir.filePath(QStringLiteral("index")), &error), qPrintable(error));
}

void TestEngineSafety::syncFailures_data()
{
    QTest::addColumn<QString>("failFolders"); // empty: every sync fails
    QTest::addColumn<bool>("newInPlace");
    QTest::addColumn<QString>("message");
    QTest::newRow("every sync") << QString() << false << "Input/output error";
    QTest::newRow("the new index's folder, before the move") << "1" << false << "cannot sync the new index's folder";
    QTest::newRow("the folder the index moved into") << "3" << true << "its folder cannot be synced";
}

// A disk that does not take the build's data or names: the build fails, and only a move the disk may not
// keep leaves the new index where it went.
void TestEngineSafety::syncFailures()
{
    QFETCH(QString, failFolders);
    QFETCH(bool, newInPlace);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString oldRelease = dir.filePath(QStringLiteral("old")), newRelease = dir.filePath(QStringLiteral("new"));
    writeRelease(oldRelease);
    writeRelease(newRelease, "2\t1\n3\t1\n3\t2\n0\t3\n");
    const QString index = dir.filePath(QStringLiteral("index"));
    QString error;
    QVERIFY2(build(oldRelease, index, &error), qPrintable(error));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QUORVANE_FAILSYNC));
    if (!failFolders.isEmpty())
        env.insert(QStringLiteral("QUORVANE_FAILSYNC_FOLDERS"), failFolders);
    // A sanitized child would otherwise refuse to start with the shim ahead of its runtime.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
        env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
    const Run run = engine({ QStringLiteral("index"), newRelease, index }, env);
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
    QCOMPARE(workFolders(dir.path()), QStringList());
    LinkIndex kept;
    QVERIFY2(kept.open(index, &error), qPrintable(error));
    QCOMPARE(kept.edgeCount(), quint64(newInPlace ? 6 : 4));

    // The same build without the shim replaces the index, so the shim is what failed it.
    QCOMPARE(engine({ QStringLiteral("index"), newRelease, index }).status, 0);
}

void TestEngineSafety::secondBuildRefused()
{
    // A build running into INDEX holds its lock; another into the same INDEX must not run beside it and
    // lose one of the two without a word.
    QTemporaryDir dir;
    const QString release = dir.filePath(QStringLiteral("r"));
    writeRelease(release);
    const QString index = dir.filePath(QStringLiteral("index"));
    const int held = ::open(QFile::encodeName(index + QStringLiteral(".lock")).constData(), O_RDWR | O_CREAT, 0600);
    QVERIFY(held >= 0);
    QCOMPARE(flock(held, LOCK_EX), 0);
    QString error;
    QVERIFY(!build(release, index, &error));
    QVERIFY2(error.contains(QStringLiteral("another build")), qPrintable(error));
    QVERIFY(!QFileInfo::exists(index));
    const Run second = engine({ QStringLiteral("index"), release, index });
    QCOMPARE(second.status, 1);
    QVERIFY2(second.err.contains("another build"), second.err.constData());
    ::close(held);
    QVERIFY2(build(release, index, &error), qPrintable(error));

    // Three at once: every one either builds or says it did not.
    QList<QProcess *> builds;
    for (int i = 0; i < 3; ++i) {
        auto *p = new QProcess(this);
        p->start(QStringLiteral(QUORVANE_ENGINE), { QStringLiteral("index"), release, index });
        builds << p;
    }
    int succeeded = 0;
    for (QProcess *p : builds) {
        QVERIFY(p->waitForFinished(60000));
        const QByteArray out = p->readAllStandardOutput(), err = p->readAllStandardError();
        if (p->exitCode() == 0)
            ++succeeded;
        else
            QVERIFY2(err.contains("another build"), err.constData());
        QCOMPARE(p->exitCode() == 0, out.contains("indexed 4 nodes"));
        delete p;
    }
    QVERIFY(succeeded >= 1);
    QCOMPARE(workFolders(dir.path()), QStringList());
    QVERIFY(LinkIndex().open(index, &error));
}

void TestEngineSafety::signalEndsTheBuildCleanly_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("terminal closed") << int(SIGHUP);
    QTest::newRow("kill") << int(SIGTERM);
    QTest::newRow("Ctrl+C") << int(SIGINT);
    // Nothing can clean up after SIGKILL; the next build reclaims what it left.
    QTest::newRow("SIGKILL, then a build") << int(SIGKILL);
}

void TestEngineSafety::signalEndsTheBuildCleanly()
{
    QFETCH(int, signal);
    QTemporaryDir dir;
    GraphGenOptions gen;
    gen.level = GraphLevel::Host;
    gen.nodes = 400000;
    gen.edges = 4000000;
    gen.parts = 2;
    gen.threads = 4;
    const QString release = dir.filePath(QStringLiteral("release"));
    QString error;
    QVERIFY2(generateGraph(release, gen, nullptr, &error), qPrintable(error));
    const QString index = dir.filePath(QStringLiteral("index"));
    QProcess p;
    p.start(QStringLiteral(QUORVANE_ENGINE),
        { QStringLiteral("index"), release, index, QStringLiteral("--threads"), QStringLiteral("1"),
            QStringLiteral("--memory"), QStringLiteral("16") });
    QVERIFY(p.waitForStarted());
    QElapsedTimer waited;
    waited.start();
    while (workFolders(dir.path()).isEmpty() && waited.elapsed() < 30000 && p.state() == QProcess::Running)
        QTest::qWait(5);
    QVERIFY2(p.state() == QProcess::Running, "the build ended before it could be interrupted");
    QTest::qWait(100);
    ::kill(pid_t(p.processId()), signal);
    QVERIFY(p.waitForFinished(30000));
    if (signal == SIGKILL) {
        QVERIFY(!workFolders(dir.path()).isEmpty());
        QVERIFY2(buildIndex(dir.filePath(QStringLiteral("release")), index, IndexBuildOptions(), nullptr, &error),
            qPrintable(error));
        QVERIFY(LinkIndex().open(index, &error));
    } else {
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 1);
        QVERIFY2(p.readAllStandardError().contains("interrupted"), "no word of the interruption");
        QVERIFY(!QFileInfo::exists(index));
    }
    QCOMPARE(workFolders(dir.path()), QStringList());
    QVERIFY(!QFileInfo::exists(index + QStringLiteral(".lock")));
}

void TestEngineSafety::controlCharactersShown()
{
    // A file written on Windows: the message shows the CR that makes the line wrong.
    QTemporaryDir dir;
    const QString release = dir.filePath(QStringLiteral("r"));
    writeRelease(release, "2\t1\r\n3\t1\r\n");
    QString error;
    QVERIFY(!build(release, dir.filePath(QStringLiteral("index")), &error));
    QVERIFY2(error.contains(QStringLiteral("\"2\\t1\\r\"")), qPrintable(error));
    QVERIFY2(!error.contains(QLatin1Char('\r')), qPrintable(error));
}

void TestEngineSafety::addressSpaceLimit_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");
    // The index's map used to reserve a terabyte of address space, so any limit failed the build.
    QTest::newRow("the data fits") << QStringList { "--threads", "2" } << 0 << "indexed 4 nodes";
    // The sorts of names and ranks take what the release can fill, not all they are allowed.
    QTest::newRow("more sort memory than the release needs")
        << QStringList { "--threads", "1", "--memory", "2500" } << 0 << "indexed 4 nodes";
    // A sort buffer that cannot be had: a message that says what to change, not a crash.
    QTest::newRow("the sort memory does not")
        << QStringList { "--threads", "1", "--memory", "65536" } << 1 << "smaller --memory";
}

void TestEngineSafety::addressSpaceLimit()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    QSKIP("a sanitizer reserves terabytes of shadow memory");
#endif
    QFETCH(QStringList, options);
    QFETCH(int, status);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString release = dir.filePath(QStringLiteral("r"));
    writeRelease(release);
    QProcess p;
    p.setChildProcessModifier([] {
        const rlimit limit { rlim_t(3) << 30, rlim_t(3) << 30 };
        setrlimit(RLIMIT_AS, &limit);
    });
    p.start(QStringLiteral(QUORVANE_ENGINE),
        QStringList { QStringLiteral("index"), release, dir.filePath(QStringLiteral("index")) } + options);
    QVERIFY(p.waitForFinished(60000));
    const QByteArray out = p.readAllStandardOutput(), err = p.readAllStandardError();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() == status, err.constData());
    QVERIFY2((status == 0 ? out : err).contains(says.toUtf8()), (out + err).constData());
    if (status != 0) {
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("index"))));
        QCOMPARE(workFolders(dir.path()), QStringList());
    }
}

void TestEngineSafety::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("toStdout");
    QTest::addColumn<QString>("says");
    QTest::newRow("help") << QStringList { "--help" } << 0 << true << "quorvane-engine serve";
    QTest::newRow("help word") << QStringList { "help" } << 0 << true << "quorvane-engine index";
    QTest::newRow("index help") << QStringList { "index", "--help" } << 0 << true << "--memory MB";
    QTest::newRow("serve help") << QStringList { "serve", "-h" } << 0 << true << "--listen ADDR";
    // Every option a command takes is in its help, not only in its usage error.
    QTest::newRow("serve help, limits") << QStringList { "serve", "--help" } << 0 << true << "--max-connections N";
    QTest::newRow("serve help, heavy questions") << QStringList { "serve", "--help" } << 0 << true << "--api-memory MB";
    QTest::newRow("serve help, scope") << QStringList { "serve", "--help" } << 0 << true << "--scope S";
    QTest::newRow("gap help, scope") << QStringList { "gap", "--help" } << 0 << true << "--scope S";
    QTest::newRow("changes help, scope") << QStringList { "changes", "--help" } << 0 << true << "--scope S";
    QTest::newRow("nothing") << QStringList {} << 2 << false << "usage:";
    QTest::newRow("unknown command") << QStringList { "reindex" } << 2 << false << "unknown command \"reindex\"";
    QTest::newRow("index, unknown option")
        << QStringList { "index", "a", "b", "--fast" } << 2 << false << "unknown option \"--fast\"";
    QTest::newRow("index, one folder") << QStringList { "index", "a" } << 2 << false << "usage:";
    // A usage error of one command shows that command's usage with its options, not the list of commands.
    QTest::newRow("index, no threads") << QStringList { "index", "a", "b", "--threads", "0" } << 2 << false
                                       << "threads\nusage: quorvane-engine index RELEASE-FOLDER INDEX-FOLDER "
                                          "[--threads N] [--memory MB]\n  Builds";
    QTest::newRow("check, two folders") << QStringList { "check", "a",
        "b" } << 2 << false << "unexpected argument \"b\"\nusage: quorvane-engine check INDEX-FOLDER\n  Reads";
    QTest::newRow("index, bad memory") << QStringList { "index", "a", "b", "--memory", "x" } << 2 << false
                                       << "--memory";
    QTest::newRow("pages, a listing's address") << QStringList { "pages",
        "https://data.test/crawl-data/CC-MAIN-2024-22/wat.paths.gz", "i", "--site", "example.com", "--base",
        "https://data.test/" } << 1 << false << "keep them all with quorvane-engine fetch https://data.test/";
    QTest::newRow("serve, unknown option") << QStringList { "serve", "i", "--fast" } << 2 << false << "--fast";
    QTest::newRow("serve, bad port") << QStringList { "serve", "i", "--port", "99999" } << 2 << false << "--port";
}

void TestEngineSafety::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(bool, toStdout);
    QFETCH(QString, says);
    const Run run = engine(args);
    QCOMPARE(run.status, status);
    const QByteArray &text = toStdout ? run.out : run.err;
    QVERIFY2(text.contains(says.toUtf8()), text.constData());
    if (toStdout)
        QVERIFY2(run.err.isEmpty(), run.err.constData());
}

QTEST_GUILESS_MAIN(TestEngineSafety)
#include "tst_enginesafety.moc"
