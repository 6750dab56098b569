#include "crawl/ByteSource.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

FileSource::~FileSource()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool FileSource::open(const QString &path, QString *error)
{
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat st
    {
    };
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = QStringLiteral("%1: %2").arg(path,
            m_fd < 0 ? QString::fromStdString(std::generic_category().message(errno))
                     : QStringLiteral("not a regular file"));
        return false;
    }
    m_size = std::uint64_t(st.st_size);
    ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

std::int64_t FileSource::read(unsigned char *buffer, std::size_t size)
{
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, size);
        if (got >= 0)
            return got;
        if (errno != EINTR) {
            m_error = QString::fromStdString(std::generic_category().message(errno));
            return -1;
        }
    }
}

bool FileSource::seek(std::uint64_t offset)
{
    if (::lseek(m_fd, off_t(offset), SEEK_SET) < 0) {
        m_error = QString::fromStdString(std::generic_category().message(errno));
        return false;
    }
    return true;
}

std::int64_t FileSource::readAt(std::uint64_t offset, unsigned char *buffer, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(m_fd, buffer + done, size - done, off_t(offset + done));
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            m_error = QString::fromStdString(std::generic_category().message(errno));
            return -1;
        }
        done += std::size_t(got);
    }
    return std::int64_t(done);
}
