// Writing a file so that a failure of any kind leaves the file that was there untouched.
#include "Mounts.h"
#include "Suites.h"
#include "core/SafeSave.h"

#include <QFileInfo>
#include <QTemporaryDir>

class TestSafeSave : public QObject
{
    Q_OBJECT
private slots:
    void replacesTheWholeFile();
    void failureKeepsTheOldFile_data();
    void failureKeepsTheOldFile();
    void missingFolderFails();
    void symlinkKeepsPointingAtTheReport();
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

void TestSafeSave::failureKeepsTheOldFile_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("newBytes");
    QTest::newRow("full disk, content larger than the disk") << "full" << 200 * 1024;
    // Small enough to sit in the write buffer: only the final flush meets the full disk.
    QTest::newRow("full disk, content that fits the write buffer") << "full" << 100;
    QTest::newRow("read-only folder") << "readonly" << 100;
}

void TestSafeSave::failureKeepsTheOldFile()
{
    QFETCH(QString, how);
    QFETCH(int, newBytes);
    TmpfsMount disk;
    if (!disk.ok())
        QSKIP(qPrintable(QStringLiteral("needs a small tmpfs: ") + disk.reason()));
    const QString path = disk.path(QStringLiteral("old.QVR"));
    const QByteArray old = "http://old.test/\r\nhttp://them.test/\r\n1\r\n 1 \r\n2\r\n 1 \r\n";
    QVERIFY(writeBytes(path, old));
    if (how == QLatin1String("full"))
        QVERIFY(disk.fill());
    else if (!disk.remountReadOnly())
        QSKIP("cannot make the folder read-only");

    QString error;
    QVERIFY(!SafeSave::writeFile(path, QByteArray(newBytes, 'n'), &error));
    QVERIFY(!error.isEmpty());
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

QUORVANE_RUN_SUITE(runSafeSaveTests, TestSafeSave)
#include "tst_safesave.moc"
