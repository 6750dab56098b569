// Preloaded into a child process: every flush to disk fails, as it does on a dying disk.
#include <cerrno>

extern "C" int fdatasync(int)
{
    errno = EIO;
    return -1;
}

extern "C" int fsync(int)
{
    errno = EIO;
    return -1;
}
