#include "indexer/ParallelInflate.h"

#include <algorithm>
#include <cstring>
#include <endian.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <memory>
#include <optional>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <zlib.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {
constexpr std::uint32_t kWindowBytes = 32768;
// Enough output to tell text from the noise a wrong starting point decodes to.
constexpr std::uint32_t kTrialBytes = 16 << 10;
constexpr std::uint64_t kTrialInput = 256 << 10;
// A chunk's output may be this many times its compressed size before the rest is left to one thread: it bounds
// the memory of the chunks in flight.
constexpr std::size_t kMaxRatio = 16;

// The unknown window of a trial decode: 0x00, which text never holds.
const unsigned char kMarkers[kWindowBytes] = {};

// Two windows that together name each of their positions and differ at every one: a byte of output that is the
// same with both is right, one that differs came from the window, at the position the pair names.
struct PositionWindows
{
    unsigned char first[kWindowBytes], second[kWindowBytes];
    PositionWindows()
    {
        for (std::uint32_t p = 0; p < kWindowBytes; ++p) {
            first[p] = static_cast<unsigned char>(p & 0xff);
            second[p] = static_cast<unsigned char>((p + 1 + (p >> 8)) & 0xff);
        }
    }
};
const PositionWindows kPositionWindows;
const std::pair<const unsigned char *, const unsigned char *> kPositions { kPositionWindows.first,
    kPositionWindows.second };

// Bytes of the text files read here, and the marker.
struct TextBytes
{
    bool allowed[256] = {};
    constexpr TextBytes()
    {
        for (int b = 0x20; b < 0x7f; ++b)
            allowed[b] = true;
        allowed[0] = allowed[unsigned('\t')] = allowed[unsigned('\n')] = allowed[unsigned('\r')] = true;
    }
};
constexpr TextBytes kText;

// Bits of `data`, first the low bit of each byte as deflate packs them; past the end they read as 0.
class Bits
{
public:
    Bits(const unsigned char *data, std::uint64_t size)
        : m_data(data)
        , m_size(size)
    { }
    std::uint32_t peek(std::uint64_t at, int count) const
    {
        const std::uint64_t byte = at >> 3;
        std::uint64_t word = 0;
        if (byte + 8 <= m_size) {
            std::memcpy(&word, m_data + byte, 8);
            word = le64toh(word);
        } else {
            for (std::uint64_t i = 0; byte + i < m_size && i < 8; ++i)
                word |= std::uint64_t(m_data[byte + i]) << (8 * i);
        }
        return std::uint32_t((word >> (at & 7)) & ((std::uint64_t(1) << count) - 1));
    }

private:
    const unsigned char *m_data;
    std::uint64_t m_size;
};

// 1: a complete prefix code, 0: an incomplete one, -1: over-subscribed.
int prefixCode(const std::uint8_t *lengths, int count)
{
    int perLength[16] = {};
    for (int i = 0; i < count; ++i)
        ++perLength[lengths[i]];
    long left = 1;
    for (int length = 1; length < 16; ++length) {
        left = 2 * left - perLength[length];
        if (left < 0)
            return -1;
    }
    return left == 0 ? 1 : 0;
}

