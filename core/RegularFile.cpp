/*
 * Checks the kind of file twice, by name with stat and then with fstat on the descriptor that open
 * returned, because the name can point elsewhere between the two calls. Every failure goes through
 * one lambda that stores the reason and returns false. On success the descriptor passes to the
 * caller's QFile.
 */
#include "core/RegularFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString notRegular(mode_t mode)
{
    const char *kind = S_ISDIR(mode)       ? "a folder"
        : S_ISFIFO(mode)                   ? "a named pipe"
        : (S_ISCHR(mode) || S_ISBLK(mode)) ? "a device"
        : S_ISSOCK(mode)                   ? "a socket"
                                           : "something else";
    return QStringLiteral("it is %1, not a regular file").arg(QLatin1String(kind));
}

} // namespace

namespace RegularFile {

bool openForReading(const QString &path, QFile &file, QString *error)
{
    auto fail = [&](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    // An empty path skips stat, so errno would be stale; ENOENT stands in for it.
    if (path.isEmpty() || ::stat(name.constData(), &st) != 0)
        return fail(qt_error_string(path.isEmpty() ? ENOENT : errno));
    if (!S_ISREG(st.st_mode))
        return fail(notRegular(st.st_mode));
    // Non-blocking, so that a pipe put in the file's place after the check cannot hold the open.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return fail(qt_error_string(errno));
    if (::fstat(fd, &st) != 0) {
        // close may change errno, so the code from fstat is kept first.
        const int code = errno;
        ::close(fd);
        return fail(qt_error_string(code));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(notRegular(st.st_mode));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Until this succeeds the descriptor belongs to this function, so each earlier exit closes it;
    // afterwards AutoCloseHandle leaves that to file.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return fail(file.errorString());
    }
    return true;
}

QString tooLarge(qint64 limit)
{
    return QStringLiteral("the file is larger than %1 bytes").arg(limit);
}

} // namespace RegularFile
