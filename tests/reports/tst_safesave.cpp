// Writing a file so that a failure of any kind leaves the file that was there untouched.
#include "InspectRunner.h"
#include "Mounts.h"
#include "ReportFiles.h"
#include "core/SafeSave.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

const QByteArray OldReport = "http://old.test/\r\nhttp://them.test/\r\n1\r\n 1 \r\n2\r\n 1 \r\n";
const QByteArray NewReport = "http://new.test/\r\nhttp://them.test/\r\n1\r\n 1 \r\n2\r\n 0 \r\n";

struct stat statOf(const QString &path)
{
    struct stat st
    {
    };
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

// quorvane-inspect resave in a process of its own: for a preloaded shim, or another user.
InspectRun resave(const QString &in, const QString &out, const QProcessEnvironment &env, uid_t asUser = 0,
    const QString &program = {})
{
    InspectOptions options;
    options.environment = env;
    options.program = program;
    if (asUser) {
        options.inChild = [asUser] {
            if (::setgid(asUser) != 0 || ::setuid(asUser) != 0)
                ::_exit(99);
        };
    }
    return runInspect({ QStringLiteral("resave"), in, out }, options);
}

// bytes written through the piece by piece form, cut into pieces of pieceSize.
bool writeInPieces(const QString &path, const QByteArray &bytes, qsizetype pieceSize, QString *error)
{
    return SafeSave::writeFile(
        path,
        [&](const SafeSave::Sink &sink) {
            for (qsizetype at = 0; at < bytes.size(); at += pieceSize) {
                if (!sink(bytes.constData() + at, qMin(pieceSize, bytes.size() - at)))
                    return false;
            }
            return true;
        },
        error);
}

} // namespace

class TestSafeSave : public QObject
{
    Q_OBJECT
private slots:
    void replacesTheWholeFile();
    void piecesReplaceTheFile_data();
    void piecesReplaceTheFile();
    void producerGivingUpKeepsTheOldFile();
    void failureKeepsTheOldFile_data();
    void failureKeepsTheOldFile();
    void missingFolderFails();
    void symlinkKeepsPointingAtTheReport();
    void failedSyncKeepsTheOldFile();
    void ownerGroupAndModeKept();
    void hardLinksStayOneFile();
    void hardLinkedOnAFullDiskKeepsTheOldContent();
    void nonRegularTargetRefused_data();
    void nonRegularTargetRefused();
    void writableFileInAReadOnlyFolder();
};

void TestSafeSave::replacesTheWholeFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.QVR"));
    QVERIFY(writeBytes(path, QByteArray(5000, 'o')));
    QString error;
    QVERIFY2(SafeSave::writeFile(path, "new\r\n", &error), qPrintable(error));
    QCOMPARE(fileBytes(path), QByteArray("new\r\n"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

void TestSafeSave::piecesReplaceTheFile_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<bool>("hardLinked");
    QTest::newRow("one piece") << 1000 << 1000 << false;
    // More pieces than the writer keeps buffers for, of odd sizes, so they must queue in order.
    QTest::newRow("many pieces") << 3 * 1024 * 1024 + 17 << 100 * 1024 + 3 << false;
    QTest::newRow("empty") << 0 << 1 << false;
    // The in-place write of a hard-linked file takes the pieces whole.
    QTest::newRow("hard-linked file") << 300 * 1024 + 5 << 64 * 1024 << true;
}

void TestSafeSave::piecesReplaceTheFile()
{
    QFETCH(int, size);
    QFETCH(int, pieceSize);
    QFETCH(bool, hardLinked);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.html"));
    QVERIFY(writeBytes(path, QByteArray(200 * 1024, 'o')));
    if (hardLinked) {
        const QString other = dir.filePath(QStringLiteral("s.html"));
        QVERIFY(::link(QFile::encodeName(path).constData(), QFile::encodeName(other).constData()) == 0);
    }
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char('a' + (i * 7 + i / 4096) % 26);
    QString error;
    QVERIFY2(writeInPieces(path, bytes, pieceSize, &error), qPrintable(error));
    QCOMPARE(fileBytes(path), bytes);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), hardLinked ? 2 : 1);
    if (hardLinked)
        QCOMPARE(fileBytes(dir.filePath(QStringLiteral("s.html"))), bytes);
}

