#include "indexer/IndexFolder.h"

#include "core/Owned.h"
#include "core/SafeSave.h"
#include "store/IndexFormat.h"
#include "store/Segment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

QString systemError()
{
    return QString::fromStdString(std::generic_category().message(errno));
}

// Everything under the folder open as `fd`, then the folder `name` in `parent` itself; links are removed as
// links, never followed.
bool removeContents(FileDescriptor fd)
{
    DIR *dir = fdopendir(fd.get());
    if (!dir)
        return false;
    // The stream owns the descriptor now.
    fd.release();
    bool ok = true;
    // readdir is safe on a stream no other thread reads.
    while (dirent *entry = readdir(dir)) { // NOLINT(concurrency-mt-unsafe)
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat st
        {
        };
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            FileDescriptor child(openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            ok = child && removeContents(std::move(child)) && unlinkat(dirfd(dir), name, AT_REMOVEDIR) == 0 && ok;
        } else {
            ok = unlinkat(dirfd(dir), name, 0) == 0 && ok;
        }
    }
    closedir(dir);
    return ok;
}

// A file the index's store writes: its table of contents (and that being written) and its segments. data.mdb
// and lock.mdb are those of an index of the older format, which a build may replace.
bool isIndexFile(const QString &entry)
{
    static const QRegularExpression segment(QStringLiteral("^t[0-9]+-[0-9]+\\.seg$"));
    const QString toc = QLatin1String(SegmentFormat::kTocName);
    return entry == toc || entry == toc + QStringLiteral(".part") || segment.match(entry).hasMatch()
        || entry == QLatin1String("data.mdb") || entry == QLatin1String("lock.mdb");
}

// What marks a work folder as a build's own, so that reclaiming never takes a folder of the user's that only
// happens to be named like one.
constexpr const char *kMarker = ".quorvane-build";

// A work folder of a build that is gone: one with the marker, or one of the pid-named kind older builds
// made, holding nothing but what they wrote.
bool isOurWork(const QString &path, const QString &name, const QString &stem)
{
    struct stat st
    {
    };
    if (lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    if (lstat(QFile::encodeName(path + QLatin1Char('/') + QLatin1String(kMarker)).constData(), &st) == 0)
        return S_ISREG(st.st_mode);
    bool pid = false;
    name.mid(stem.size()).toUInt(&pid);
    if (!pid)
        return false;
    const QStringList entries
        = QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (entry != QLatin1String("runs") && !isIndexFile(entry))
            return false;
    }
    return true;
}

bool sameFile(int fd, const QByteArray &path)
{
    struct stat opened
    {
    }, named {};
    return fstat(fd, &opened) == 0 && lstat(path.constData(), &named) == 0 && opened.st_dev == named.st_dev
        && opened.st_ino == named.st_ino;
}

} // namespace

IndexFolder::~IndexFolder()
{
    if (!m_work.isEmpty())
        removeTree(m_work);
    release();
}

void IndexFolder::release()
{
    if (!m_lock)
        return;
    // Unlinked while still held: a build that opened the old file finds it gone and starts over (see prepare).
    ::unlink(QFile::encodeName(m_lockPath).constData());
    m_lock.reset();
}

bool IndexFolder::removeTree(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    FileDescriptor fd(::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return false;
    struct stat st
    {
    };
    if (fstat(fd.get(), &st) != 0 || st.st_uid != ::getuid())
        return false;
    return removeContents(std::move(fd)) && ::rmdir(name.constData()) == 0;
}

bool IndexFolder::isIndex(const QString &folder)
{
    struct stat st
    {
    };
    if (lstat(QFile::encodeName(QDir(folder).filePath(QLatin1String(SegmentFormat::kTocName))).constData(), &st) == 0
        && S_ISREG(st.st_mode)) {
        // Opening reads only: looking writes nothing into the folder.
        SegmentStore store;
        QString error;
        return store.open(folder, &error) && store.table(IndexFormat::kMetaDb) >= 0;
    }
    // An index of the older format, which a build replaces like any other.
    if (lstat(QFile::encodeName(QDir(folder).filePath(QStringLiteral("data.mdb"))).constData(), &st) != 0
        || !S_ISREG(st.st_mode))
        return false;
    MDB_env *env = nullptr;
    if (mdb_env_create(&env) != MDB_SUCCESS)
        return false;
    mdb_env_set_maxdbs(env, IndexFormat::kMaxDbs);
    bool found = false;
    // Without the lock file: looking must not write into the folder.
    if (mdb_env_open(env, QFile::encodeName(folder).constData(), MDB_RDONLY | MDB_NOLOCK, 0) == MDB_SUCCESS) {
        MDB_txn *txn = nullptr;
        if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == MDB_SUCCESS) {
            MDB_dbi meta = 0;
            char key[] = "format";
            MDB_val k { sizeof key - 1, key }, v {};
            found = mdb_dbi_open(txn, IndexFormat::kMetaDb, 0, &meta) == MDB_SUCCESS
                && mdb_get(txn, meta, &k, &v) == MDB_SUCCESS && v.mv_size > 0;
            mdb_txn_abort(txn);
        }
    }
    mdb_env_close(env);
    return found;
}