// Whether a dynamic, non-final block header starts at bit `at` whose codes are all complete prefix codes.
bool plausibleHeader(const Bits &bits, std::uint64_t at)
{
    const std::uint32_t head = bits.peek(at, 17);
    if ((head & 7) != 4)
        return false;
    const int lengthCodes = int((head >> 3) & 31) + 257;
    const int distanceCodes = int((head >> 8) & 31) + 1;
    const int codeLengthCodes = int((head >> 13) & 15) + 4;
    if (lengthCodes > 286 || distanceCodes > 30)
        return false;
    static constexpr int kOrder[19] = { 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15 };
    std::uint8_t codeLengths[19] = {};
    std::uint64_t pos = at + 17;
    for (int i = 0; i < codeLengthCodes; ++i, pos += 3)
        codeLengths[kOrder[i]] = std::uint8_t(bits.peek(pos, 3));
    if (prefixCode(codeLengths, 19) != 1)
        return false;
    // Canonical codes, looked up by their next 7 bits (reversed, as they come).
    struct Entry
    {
        std::uint8_t symbol, length;
    };
    Entry table[128];
    int perLength[8] = {}, nextCode[8] = {};
    for (const std::uint8_t length : codeLengths)
        ++perLength[length];
    perLength[0] = 0;
    for (int length = 1, code = 0; length < 8; ++length) {
        code = (code + perLength[length - 1]) << 1;
        nextCode[length] = code;
    }
    for (int symbol = 0; symbol < 19; ++symbol) {
        const int length = codeLengths[symbol];
        if (length == 0)
            continue;
        const int code = nextCode[length]++;
        int reversed = 0;
        for (int i = 0; i < length; ++i)
            reversed |= ((code >> i) & 1) << (length - 1 - i);
        for (int fill = reversed; fill < 128; fill += 1 << length)
            table[fill] = { std::uint8_t(symbol), std::uint8_t(length) };
    }
    std::uint8_t lengths[286 + 30] = {};
    const int total = lengthCodes + distanceCodes;
    for (int n = 0; n < total;) {
        const Entry entry = table[bits.peek(pos, 7)];
        pos += entry.length;
        int repeat = 1, value = entry.symbol;
        if (entry.symbol == 16) {
            if (n == 0)
                return false;
            value = lengths[n - 1];
            repeat = 3 + int(bits.peek(pos, 2));
            pos += 2;
        } else if (entry.symbol == 17) {
            value = 0;
            repeat = 3 + int(bits.peek(pos, 3));
            pos += 3;
        } else if (entry.symbol == 18) {
            value = 0;
            repeat = 11 + int(bits.peek(pos, 7));
            pos += 7;
        }
        if (n + repeat > total)
            return false;
        std::fill(lengths + n, lengths + n + repeat, std::uint8_t(value));
        n += repeat;
    }
    if (lengths[256] == 0 || prefixCode(lengths, lengthCodes) != 1)
        return false;
    const int distances = prefixCode(lengths + lengthCodes, distanceCodes);
    return distances == 1
        || (distances == 0
            && std::count_if(lengths + lengthCodes, lengths + total, [](std::uint8_t l) { return l != 0; }) <= 1);
}

// Starts `state` on raw deflate data at bit `bit` of `file`, `window` before it; returns the next byte to read.
std::uint64_t startAt(inflate_state &state, const unsigned char *file, std::uint64_t bit, const unsigned char *window,
    std::uint32_t windowSize)
{
    isal_inflate_init(&state);
    state.crc_flag = ISAL_DEFLATE;
    if (windowSize > 0)
        isal_inflate_set_dict(&state, const_cast<unsigned char *>(window), windowSize);
    std::uint64_t byte = bit >> 3;
    if (const int skip = int(bit & 7)) {
        state.read_in = std::uint64_t(file[byte]) >> skip;
        state.read_in_length = 8 - skip;
        ++byte;
    }
    state.next_in = const_cast<unsigned char *>(file + byte);
    state.avail_in = 0;
    return byte;
}

void feed(inflate_state &state, const unsigned char *file, std::uint64_t *at, std::uint64_t end)
{
    if (state.avail_in == 0 && *at < end) {
        const std::uint64_t size = std::min<std::uint64_t>(end - *at, 1 << 30);
        state.next_in = const_cast<unsigned char *>(file + *at);
        state.avail_in = std::uint32_t(size);
        *at += size;
    }
}

std::uint64_t bitsConsumed(const inflate_state &state, const unsigned char *file)
{
    return std::uint64_t(state.next_in - file) * 8 - std::uint64_t(state.read_in_length);
}

// Whether decoding from bit `at` with an unknown window gives text for a while.
bool decodesToText(const unsigned char *file, std::uint64_t fileSize, std::uint64_t at)
{
    auto state = std::make_unique<inflate_state>();
    std::uint64_t in = startAt(*state, file, at, kMarkers, kWindowBytes);
    feed(*state, file, &in, std::min(fileSize, in + kTrialInput));
    unsigned char out[kTrialBytes];
    state->next_out = out;
    state->avail_out = kTrialBytes;
    if (isal_inflate(state.get()) < 0)
        return false;
    if (state->avail_out != 0 && state->block_state != ISAL_BLOCK_FINISH)
        return false;
    const std::uint32_t produced = kTrialBytes - state->avail_out;
    return produced > 0 && std::all_of(out, out + produced, [](unsigned char b) { return kText.allowed[b]; });
}

enum class Ending : std::uint8_t
{
    AtBoundary,
    Final,
    Broken
};