void TestSafeSave::producerGivingUpKeepsTheOldFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.html"));
    QVERIFY(writeBytes(path, OldReport));
    QString error;
    const bool saved = SafeSave::writeFile(
        path,
        [](const SafeSave::Sink &sink) {
            const QByteArray piece(256 * 1024, 'n');
            return sink(piece.constData(), piece.size()) && sink(piece.constData(), piece.size()) && false;
        },
        &error);
    QVERIFY(!saved);
    QVERIFY(!error.isEmpty());
    QCOMPARE(fileBytes(path), OldReport);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList { "r.html" });
}

void TestSafeSave::failureKeepsTheOldFile_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("newBytes");
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<QString>("reason");
    // pieceSize 0: the content handed over whole.
    QTest::newRow("full disk, content larger than the disk") << "full" << 200 * 1024 << 0 << "No space left on device";
    // Small enough to sit in the write buffer: only the final flush meets the full disk.
    QTest::newRow("full disk, content that fits the write buffer") << "full" << 100 << 0 << "No space left on device";
    // A disk with room for part of the file: a short write first, then no room.
    QTest::newRow("disk with room for part of it") << "partly" << 69 * 1024 << 0 << "No space left on device";
    QTest::newRow("read-only folder") << "readonly" << 100 << 0 << "Read-only file system";
    // The writer thread meets the full disk while later pieces are still being handed over.
    QTest::newRow("full disk, in pieces") << "full" << 200 * 1024 << 8 * 1024 << "No space left on device";
    QTest::newRow("room for part of it, in pieces") << "partly" << 69 * 1024 << 5000 << "No space left on device";
}

void TestSafeSave::failureKeepsTheOldFile()
{
    QFETCH(QString, how);
    QFETCH(int, newBytes);
    QFETCH(int, pieceSize);
    QFETCH(QString, reason);
    TmpfsMount disk;
    if (!disk.ok())
        QSKIP(qPrintable(QStringLiteral("needs a small tmpfs: ") + disk.reason()));
    const QString path = disk.path(QStringLiteral("old.QVR"));
    const QByteArray old = OldReport;
    QVERIFY(writeBytes(path, old));
    if (how == QLatin1String("partly"))
        QVERIFY(newBytes > 64 * 1024 - 8192); // the 64 KiB disk holds the old file and part of the new
    else if (how == QLatin1String("full"))
        QVERIFY(disk.fill());
    else if (!disk.remountReadOnly())
        QSKIP("cannot make the folder read-only");

    QString error;
    const QByteArray content(newBytes, 'n');
    QVERIFY(pieceSize ? !writeInPieces(path, content, pieceSize, &error) : !SafeSave::writeFile(path, content, &error));
    QCOMPARE(error, reason);
    QCOMPARE(fileBytes(path), old);
    QCOMPARE(disk.entries(), QStringList { QStringLiteral("old.QVR") });
}

