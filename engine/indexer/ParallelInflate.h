// Inflates the deflate data of one gzip member on several threads, handing its output out in order.
//
// The data is cut into chunks of about `chunkBytes`; each chunk but the first starts at a block header found by
// a search. Every chunk is decoded at once, twice, with two made-up windows in place of the history it cannot
// know: a byte the same in both decodes is right, one that differs came from the window, and the two values
// name its position there. Once the chunk before is done, the positions are looked up in its true window, the
// chunk's end first, as that is the next chunk's window. A chunk is trusted only once the one before it,
// decoded from a trusted start, ends exactly where it begins, so a wrong guess costs speed, never a byte: on
// anything unexpected the work stops there and handover() says where a one-thread reader carries on.
//
// Memory: each chunk in flight (threads + 2 of them) holds its output twice while decoding, at most 16 times
// its compressed size each (else it is left to one thread): with 2 MB chunks about 7 MB each for these text
// files, some 200 MB on 14 threads.
#pragma once

#include "pool/Parallel.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class ParallelInflate
{
public:
    // Output buffers grow without zeroing what the decoder writes over anyway.
    template <typename T> struct Uninitialized : std::allocator<T>
    {
        template <typename U> struct rebind
        {
            using other = Uninitialized<U>;
        };
        template <typename U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
        template <typename U, typename... Args> void construct(U *p, Args &&...args)
        {
            ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
        }
    };
    using Bytes = std::vector<unsigned char, Uninitialized<unsigned char>>;

    // Where reading goes on once this part is over.
    struct Handover
    {
        // The member's deflate data ended: its trailer starts at byte `trailer` of the file.
        bool ended = false;
        std::uint64_t trailer = 0;
        // Otherwise the deflate data goes on at bit `bit` of the file, with `window` before it.
        std::uint64_t bit = 0;
        std::vector<unsigned char> window;
        // The CRC-32 and length of all the output handed out.
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
    };

    // `file` stays mapped while this lives (its pages before the chunk being handed out are dropped from this
    // process's memory); `deflateStart` is the byte after the member's header.
    ParallelInflate(const unsigned char *file, std::uint64_t fileSize, std::uint64_t deflateStart, int threads,
        std::size_t chunkBytes);
    ~ParallelInflate();
    ParallelInflate(const ParallelInflate &) = delete;
    ParallelInflate &operator=(const ParallelInflate &) = delete;

    // The next run of output, valid until the next call; false once this part is over (see handover()).
    bool next(const unsigned char **data, std::size_t *size);
    const Handover &handover() const { return m_handover; }
    // The file offset up to which output was handed out, for progress.
    std::uint64_t compressedOffset() const { return m_offset; }

private:
    struct Chunk;
    Bytes spare();
    void work();
    void inflateChunk(std::size_t k);
    void followChain();
    void halt();
    void stop();

    const unsigned char *m_file;
    std::uint64_t m_fileSize;
    std::uint64_t m_deflateStart;
    std::size_t m_chunkBytes;
    std::size_t m_inFlight;
    std::vector<Chunk> m_chunks;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_nextToTake = 0;
    std::size_t m_current = 0;
    std::uint64_t m_previousEnd = 0;
    // The first chunk that ends the chain, final or broken.
    std::size_t m_brokenFrom = SIZE_MAX;
    // The chunk whose end is to be made right next.
    std::size_t m_chainAt = 0;
    bool m_handing = false;
    bool m_stop = false;
    // Buffers of chunks handed out, for the next ones: fresh memory costs more than decoding into it.
    std::vector<Bytes> m_spare;

    Handover m_handover;
    std::uint64_t m_offset = 0;
    // The file's pages before this were given back.
    std::uint64_t m_released = 0;
    // Last, so that the workers are gone before anything they use. One that throws (out of memory) stops
    // the rest, and next() rethrows it.
    ThreadGroup m_workers;
};