// Decodes from bit `from`, `window` (if any) before it, either to exactly bit `to`, which must be where a block starts,
// or to the end of the deflate data (then `*trailer` is the byte after it). The output goes into `out`, at most `cap`
// bytes.
Ending decode(const unsigned char *file, std::uint64_t fileSize, std::uint64_t from, std::optional<std::uint64_t> to,
    const unsigned char *window, std::size_t cap, ParallelInflate::Bytes &out, std::uint64_t *trailer)
{
    auto state = std::make_unique<inflate_state>();
    std::uint64_t in = startAt(*state, file, from, window, window ? kWindowBytes : 0);
    // The last, partial byte before `to` goes in bit by bit, so that nothing of the next block is read.
    const std::uint64_t end = to ? *to >> 3 : fileSize;
    const int lastBits = to ? int(*to & 7) : 0;
    bool topped = lastBits == 0;
    std::size_t produced = 0;
    out.resize(std::min(cap, std::max<std::size_t>(out.capacity(), 1 << 16)));
    for (;;) {
        feed(*state, file, &in, end);
        if (produced == out.size()) {
            if (out.size() >= cap)
                return Ending::Broken;
            out.resize(std::min(cap, 2 * out.size()));
        }
        state->next_out = out.data() + produced;
        state->avail_out = std::uint32_t(std::min<std::size_t>(out.size() - produced, 1u << 30));
        const std::uint32_t room = state->avail_out, inBefore = state->avail_in;
        const int result = isal_inflate(state.get());
        produced += room - state->avail_out;
        if (result < 0)
            return Ending::Broken;
        if (state->block_state == ISAL_BLOCK_FINISH) {
            *trailer = (bitsConsumed(*state, file) + 7) / 8;
            out.resize(produced);
            return Ending::Final;
        }
        if (state->avail_out == 0)
            continue;
        if (state->avail_in > 0 || in < end) {
            if (state->avail_out == room && state->avail_in == inBefore)
                return Ending::Broken;
            continue;
        }
        if (!to)
            return Ending::Broken;
        if (!topped) {
            const int held = state->read_in_length;
            if (held + lastBits > 64)
                return Ending::Broken;
            const std::uint64_t kept = held == 0 ? 0 : state->read_in & (~std::uint64_t(0) >> (64 - held));
            state->read_in = kept | (std::uint64_t(file[end] & ((1u << lastBits) - 1)) << held);
            state->read_in_length = held + lastBits;
            topped = true;
            continue;
        }
        out.resize(produced);
        // Every bit taken, and nothing of a header begun: ISA-L waits for the next one, keeping none of it.
        const bool betweenBlocks = state->block_state == ISAL_BLOCK_NEW_HDR
            || (state->block_state == ISAL_BLOCK_HDR && state->tmp_in_size == 0);
        return betweenBlocks && state->read_in_length == 0 ? Ending::AtBoundary : Ending::Broken;
    }
}

// Bytes [from, to) of `a`, decoded with the first window of kPositions, where they differ from `b`, decoded with
// the second, come from that window: the two bytes name the position, looked up in the true `window`. False
// for a position before the start of the data.
bool resolve(unsigned char *a, const unsigned char *b, std::size_t from, std::size_t to,
    const std::vector<unsigned char> &window)
{
    const std::size_t missing = kWindowBytes - window.size();
    for (std::size_t i = from; i < to; ++i) {
#ifdef __SSE2__
        while (i + 16 <= to
            && _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i)),
                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i))))
                == 0xffff)
            i += 16;
        if (i >= to)
            break;
#endif
        if (a[i] == b[i])
            continue;
        const unsigned high = ((unsigned(b[i]) - a[i]) & 0xff) - 1;
        const std::size_t position = a[i] | std::size_t(high) << 8;
        if (high >= kWindowBytes >> 8 || position < missing)
            return false;
        a[i] = window[position - missing];
    }
    return true;
}

// The last window's worth of `before` followed by `output`.
std::vector<unsigned char> windowAfter(const std::vector<unsigned char> &before, const ParallelInflate::Bytes &output)
{
    if (output.size() >= kWindowBytes)
        return { output.end() - kWindowBytes, output.end() };
    const std::size_t keep = std::min<std::size_t>(before.size(), kWindowBytes - output.size());
    std::vector<unsigned char> window(before.end() - std::ptrdiff_t(keep), before.end());
    window.insert(window.end(), output.begin(), output.end());
    return window;
}
} // namespace

struct ParallelInflate::Chunk
{
    enum class State : std::uint8_t
    {
        Pending,
        // No block starts in it: the chunk before takes it in.
        Empty,
        // Decoded to where the next chunk starts, or to the end of the deflate data.
        ToNext,
        Final,
        // Not decodable from here, or not needed: the one-thread reader takes over at its start.
        Broken
    };
    State state = State::Pending;
    bool decoded = false; // both decodes are in `output` and `other`
    bool tailKnown = false; // the end of `output` is right
    bool done = false; // all of `output` is right
    std::uint64_t start = 0, end = 0, trailer = 0;
    std::size_t next = 0; // the chunk that starts at `end`
    ParallelInflate::Bytes output, other;
    // What precedes the chunk.
    bool windowKnown = false;
    std::vector<unsigned char> window;
    std::uint32_t crc = 0;
};

