// The limit of an index build: inflating its files and nothing else, with ISA-L (what the build uses), zlib
// or libdeflate, on as many threads as files up to --threads. Prints the uncompressed bytes and the seconds.
//
//   engine_inflate isal|zlib|libdeflate [--threads T] FILE...
//   engine_inflate isal --stream-threads N FILE...
//
// --stream-threads reads each file as the build does (GzipLines, blocks of whole lines), one gzip stream inflated
// on N threads.
// libdeflate inflates whole buffers only: each member is inflated into memory sized by its trailer, so it
// suits files of members up to a few hundred MB.
#include "indexer/GzipLines.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

constexpr std::size_t kOut = 1 << 20;

long long isalFile(const char *path)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    std::vector<unsigned char> in(256 << 10), out(kOut);
    inflate_state state;
    isal_inflate_init(&state);
    state.crc_flag = ISAL_GZIP;
    long long total = 0;
    bool inMember = true, end = false;
    for (;;) {
        if (state.avail_in == 0 && !end) {
            const ssize_t got = read(fd, in.data(), in.size());
            if (got < 0)
                return -1;
            end = got == 0;
            state.next_in = in.data();
            state.avail_in = std::uint32_t(got);
        }
        if (!inMember) {
            if (state.avail_in == 0) {
                if (end)
                    break;
                continue;
            }
            unsigned char *next = state.next_in;
            const std::uint32_t left = state.avail_in;
            isal_inflate_reset(&state);
            state.crc_flag = ISAL_GZIP;
            state.next_in = next;
            state.avail_in = left;
            inMember = true;
        }
        state.next_out = out.data();
        state.avail_out = std::uint32_t(out.size());
        if (isal_inflate(&state) < 0)
            return -1;
        const std::size_t produced = out.size() - state.avail_out;
        total += static_cast<long long>(produced);
        if (state.block_state == ISAL_BLOCK_FINISH)
            inMember = false;
        else if (produced == 0 && state.avail_in == 0 && end)
            return -1;
    }
    close(fd);
    return total;
}

long long zlibFile(const char *path)
{
    gzFile file = gzopen(path, "rb");
    if (!file)
        return -1;
    gzbuffer(file, 256 << 10);
    std::vector<char> out(kOut);
    long long total = 0;
    int got;
    while ((got = gzread(file, out.data(), unsigned(out.size()))) > 0)
        total += got;
    gzclose_r(file);
    return got < 0 ? -1 : total;
}

long long libdeflateFile(const char *path)
{
    const int fd = open(path, O_RDONLY);
    struct stat st
    {
    };
    if (fd < 0 || fstat(fd, &st) != 0)
        return -1;
    const std::size_t size = std::size_t(st.st_size);
    auto *in = static_cast<const unsigned char *>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
    close(fd);
    if (in == MAP_FAILED)
        return -1;
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    std::vector<unsigned char> out;
    long long total = 0;
    std::size_t at = 0;
    while (at < size) {
        // The member's size is in its trailer only: grow until it fits.
        std::size_t used = 0, produced = 0;
        if (out.empty())
            out.resize(64 << 20);
        libdeflate_result r;
        while ((r = libdeflate_gzip_decompress_ex(d, in + at, size - at, out.data(), out.size(), &used, &produced))
            == LIBDEFLATE_INSUFFICIENT_SPACE)
            out.resize(out.size() * 2);
        if (r != LIBDEFLATE_SUCCESS)
            return -1;
        total += static_cast<long long>(produced);
        at += used;
    }
    libdeflate_free_decompressor(d);
    munmap(const_cast<unsigned char *>(in), size);
    return total;
}

long long streamFile(const char *path, int threads)
{
    GzipLines lines;
    lines.setThreads(threads);
    if (!lines.open(QString::fromLocal8Bit(path)))
        return -1;
    std::string block;
    std::uint64_t first = 0;
    long long total = 0;
    while (lines.nextBlock(&block, &first))
        total += static_cast<long long>(block.size());
    std::fprintf(stderr, "%s: %llu chunks inflated on %d threads\n", path,
        static_cast<unsigned long long>(lines.parallelChunks()), threads);
    if (lines.failed())
        std::fprintf(stderr, "%s\n", qPrintable(lines.error()));
    return lines.failed() ? -1 : total;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: engine_inflate isal|zlib|libdeflate [--threads T] FILE...\n");
        return 2;
    }
    const std::string how = argv[1];
    int threads = 1, first = 2, streamThreads = 0;
    if (first + 1 < argc && std::strcmp(argv[first], "--threads") == 0) {
        threads = std::max(1, std::atoi(argv[first + 1]));
        first += 2;
    }
    if (how == "isal" && first + 1 < argc && std::strcmp(argv[first], "--stream-threads") == 0) {
        streamThreads = std::max(1, std::atoi(argv[first + 1]));
        first += 2;
    }
    auto one = how == "zlib" ? zlibFile : how == "libdeflate" ? libdeflateFile : isalFile;
    if (how != "isal" && how != "zlib" && how != "libdeflate") {
        std::fprintf(stderr, "engine_inflate: unknown inflater %s\n", how.c_str());
        return 2;
    }
    std::atomic<int> next { first };
    std::atomic<long long> total { 0 };
    std::atomic<bool> failed { false };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < std::min(threads, argc - first); ++t) {
        pool.emplace_back([&] {
            for (int i = next++; i < argc; i = next++) {
                const long long bytes = streamThreads > 0 ? streamFile(argv[i], streamThreads) : one(argv[i]);
                if (bytes < 0) {
                    std::fprintf(stderr, "engine_inflate: %s: cannot inflate\n", argv[i]);
                    failed = true;
                }
                total += std::max(0LL, bytes);
            }
        });
    }
    for (auto &thread : pool)
        thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%lld %.3f\n", total.load(), seconds);
    return failed ? 1 : 0;
}