void TestSafeSave::missingFolderFails()
{
    QTemporaryDir dir;
    QString error;
    QVERIFY(!SafeSave::writeFile(dir.filePath(QStringLiteral("no/such/folder/r.QVR")), "x", &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!SafeSave::writeFile(QString(), "x", &error));
}

void TestSafeSave::symlinkKeepsPointingAtTheReport()
{
    // A report reached through a link: the report itself is replaced, the link stays a link to it.
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("real.QVR"));
    const QString link = dir.filePath(QStringLiteral("link.QVR"));
    QVERIFY(writeBytes(target, "old\r\n"));
    QVERIFY(QFile::link(target, link));
    QString error;
    QVERIFY2(SafeSave::writeFile(link, "new\r\n", &error), qPrintable(error));
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(QFileInfo(link).symLinkTarget(), target);
    QCOMPARE(fileBytes(target), QByteArray("new\r\n"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 2);
}

void TestSafeSave::failedSyncKeepsTheOldFile()
{
    // Every byte written, but the disk does not take them: the rename must not happen.
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.QVR"));
    const QString out = dir.filePath(QStringLiteral("out.QVR"));
    QVERIFY(writeBytes(in, NewReport));
    QVERIFY(writeBytes(out, OldReport));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QUORVANE_FAILSYNC));
    // A sanitized child would otherwise refuse to start with the shim ahead of its runtime.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
        env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
    const InspectRun child = resave(in, out, env);
    QCOMPARE(child.exitCode, 2);
    QVERIFY2(child.err.contains("Input/output error"), child.err.constData());
    QCOMPARE(fileBytes(out), OldReport);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 2);

    // The same run without the shim saves, so the shim is what failed it.
    QCOMPARE(resave(in, out, QProcessEnvironment::systemEnvironment()).exitCode, 0);
    QCOMPARE(fileBytes(out), NewReport);
}

void TestSafeSave::ownerGroupAndModeKept()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.QVR"));
    QVERIFY(writeBytes(path, OldReport));
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0640) == 0);
    const bool root = ::geteuid() == 0;
    // Root can give the file to someone else, as when an administrator saves a user's report.
    const uid_t owner = root ? 4321 : ::geteuid();
    const gid_t group = root ? 4322 : ::getegid();
    if (root)
        QVERIFY(::chown(QFile::encodeName(path).constData(), owner, group) == 0);
    QString error;
    QVERIFY2(SafeSave::writeFile(path, NewReport, &error), qPrintable(error));
    QCOMPARE(fileBytes(path), NewReport);
    const struct stat st = statOf(path);
    QCOMPARE(st.st_mode & 07777, mode_t(0640));
    QCOMPARE(st.st_uid, owner);
    QCOMPARE(st.st_gid, group);
    if (!root)
        QSKIP("owner kept only as itself: giving a file away needs root");
}

void TestSafeSave::hardLinksStayOneFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.QVR"));
    const QString other = dir.filePath(QStringLiteral("other name.QVR"));
    QVERIFY(writeBytes(path, QByteArray(10000, 'o'))); // longer than the new content
    QVERIFY(::link(QFile::encodeName(path).constData(), QFile::encodeName(other).constData()) == 0);
    const ino_t inode = statOf(path).st_ino;
    QString error;
    QVERIFY2(SafeSave::writeFile(path, NewReport, &error), qPrintable(error));
    QCOMPARE(fileBytes(path), NewReport);
    QCOMPARE(fileBytes(other), NewReport);
    QCOMPARE(statOf(path).st_ino, inode);
    QCOMPARE(statOf(path).st_nlink, nlink_t(2));
    // The backup copy is gone once the new content is safe.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 2);
}

void TestSafeSave::hardLinkedOnAFullDiskKeepsTheOldContent()
{
    TmpfsMount disk("64k");
    if (!disk.ok())
        QSKIP(qPrintable(QStringLiteral("needs a small tmpfs: ") + disk.reason()));
    const QString path = disk.path(QStringLiteral("r.QVR"));
    const QString other = disk.path(QStringLiteral("s.QVR"));
    const QByteArray old(28 * 1024, 'o');
    QVERIFY(writeBytes(path, old));
    QVERIFY(::link(QFile::encodeName(path).constData(), QFile::encodeName(other).constData()) == 0);
    // Room for the backup copy, not for the larger new content.
    QString error;
    QVERIFY(!SafeSave::writeFile(path, QByteArray(40 * 1024, 'n'), &error));
    QVERIFY2(error.contains(QStringLiteral("No space left on device")), qPrintable(error));
    QCOMPARE(fileBytes(path), old);
    QCOMPARE(fileBytes(other), old);
    QCOMPARE(disk.entries(), (QStringList { QStringLiteral("r.QVR"), QStringLiteral("s.QVR") }));
}