ParallelInflate::ParallelInflate(
    const unsigned char *file, std::uint64_t fileSize, std::uint64_t deflateStart, int threads, std::size_t chunkBytes)
    : m_file(file)
    , m_fileSize(fileSize)
    , m_deflateStart(deflateStart)
    , m_chunkBytes(std::max<std::size_t>(chunkBytes, 1024))
    , m_inFlight(std::size_t(std::max(threads, 1)) + 2)
    , m_offset(deflateStart)
    , m_workers([this] { halt(); })
{
    // The last 8 bytes are the trailer.
    const std::uint64_t data = fileSize > deflateStart + 8 ? fileSize - deflateStart - 8 : 0;
    m_chunks.resize(std::max<std::uint64_t>(1, (data + m_chunkBytes - 1) / m_chunkBytes));
    m_chunks[0].windowKnown = true;
    for (int t = 0; t < threads; ++t)
        m_workers.start([this] { work(); });
}

ParallelInflate::~ParallelInflate()
{
    halt();
    m_workers.wait();
}

void ParallelInflate::halt()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
}

void ParallelInflate::stop()
{
    halt();
    m_workers.join();
}

ParallelInflate::Bytes ParallelInflate::spare()
{
    std::lock_guard lock(m_mutex);
    if (m_spare.empty())
        return {};
    Bytes bytes = std::move(m_spare.back());
    m_spare.pop_back();
    return bytes;
}

void ParallelInflate::work()
{
    for (;;) {
        std::size_t k = 0;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock,
                [&] { return m_stop || m_nextToTake >= m_chunks.size() || m_nextToTake < m_current + m_inFlight; });
            if (m_stop || m_nextToTake >= m_chunks.size())
                return;
            k = m_nextToTake++;
        }
        inflateChunk(k);
    }
}

void ParallelInflate::inflateChunk(std::size_t k)
{
    const Bits bits(m_file, m_fileSize);
    // The first block header from the chunk's nominal start that decodes to text; searched again for the end of
    // the chunk before, to the same result.
    auto boundary = [&](std::size_t chunk) -> std::optional<std::uint64_t> {
        if (chunk == 0)
            return m_deflateStart * 8;
        if (chunk >= m_chunks.size())
            return std::nullopt;
        const std::uint64_t from = m_deflateStart + chunk * m_chunkBytes;
        const std::uint64_t to = std::min(m_fileSize, from + m_chunkBytes);
        for (std::uint64_t at = from * 8; at < to * 8; ++at)
            if (plausibleHeader(bits, at) && decodesToText(m_file, m_fileSize, at))
                return at;
        return std::nullopt;
    };
    Chunk &chunk = m_chunks[k];
    const std::optional<std::uint64_t> start = boundary(k);
    std::optional<std::uint64_t> end;
    std::size_t following = k + 1;
    for (; following < m_chunks.size() && !end; ++following)
        end = boundary(following);
    --following;
    auto give = [&](Chunk::State state) {
        {
            std::lock_guard lock(m_mutex);
            chunk.state = state;
            if (state == Chunk::State::Broken)
                m_brokenFrom = std::min(m_brokenFrom, k);
        }
        m_changed.notify_all();
    };
    if (!start)
        return give(Chunk::State::Empty);

    const std::uint64_t span = (end ? *end / 8 : m_fileSize) - *start / 8;
    const std::size_t cap = kMaxRatio * std::max<std::size_t>(m_chunkBytes, span) + kWindowBytes;
    Bytes output = spare(), other;
    std::uint64_t trailer = 0, otherTrailer = 0;
    const Ending ending
        = decode(m_file, m_fileSize, *start, end, k > 0 ? kPositions.first : nullptr, cap, output, &trailer);
    if (ending == Ending::Broken)
        return give(Chunk::State::Broken);
    if (k > 0) {
        other = spare();
        if (decode(m_file, m_fileSize, *start, end, kPositions.second, cap, other, &otherTrailer) != ending
            || other.size() != output.size())
            return give(Chunk::State::Broken);
    }
    {
        std::lock_guard lock(m_mutex);
        chunk.start = *start;
        chunk.end = end.value_or(0);
        chunk.trailer = trailer;
        chunk.next = following;
        chunk.state = ending == Ending::Final ? Chunk::State::Final : Chunk::State::ToNext;
        if (ending == Ending::Final)
            m_brokenFrom = std::min(m_brokenFrom, k);
        chunk.output = std::move(output);
        chunk.other = std::move(other);
        chunk.decoded = true;
        followChain();
    }
    m_changed.notify_all();

    {
        // A chunk before that ends the chain leaves this one without a window for good.
        std::unique_lock lock(m_mutex);
        m_changed.wait(
            lock, [&] { return m_stop || chunk.tailKnown || chunk.state == Chunk::State::Broken || m_brokenFrom < k; });
        if (!chunk.tailKnown) {
            chunk.state = Chunk::State::Broken;
            lock.unlock();
            m_changed.notify_all();
            return;
        }
    }
    // The rest of the chunk is this thread's alone now.
    const std::size_t tail = chunk.output.size() - std::min<std::size_t>(chunk.output.size(), kWindowBytes);
    if (k > 0 && !resolve(chunk.output.data(), chunk.other.data(), 0, tail, chunk.window))
        return give(Chunk::State::Broken);
    const std::uint32_t crc = crc32_gzip_refl(0, chunk.output.data(), chunk.output.size());
    {
        std::lock_guard lock(m_mutex);
        m_spare.push_back(std::move(chunk.other));
        chunk.other = Bytes();
        chunk.crc = crc;
        chunk.done = true;
    }
    m_changed.notify_all();
}