bool IndexFolder::prepare(const QString &target, QString *error)
{
    m_target = QDir::cleanPath(QFileInfo(target).absoluteFilePath());
    const QFileInfo parent(QFileInfo(m_target).path());
    if (!parent.isDir() && !QDir().mkpath(parent.filePath())) {
        *error = QStringLiteral("%1: cannot create the folder it goes in").arg(target);
        return false;
    }

    // The lock first, so that the checks below still hold when the build ends.
    m_lockPath = m_target + QStringLiteral(".lock");
    const QByteArray lockName = QFile::encodeName(m_lockPath);
    for (;;) {
        FileDescriptor fd(::open(lockName.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            *error = QStringLiteral("%1: cannot take the build lock (%2)").arg(m_lockPath, systemError());
            return false;
        }
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const bool busy = errno == EWOULDBLOCK;
            *error = busy
                ? QStringLiteral("%1: another build into this folder is running; not starting a second").arg(target)
                : QStringLiteral("%1: cannot take the build lock (%2)").arg(m_lockPath, systemError());
            return false;
        }
        // The build before may have removed the file between our open and our lock.
        if (sameFile(fd.get(), lockName)) {
            m_lock = std::move(fd);
            break;
        }
    }

    struct stat st
    {
    };
    const QByteArray targetName = QFile::encodeName(m_target);
    if (lstat(targetName.constData(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            *error = QStringLiteral("%1: is a symbolic link; name the folder it points to instead").arg(target);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            *error = QStringLiteral("%1: exists and is not a folder").arg(target);
            return false;
        }
        const QStringList entries
            = QDir(m_target).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        if (!entries.isEmpty()) {
            if (!isIndex(m_target)) {
                *error = QStringLiteral("%1: a folder that is not an index; not replacing it").arg(target);
                return false;
            }
            QStringList others;
            for (const QString &entry : entries) {
                if (!isIndexFile(entry))
                    others << entry;
            }
            if (!others.isEmpty()) {
                *error = QStringLiteral("%1: holds files that are not the index's (%2); move them out first")
                             .arg(target, others.join(QStringLiteral(", ")));
                return false;
            }
        }
    } else if (errno != ENOENT) {
        *error = QStringLiteral("%1: %2").arg(target, systemError());
        return false;
    }

    // Holding the lock, any work folder of this index belongs to a build that is gone.
    const QDir parentDir(parent.filePath());
    const QString stem = QFileInfo(m_target).fileName() + QStringLiteral(".tmp-");
    for (const QString &name : parentDir.entryList(
             { stem + QLatin1Char('*') }, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (isOurWork(parentDir.filePath(name), name, stem))
            removeTree(parentDir.filePath(name));
    }

    QByteArray pattern = QFile::encodeName(m_target + QStringLiteral(".tmp-XXXXXX"));
    if (!mkdtemp(pattern.data())) {
        *error = QStringLiteral("%1: cannot create the build folder (%2)")
                     .arg(m_target + QStringLiteral(".tmp-*"), systemError());
        return false;
    }
    m_work = QFile::decodeName(pattern);
    const FileDescriptor marker(
        ::open(QFile::encodeName(m_work + QLatin1Char('/') + QLatin1String(kMarker)).constData(),
            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!marker) {
        *error = QStringLiteral("%1: cannot mark the build folder (%2)").arg(m_work, systemError());
        return false;
    }
    return true;
}

bool IndexFolder::commit(QString *error)
{
    const QByteArray from = QFile::encodeName(m_work);
    const QByteArray to = QFile::encodeName(m_target);
    // The marker stays behind: the index holds only its own files.
    ::unlink(QFile::encodeName(m_work + QLatin1Char('/') + QLatin1String(kMarker)).constData());
    // The work folder was made private; the index gets the modes any new folder would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(from.constData(), 0777 & ~mask);
    // The index's own names (its segments and table of contents) on the disk before it takes INDEX's place, and the
    // move itself after: unsynced, a power cut could leave INDEX without its files, or hold neither index.
    int code = 0;
    if (!SafeSave::syncFolder(from + '/' + SegmentFormat::kTocName, code)) {
        *error = QStringLiteral("%1: cannot sync the new index's folder (%2)").arg(m_work, qt_error_string(code));
        return false;
    }
    struct stat st
    {
    };
    int rc = 0;
    if (lstat(to.constData(), &st) == 0 && S_ISDIR(st.st_mode))
        // One step, so a reader never finds the folder missing; the old index goes with the work folder.
        rc = renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE);
    else
        rc = renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
    if (rc != 0) {
        *error = QStringLiteral("%1: cannot move the new index into place (%2)").arg(m_target, systemError());
        return false;
    }
    if (!SafeSave::syncFolder(to, code)) {
        *error = QStringLiteral("%1: the new index is in place, but its folder cannot be synced (%2): a power cut "
                                "may still lose it")
                     .arg(m_target, qt_error_string(code));
        return false;
    }
    return true;
}
