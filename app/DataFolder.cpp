#include "app/DataFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

namespace {

// A build holds INDEX.lock with flock for as long as it runs. The lock table is read rather than a
// lock tried, which could make a build that starts at that moment refuse to run.
bool buildRunning(const QString &folder)
{
    struct stat st;
    QString lock = QDir::cleanPath(folder);
    lock += QStringLiteral(".lock");
    if (::stat(QFile::encodeName(lock).constData(), &st) != 0)
        return false;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return false;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the device in hex, the inode in decimal.
    const QByteArray inode = ':' + QByteArray::number(quint64(st.st_ino)) + ' ';
    for (const QByteArray &line : locks.readAll().split('\n'))
        if (line.contains(" FLOCK ") && line.contains(inode))
            return true;
    return false;
}

// Words of the shell only where needed, so that the command can be pasted as it is shown.
QString shellWord(const QString &text)
{
    static const QRegularExpression plain(QStringLiteral(R"(^[A-Za-z0-9_./+,:=@%^-]+$)"));
    if (plain.match(text).hasMatch())
        return text;
    return u'\'' + QString(text).replace(u'\'', QLatin1String("'\\''")) + u'\'';
}

} // namespace

namespace DataFolder {

Kind classify(const QString &folder, QString *systemReason)
{
    const QByteArray name = QFile::encodeName(folder);
    struct stat st;
    if (folder.isEmpty() || ::stat(name.constData(), &st) != 0) {
        if (errno == ENOENT || folder.isEmpty())
            return buildRunning(folder) ? Kind::BeingBuilt : Kind::Missing;
        if (systemReason)
            *systemReason = qt_error_string(errno);
        return Kind::Unreadable;
    }
    if (!S_ISDIR(st.st_mode))
        return Kind::NotAFolder;
    DIR *dir = ::opendir(name.constData());
    if (!dir) {
        if (systemReason)
            *systemReason = qt_error_string(errno);
        return Kind::Unreadable;
    }
    ::closedir(dir);
    const QDir d(folder);
    // store.toc: a link index; data.mdb: a page index (or a link index of an older format, which the engine
    // names when it opens it).
    if (QFileInfo(d.filePath(QStringLiteral("store.toc"))).size() > 0
        || QFileInfo(d.filePath(QStringLiteral("data.mdb"))).size() > 0)
        return Kind::Index;
    if (buildRunning(folder))
        return Kind::BeingBuilt;
    const QStringList all = d.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (all.isEmpty())
        return Kind::Empty;
    if (!d.entryList({ QStringLiteral("*-domain-vertices.txt.gz"), QStringLiteral("*-vertices.paths.gz") }, QDir::Files)
             .isEmpty())
        return Kind::Release;
    if (!d.entryList({ QStringLiteral("*.warc.wat.gz"), QStringLiteral("*.warc.wat"), QStringLiteral("wat.paths.gz") },
              QDir::Files)
             .isEmpty())
        return Kind::Crawl;
    return Kind::Other;
}

QString suggestedIndex(const QString &release)
{
    return QDir::cleanPath(release) + QStringLiteral("-index");
}

QString advice(const QString &folder)
{
    QString reason;
    const QString shown = QDir::toNativeSeparators(folder);
    const QString what = QStringLiteral("An index is the folder that quorvane-engine index writes.");
    switch (classify(folder, &reason)) {
    case Kind::Index:
        return {};
    case Kind::Missing:
        return QStringLiteral("There is no folder %1 (moved or deleted?). %2").arg(shown, what);
    case Kind::NotAFolder:
        return QStringLiteral("%1 is a file, not a folder. %2").arg(shown, what);
    case Kind::Unreadable:
        return QStringLiteral("The folder %1 cannot be read: %2.").arg(shown, reason);
    case Kind::Empty:
        return QStringLiteral("The folder %1 is empty. %2").arg(shown, what);
    case Kind::BeingBuilt:
        return QStringLiteral("The index %1 is being built now (quorvane-engine index is writing it); choose it "
                              "again once the build has ended.")
            .arg(shown);
    case Kind::Release:
        return QStringLiteral("%1 holds a web-graph release, not an index: index it first, with\n\n"
                              "    quorvane-engine index %2 %3\n\nthen choose the index folder %4.")
            .arg(shown, shellWord(folder), shellWord(suggestedIndex(folder)),
                QDir::toNativeSeparators(suggestedIndex(folder)));
    case Kind::Crawl:
        return QStringLiteral("%1 holds a crawl's WAT files, not an index: make a page index of them first with "
                              "quorvane-engine pages, then choose that index's folder.")
            .arg(shown);
    case Kind::Other:
        break;
    }
    return QStringLiteral("The folder %1 holds no index (no store.toc) and no web-graph release. %2").arg(shown, what);
}

} // namespace DataFolder