void TestSafeSave::nonRegularTargetRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("named pipe") << "fifo"
                                << "is a named pipe, not a regular file";
    QTest::newRow("link to a device node") << "device"
                                           << "is a device, not a regular file";
    QTest::newRow("folder") << "folder"
                            << "is a folder, not a regular file";
}

void TestSafeSave::nonRegularTargetRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.QVR"));
    const QByteArray name = QFile::encodeName(path);
    if (kind == u"fifo")
        QVERIFY(::mkfifo(name.constData(), 0644) == 0);
    else if (kind == u"device") {
        // A node of our own, reached through a link: a save that got this wrong must not replace a
        // device the whole system uses.
        const QString node = dir.filePath(QStringLiteral("null"));
        if (::mknod(QFile::encodeName(node).constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
            QSKIP("cannot make a device node here (needs root)");
        QVERIFY(QFile::link(node, path));
    } else
        QVERIFY(QDir().mkdir(path));
    const struct stat before = statOf(path);
    QString error;
    QVERIFY(!SafeSave::writeFile(path, NewReport, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    QVERIFY2(error.contains(path), qPrintable(error));
    const struct stat after = statOf(path);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_ino, before.st_ino);
    // Nothing left beside it: no temporary file, no backup (the device case has its node too).
    const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    QCOMPARE(QDir(dir.path()).entryList(all).size(), kind == u"device" ? 2 : 1);
}

void TestSafeSave::writableFileInAReadOnlyFolder()
{
    // A report the user may change in a folder where they may not create files: no temporary file can
    // be made beside it, so it is written in place.
    QTemporaryDir dir;
    QTemporaryDir temp; // the child's temporary folder, where its backup copy goes
    const QString folder = dir.filePath(QStringLiteral("shared"));
    QVERIFY(QDir().mkdir(folder));
    const QString in = dir.filePath(QStringLiteral("in.QVR"));
    const QString path = folder + QStringLiteral("/r.QVR");
    QVERIFY(writeBytes(in, NewReport));
    QVERIFY(writeBytes(path, OldReport));
    const QByteArray folderName = QFile::encodeName(folder);
    if (::geteuid() == 0) {
        // Root writes anywhere, so the save runs as another user: the file is theirs, the folder not.
        const uid_t nobody = 65534;
        for (const QString &p : { dir.path(), temp.path() })
            QVERIFY(::chmod(QFile::encodeName(p).constData(), 0777) == 0);
        QVERIFY(::chmod(folderName.constData(), 0755) == 0);
        QVERIFY(::chown(QFile::encodeName(path).constData(), nobody, nobody) == 0);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), temp.path());
        // The other user may not enter the checkout (a clone in a folder only its owner may enter),
        // so it runs a copy of the tool from the temporary folder this test shares with it.
        const QString tool = dir.filePath(QStringLiteral("quorvane-inspect"));
        QVERIFY(QFile::copy(inspectPath(), tool));
        QVERIFY(::chmod(QFile::encodeName(tool).constData(), 0755) == 0);
        const InspectRun child = resave(in, path, env, nobody, tool);
        if (!child.started)
            QSKIP(qPrintable(QStringLiteral("user %1 cannot start %2 (%3): the temporary folder is closed to it")
                                 .arg(QString::number(nobody), tool, QString::fromUtf8(child.err))));
        QVERIFY2(child.exitCode == 0, child.err.constData());
        QCOMPARE(statOf(path).st_uid, uid_t(nobody));
    } else {
        QVERIFY(::chmod(folderName.constData(), 0555) == 0);
        QString error;
        const bool saved = SafeSave::writeFile(path, NewReport, &error);
        ::chmod(folderName.constData(), 0755);
        QVERIFY2(saved, qPrintable(error));
    }
    QCOMPARE(fileBytes(path), NewReport);
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 1);
    QVERIFY(QDir(temp.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
}

QTEST_GUILESS_MAIN(TestSafeSave)
#include "tst_safesave.moc"