// Gives the chunks whose turn it is their true ends, and so the next ones their windows, as far as they are
// decoded: whichever thread gets there, so that no chunk waits for a thread to wake up to take a step.
void ParallelInflate::followChain()
{
    while (m_chainAt < m_chunks.size()) {
        Chunk &chunk = m_chunks[m_chainAt];
        if (!chunk.decoded || !chunk.windowKnown || chunk.state == Chunk::State::Broken)
            return;
        const std::size_t tail = chunk.output.size() - std::min<std::size_t>(chunk.output.size(), kWindowBytes);
        if (m_chainAt > 0
            && !resolve(chunk.output.data(), chunk.other.data(), tail, chunk.output.size(), chunk.window)) {
            chunk.state = Chunk::State::Broken;
            m_brokenFrom = std::min(m_brokenFrom, m_chainAt);
            return;
        }
        chunk.tailKnown = true;
        if (chunk.state == Chunk::State::Final) {
            m_chainAt = m_chunks.size();
            return;
        }
        Chunk &next = m_chunks[chunk.next];
        next.window = windowAfter(chunk.window, chunk.output);
        next.windowKnown = true;
        m_chainAt = chunk.next;
    }
}

bool ParallelInflate::next(const unsigned char **data, std::size_t *size)
{
    std::unique_lock lock(m_mutex);
    if (m_handing) {
        Chunk &chunk = m_chunks[m_current];
        m_handover.crc = std::uint32_t(crc32_combine64(m_handover.crc, chunk.crc, z_off64_t(chunk.output.size())));
        m_handover.size += chunk.output.size();
        const bool final = chunk.state == Chunk::State::Final;
        if (m_spare.size() < 2 * m_inFlight)
            m_spare.push_back(std::move(chunk.output));
        chunk.output = Bytes();
        std::vector<unsigned char>().swap(chunk.window);
        m_handing = false;
        m_previousEnd = chunk.end;
        m_current = chunk.next;
        if (final) {
            m_handover.ended = true;
            m_handover.trailer = chunk.trailer;
            lock.unlock();
            stop();
            return false;
        }
        m_changed.notify_all();
    }
    // Only a final chunk is followed by none, and each other one by a chunk with a start.
    Chunk &chunk = m_chunks[m_current];
    m_changed.wait(lock, [&] { return chunk.done || chunk.state == Chunk::State::Broken || m_stop; });
    if (!chunk.done) {
        m_handover.bit = m_current == 0 ? m_deflateStart * 8 : m_previousEnd;
        m_handover.window = chunk.window;
        lock.unlock();
        stop();
        return false;
    }
    // No thread reads the file before this chunk again: its pages need not count as this process's memory.
    const std::uint64_t page = std::uint64_t(sysconf(_SC_PAGESIZE));
    const std::uint64_t dead = (chunk.start >> 3) / page * page;
    if (dead > m_released) {
        madvise(const_cast<unsigned char *>(m_file) + m_released, dead - m_released, MADV_DONTNEED);
        m_released = dead;
    }
    m_handing = true;
    *data = chunk.output.data();
    *size = chunk.output.size();
    m_offset = chunk.state == Chunk::State::Final ? chunk.trailer : chunk.end >> 3;
    return true;
}
