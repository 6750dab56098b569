#include "core/SafeSave.h"

#include "core/Owned.h"

#include <QDir>
#include <QRandomGenerator>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

QString systemReason(int code)
{
    return qt_error_string(code);
}

QByteArray folderOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    return slash == 0 ? QByteArrayLiteral("/") : path.left(slash);
}

// The file a symbolic link finally names, so the link stays a link; a dangling link names the file
// to create. Other paths come back as they are.
bool resolveLinks(QByteArray &path, QString &error)
{
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st;
        if (::lstat(path.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        const ssize_t n = ::readlink(path.constData(), target.data(), size_t(target.size()));
        if (n < 0) {
            error = systemReason(errno);
            return false;
        }
        target.truncate(n);
        path = target.startsWith('/') ? target : folderOf(path) + '/' + target;
    }
    error = systemReason(ELOOP);
    return false;
}

bool syncData(int fd, int &code)
{
    if (::fdatasync(fd) == 0)
        return true;
    code = errno;
    return false;
}

bool closeChecked(int fd, int &code)
{
    // Some file systems report a failed write only here; the descriptor is gone either way.
    if (::close(fd) == 0 || errno == EINTR)
        return true;
    code = errno;
    return false;
}

// What marks a temporary file as a save's own: ".NAME" + this + six letters or digits (+ "~" for a backup
// copy still being made). The file is locked (flock) for as long as its save runs, so a file of this
// name that is not locked was left by a save that was killed.
constexpr char TemporaryMark[] = ".quorvane-save-";
constexpr int TemporaryLetters = 6;

// A new file beside the target whose name no one else uses, locked as a running save's; -1 with errno
// set when none can be made.
int createBeside(const QByteArray &target, const char *suffix, QByteArray &name, mode_t mode)
{
    static constexpr char Letters[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const QByteArray folder = folderOf(target);
    const QByteArray base = target.mid(target.lastIndexOf('/') + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray letters(TemporaryLetters, '0');
        for (char &c : letters)
            c = Letters[QRandomGenerator::global()->bounded(36)];
        name = folder + "/." + base + TemporaryMark + letters + suffix;
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            // Nobody else can hold a lock on a file just made.
            (void)::flock(fd, LOCK_EX | LOCK_NB);
            return fd;
        }
        if (errno != EEXIST)
            return fd;
    }
    return -1;
}

// Whether name is one createBeside made for a file called base.
bool isTemporaryOf(const QByteArray &name, const QByteArray &base)
{
    const QByteArray head = '.' + base + TemporaryMark;
    if (!name.startsWith(head))
        return false;
    QByteArray rest = name.mid(head.size());
    if (rest.endsWith('~'))
        rest.chop(1);
    if (rest.size() != TemporaryLetters)
        return false;
    for (const char c : rest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return false;
    return true;
}

// Removes, in folder, the temporary files of saves of base that were stopped before they ended: only
// regular files of this user, of the save's own name, that no running save holds locked.
void removeLeftoversIn(const QByteArray &folder, const QByteArray &base)
{
    std::vector<QByteArray> names;
    const QStringList entries = QDir(QFile::decodeName(folder)).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &entry : entries)
        if (const QByteArray name = QFile::encodeName(entry); isTemporaryOf(name, base))
            names.push_back(name);
    for (const QByteArray &name : names) {
        const QByteArray path = folder + '/' + name;
        struct stat st;
        if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            continue;
        struct stat opened;
        // Still the file looked at, and no save of it running: the lock is had at once.
        if (::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino
            && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(path.constData());
        ::close(fd);
    }
}

// Copies the whole of one descriptor's file into another from the start, synced.
bool copyAll(int from, int to, qint64 size, int &code)
{
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (qint64 done = 0; done < size;) {
        const ssize_t n = ::pread(from, buffer.data(), size_t(qMin<qint64>(buffer.size(), size - done)), off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            code = n < 0 ? errno : EIO; // the file shrank under us
            return false;
        }
        if (!writeAllAt(to, buffer.constData(), std::size_t(n), off_t(done), code))
            return false;
        done += n;
    }
    return syncData(to, code);
}

// The backup copy of a file written in place has a name made of the file's identity, so that Open
// finds it whichever of the file's names it is given, beside the file or in the temporary folder.
QByteArray backupNameIn(const QByteArray &folder, const struct stat &st)
{
    return folder + "/.quorvane-backup-" + QByteArray::number(quint64(st.st_dev)) + '-'
        + QByteArray::number(quint64(st.st_ino)) + '~';
}

QByteArray temporaryFolder()
{
    return QFile::encodeName(QDir::tempPath());
}

// Puts the whole content of the backup back in place, synced, then lets the backup go.
bool putBack(int target, int backup, qint64 size, int &code)
{
    return copyAll(backup, target, size, code) && (::ftruncate(target, off_t(size)) == 0 || (code = errno, false))
        && syncData(target, code);
}

// The careful editor's way for a file whose identity a rename would lose (its other hard links) or
// whose folder takes no new file: a complete, synced backup copy first, then the new bytes in place.
// The backup gets its final name only once it is whole, and loses it only once the new content is
// synced, so a backup under that name always means an interrupted write: Open puts it back.
bool writeInPlace(const QByteArray &target, const struct stat &old, const QByteArray &bytes, QString &error)
{
    int code = 0;
    const int fd = ::open(target.constData(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = systemReason(errno);
        return false;
    }
    // Beside the file when the folder allows it, else in the temporary folder.
    QByteArray partName;
    int backup = createBeside(target, "~", partName, 0600);
    if (backup < 0) {
        const QByteArray inTemp = temporaryFolder() + '/' + target.mid(target.lastIndexOf('/') + 1);
        backup = createBeside(inTemp, "~", partName, 0600);
    }
    if (backup < 0) {
        error = QStringLiteral("no backup copy can be made: ") + systemReason(errno);
        ::close(fd);
        return false;
    }
    const QByteArray backupName = backupNameIn(folderOf(partName), old);
    if (!copyAll(fd, backup, old.st_size, code) || ::rename(partName.constData(), backupName.constData()) != 0
        || !SafeSave::syncFolder(backupName, code)) {
        if (code == 0)
            code = errno;
        error = QStringLiteral("no backup copy can be made: ") + systemReason(code);
        ::close(backup);
        ::unlink(partName.constData());
        ::unlink(backupName.constData());
        ::close(fd);
        return false;
    }

    // Room for the whole new content is taken before any old byte is overwritten, where the file
    // system can promise it.
    bool ok = true;
    if (bytes.size() > old.st_size) {
        const int reserved = ::posix_fallocate(fd, 0, off_t(bytes.size()));
        if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) {
            code = reserved;
            ok = false;
        }
    }
    bool touched = false;
    if (ok) {
        touched = true;
        ok = writeAllAt(fd, bytes.constData(), std::size_t(bytes.size()), 0, code)
            && (::ftruncate(fd, off_t(bytes.size())) == 0 || (code = errno, false)) && syncData(fd, code);
    }
    if (!ok) {
        error = systemReason(code);
        int restoreCode = 0;
        const bool restored = !touched || putBack(fd, backup, old.st_size, restoreCode);
        ::close(backup);
        ::close(fd);
        if (restored)
            ::unlink(backupName.constData());
        else
            error += QStringLiteral("; the old content is kept in ") + QFile::decodeName(backupName);
        return false;
    }
    ::close(backup);
    ::unlink(backupName.constData());
    if (!closeChecked(fd, code)) {
        error = systemReason(code);
        return false;
    }
    return true;
}

const char *kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "no regular file";
}

// Writes the pieces of a file on a thread of its own, so the disk works while the next piece is made.
// The pieces are copied into a few buffers that go round; each is started on its way to the disk at
// once, so the sync at the end waits for little more than the last one. Its own thread, not a pool's: a
// save must never wait behind other work for a thread to write it.
class PieceWriter
{
public:
    explicit PieceWriter(int fd)
        : m_fd(fd)
        , m_thread([this] { run(); })
    { }
    ~PieceWriter() { finish(); }

    bool put(const char *data, qsizetype size)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_code != 0 || !m_free.empty() || m_made < Buffers; });
        if (m_code != 0)
            return false;
        std::vector<char> buffer;
        if (!m_free.empty()) {
            buffer = std::move(m_free.back());
            m_free.pop_back();
        } else {
            ++m_made;
        }
        lock.unlock();
        buffer.assign(data, data + size);
        lock.lock();
        m_full.push_back(std::move(buffer));
        m_changed.notify_all();
        return true;
    }
    // Waits for every piece; 0 or the first error.
    int finish()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
            m_changed.notify_all();
        }
        if (m_thread.joinable())
            m_thread.join();
        return m_code;
    }

