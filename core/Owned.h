// Owners of what the system hands out (a file descriptor, a mapping), so that no path through the code, an
// early return or a throw among them, can keep one open, and one loop for a write that must go out whole.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    { }
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor &&other) noexcept
        : m_fd(other.release())
    { }
    FileDescriptor &operator=(FileDescriptor &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    explicit operator bool() const { return isOpen(); }
    // The descriptor is the caller's to close from now on.
    int release() { return std::exchange(m_fd, -1); }
    // Closes what is held (an error there goes unseen: use close() where a write must be known to have
    // reached the file) and holds `fd` instead.
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    // Closes now, telling whether the file took everything written to it; errno says why not. The
    // descriptor is gone either way: retrying a failed close could close another thread's newer one.
    bool close()
    {
        if (m_fd < 0)
            return true;
        return ::close(release()) == 0;
    }

private:
    int m_fd = -1;
};

// A read-only private map of a file's first `size` bytes, unmapped with its owner.
class MemoryMap
{
public:
    MemoryMap() = default;
    ~MemoryMap() { reset(); }
    MemoryMap(MemoryMap &&other) noexcept
        : m_data(std::exchange(other.m_data, nullptr))
        , m_size(std::exchange(other.m_size, 0))
    { }
    MemoryMap &operator=(MemoryMap &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_data = std::exchange(other.m_data, nullptr);
            m_size = std::exchange(other.m_size, 0);
        }
        return *this;
    }
    MemoryMap(const MemoryMap &) = delete;
    MemoryMap &operator=(const MemoryMap &) = delete;

    // False (errno set) when the system refuses; what was mapped before is unmapped either way.
    bool map(int fd, std::size_t size)
    {
        reset();
        if (size == 0) {
            errno = EINVAL;
            return false;
        }
        void *data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED)
            return false;
        m_data = data;
        m_size = size;
        return true;
    }
    void reset()
    {
        if (m_data)
            ::munmap(m_data, m_size);
        m_data = nullptr;
        m_size = 0;
    }
    const unsigned char *data() const { return static_cast<const unsigned char *>(m_data); }
    std::size_t size() const { return m_size; }
    bool isMapped() const { return m_data != nullptr; }

private:
    void *m_data = nullptr;
    std::size_t m_size = 0;
};

namespace Owned {
// Writes `size` bytes through the calls the kernel allows at once, again after a signal; `at` < 0 writes at
// the file's position, otherwise at that offset. False with `code` the errno (ENOSPC for a write that took
// nothing without saying why).
inline bool writeLoop(int fd, const void *data, std::size_t size, off_t at, int &code)
{
    const auto *bytes = static_cast<const char *>(data);
    for (std::size_t done = 0; done < size;) {
        // Linux moves at most about 2 GiB a call; asking for less keeps the count inside ssize_t everywhere.
        const std::size_t chunk = std::min<std::size_t>(size - done, std::size_t(1) << 30);
        const ssize_t n
            = at < 0 ? ::write(fd, bytes + done, chunk) : ::pwrite(fd, bytes + done, chunk, at + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            code = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}
} // namespace Owned

inline bool writeAll(int fd, const void *data, std::size_t size, int &code)
{
    return Owned::writeLoop(fd, data, size, -1, code);
}

inline bool writeAllAt(int fd, const void *data, std::size_t size, off_t at, int &code)
{
    return Owned::writeLoop(fd, data, size, at, code);
}
