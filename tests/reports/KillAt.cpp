// Preloaded into a child process: the process is killed at the Nth of the calls that change a file
// (writes, truncations, syncs, renames, unlinks), N taken from QUORVANE_KILL_AT, before the call is
// made, as a power cut or a kill would stop it there.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

int point = 0;

void maybeDie()
{
    static const int at = [] {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before the saver starts any thread
        // Read once, at the first write, before the tool starts a thread of its own.
        const char *text = std::getenv("QUORVANE_KILL_AT"); // NOLINT(concurrency-mt-unsafe)
        return text ? std::atoi(text) : 0;
    }();
    if (++point == at)
        ::raise(SIGKILL);
}

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" ssize_t pwrite(int fd, const void *data, size_t size, off_t at)
{
    maybeDie();
    return next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite")(fd, data, size, at);
}

extern "C" ssize_t pwrite64(int fd, const void *data, size_t size, off64_t at)
{
    maybeDie();
    return next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64")(fd, data, size, at);
}

extern "C" int ftruncate(int fd, off_t size)
{
    maybeDie();
    return next<int (*)(int, off_t)>("ftruncate")(fd, size);
}

extern "C" int ftruncate64(int fd, off64_t size)
{
    maybeDie();
    return next<int (*)(int, off64_t)>("ftruncate64")(fd, size);
}

extern "C" int fdatasync(int fd)
{
    maybeDie();
    return next<int (*)(int)>("fdatasync")(fd);
}

extern "C" int fsync(int fd)
{
    maybeDie();
    return next<int (*)(int)>("fsync")(fd);
}

extern "C" int rename(const char *from, const char *to)
{
    maybeDie();
    return next<int (*)(const char *, const char *)>("rename")(from, to);
}

extern "C" int unlink(const char *path)
{
    maybeDie();
    return next<int (*)(const char *)>("unlink")(path);
}