private:
    static constexpr int Buffers = 3;

    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_done || !m_full.empty(); });
            if (m_full.empty())
                return;
            std::vector<char> buffer = std::move(m_full.front());
            m_full.pop_front();
            lock.unlock();
            int code = 0;
            const bool ok = writeAllAt(m_fd, buffer.data(), buffer.size(), off_t(m_at), code);
            if (ok)
                (void)::sync_file_range(m_fd, off_t(m_at), off_t(buffer.size()), SYNC_FILE_RANGE_WRITE);
            m_at += qint64(buffer.size());
            lock.lock();
            if (!ok && m_code == 0)
                m_code = code;
            m_free.push_back(std::move(buffer));
            m_changed.notify_all();
        }
    }

    const int m_fd;
    qint64 m_at = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::vector<char>> m_full;
    std::vector<std::vector<char>> m_free;
    int m_made = 0;
    int m_code = 0;
    bool m_done = false;
    std::thread m_thread;
};

} // namespace

bool SafeSave::syncFolder(const QByteArray &path, int &code)
{
    const int fd = ::open(folderOf(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        code = errno;
        return false;
    }
    // A file system that cannot sync a folder has nothing to sync there.
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    if (!ok)
        code = errno;
    ::close(fd);
    return ok;
}

namespace SafeSave {

namespace {

// Content already whole in memory is written straight from it; pieces go to a writer thread.
bool replace(const QString &path, const std::function<bool(const Sink &)> &produce, bool inMemory, QString *error)
{
    QString reason;
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    // The careful in-place write needs the whole new content before it touches the old.
    auto whole = [&](QByteArray &bytes) {
        return produce([&](const char *data, qsizetype size) {
            bytes.append(data, size);
            return true;
        });
    };
    auto inPlace = [&](const QByteArray &target, const struct stat &old) {
        QByteArray bytes;
        if (!whole(bytes))
            return fail(QStringLiteral("the content could not be made"));
        return writeInPlace(target, old, bytes, reason) || fail(reason);
    };
    if (path.isEmpty())
        return fail(QStringLiteral("no file name"));
    QByteArray target = QFile::encodeName(path);
    if (!resolveLinks(target, reason))
        return fail(reason);
    removeLeftovers(QFile::decodeName(target));

    struct stat old;
    const bool exists = ::stat(target.constData(), &old) == 0;
    if (!exists && errno != ENOENT)
        return fail(systemReason(errno));
    // Replacing a pipe or a device with a regular file would break whatever uses it.
    if (exists && !S_ISREG(old.st_mode))
        return fail(QStringLiteral("%1 is %2, not a regular file").arg(path, QLatin1String(kindOf(old.st_mode))));
    if (exists && old.st_nlink > 1)
        return inPlace(target, old);

    QByteArray temporary;
    const int fd = createBeside(target, "", temporary, exists ? 0600 : 0666);
    if (fd < 0) {
        const int code = errno;
        if (exists && (code == EACCES || code == EPERM) && ::access(target.constData(), W_OK) == 0)
            return inPlace(target, old);
        return fail(systemReason(code));
    }
    int code = 0;
    if (exists) {
        // Owner and group first, as a change of owner may clear the set-id bits; each where allowed.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0)
            (void)!::fchown(fd, uid_t(-1), old.st_gid); // the group alone, where the saver belongs to it
        (void)!::fchmod(fd, old.st_mode & 07777);
    }
    bool produced = true;
    bool piecesMade = false;
    if (inMemory) {
        qint64 at = 0;
        piecesMade = produce([&](const char *data, qsizetype size) {
            produced = produced && writeAllAt(fd, data, std::size_t(size), off_t(at), code);
            at += size;
            return produced;
        });
    } else {
        PieceWriter writer(fd);
        piecesMade
            = produce([&](const char *data, qsizetype size) { return produced = produced && writer.put(data, size); });
        code = writer.finish(); // the last pieces may fail after they were handed over
    }
    if ((!piecesMade || !produced) && code == 0)
        code = ECANCELED;
    // The data must be on the disk before the name points at it: a sync that fails (an I/O error,
    // a full disk found late) keeps the old file.
    const bool written = code == 0 && syncData(fd, code);
    if (!written) {
        ::close(fd);
        ::unlink(temporary.constData());
        return fail(systemReason(code));
    }
    // The synced pages are let go now, which costs little; a replaced file still holding them costs
    // the next save as long as writing it did, when the rename drops them one by one.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // The lock goes with the last descriptor of the file: a copy keeps it until the name is gone.
    const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (!closeChecked(fd, code) || ::rename(temporary.constData(), target.constData()) != 0) {
        if (code == 0)
            code = errno;
        ::unlink(temporary.constData());
        if (held >= 0)
            ::close(held);
        return fail(systemReason(code));
    }
    if (held >= 0)
        ::close(held);
    // Only a synced folder keeps the new name after a crash.
    if (!syncFolder(target, code))
        return fail(QStringLiteral("the folder cannot be synced: ") + systemReason(code));
    return true;
}

} // namespace

bool writeFile(const QString &path, const QByteArray &bytes, QString *error)
{
    return replace(
        path, [&](const Sink &sink) { return sink(bytes.constData(), bytes.size()); }, true, error);
}

bool writeFile(const QString &path, const std::function<bool(const Sink &)> &produce, QString *error)
{
    return replace(path, produce, false, error);
}

void removeLeftovers(const QString &path)
{
    QByteArray target = QFile::encodeName(path);
    QString reason;
    if (path.isEmpty() || !resolveLinks(target, reason))
        return;
    const QByteArray base = target.mid(target.lastIndexOf('/') + 1);
    removeLeftoversIn(folderOf(target), base);
    // A backup copy being made in the temporary folder, for a file whose folder takes no new file.
    removeLeftoversIn(temporaryFolder(), base);
}

Restore restoreInterrupted(const QString &path, QString *backupPath, QString *error)
{
    QString reason;
    QByteArray target = QFile::encodeName(path);
    struct stat st;
    if (path.isEmpty() || !resolveLinks(target, reason) || ::stat(target.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return Restore::Nothing;
    QByteArray backupName;
    for (const QByteArray &folder : { folderOf(target), temporaryFolder() }) {
        struct stat b;
        const QByteArray name = backupNameIn(folder, st);
        if (::lstat(name.constData(), &b) == 0 && S_ISREG(b.st_mode)) {
            backupName = name;
            break;
        }
    }
    if (backupName.isEmpty())
        return Restore::Nothing;
    if (backupPath)
        *backupPath = QFile::decodeName(backupName);
    int code = 0;
    const int backup = ::open(backupName.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    const int fd = backup < 0 ? -1 : ::open(target.constData(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    struct stat b;
    const bool restored = fd >= 0 && ::fstat(backup, &b) == 0 && putBack(fd, backup, b.st_size, code);
    if (!restored && code == 0)
        code = errno;
    if (fd >= 0)
        ::close(fd);
    if (backup >= 0)
        ::close(backup);
    if (!restored) {
        if (error)
            *error = systemReason(code);
        return Restore::Failed;
    }
    // Gone only once the file holds its content again: a stop in between restores it once more.
    ::unlink(backupName.constData());
    (void)syncFolder(backupName, code);
    return Restore::Restored;
}

} // namespace SafeSave
