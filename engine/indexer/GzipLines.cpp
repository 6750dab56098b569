#include "indexer/GzipLines.h"

#include "indexer/ParallelInflate.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#include <system_error>
#endif

namespace {
constexpr std::size_t kInputSize = 256 << 10;

// Newlines in [p, p + size).
std::uint64_t countLines(const char *p, std::size_t size)
{
    std::uint64_t count = 0;
    std::size_t i = 0;
#ifdef __SSE2__
    // Byte counters that cannot overflow in 255 rounds, summed with SAD.
    const __m128i newline = _mm_set1_epi8('\n');
    while (i + 16 <= size) {
        __m128i counts = _mm_setzero_si128();
        for (int round = 0; round < 255 && i + 16 <= size; ++round, i += 16)
            counts = _mm_sub_epi8(
                counts, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)), newline));
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        count += std::uint64_t(_mm_cvtsi128_si64(sums)) + std::uint64_t(_mm_extract_epi16(sums, 4));
    }
#endif
    for (; i < size; ++i)
        count += p[i] == '\n';
    return count;
}

// Whether [p, p + size) may hold a line longer than `limit`: a run of pages without a newline, which any such
// line makes (a cheap look at each page, so the exact search runs only then).
bool mayHoldLongLine(const char *p, std::size_t size, std::size_t limit)
{
    constexpr std::size_t kPage = 4096;
    const std::size_t enough = limit / kPage - 2;
    std::size_t without = 0;
    for (std::size_t at = 0; at < size; at += kPage) {
        if (std::memchr(p + at, '\n', std::min(kPage, size - at)))
            without = 0;
        else if (++without >= enough)
            return true;
    }
    return false;
}

// The number of lines before the first one longer than `limit`; none: -1.
std::uint64_t lineBefore(const char *p, std::size_t size, std::size_t limit)
{
    std::uint64_t lines = 0;
    const char *end = p + size;
    while (p < end) {
        const void *newline = std::memchr(p, '\n', std::size_t(end - p));
        const char *lineEnd = newline ? static_cast<const char *>(newline) : end;
        if (std::size_t(lineEnd - p) > limit)
            return lines;
        ++lines;
        p = lineEnd + 1;
    }
    return ~std::uint64_t(0);
}

// The byte after the header of the gzip member that starts `data`, or 0.
std::uint64_t headerEnd(const unsigned char *data, std::uint64_t size)
{
    enum : unsigned char
    {
        kHeaderCrc = 2,
        kExtra = 4,
        kName = 8,
        kComment = 16
    };
    if (size < 18 || data[0] != 0x1f || data[1] != 0x8b || data[2] != 8 || (data[3] & 0xe0) != 0)
        return 0;
    const unsigned char flags = data[3];
    std::uint64_t at = 10;
    if (flags & kExtra)
        at += 2 + (data[at] | unsigned(data[at + 1]) << 8);
    for (const unsigned char zeroEnded : { kName, kComment }) {
        if (!(flags & zeroEnded))
            continue;
        const void *zero = at < size ? std::memchr(data + at, 0, size - at) : nullptr;
        if (!zero)
            return 0;
        at = std::uint64_t(static_cast<const unsigned char *>(zero) - data) + 1;
    }
    if (flags & kHeaderCrc)
        at += 2;
    return at < size ? at : 0;
}

} // namespace

GzipLines::GzipLines() = default;

GzipLines::~GzipLines()
{
    // The threads read the map: they end first.
    m_parallel.reset();
}

void GzipLines::setChunkBytes(std::size_t bytes)
{
    m_chunkBytes = bytes;
    m_parallelFrom = 2 * bytes;
}

std::uint64_t GzipLines::parallelChunks() const
{
    return m_parallelChunks;
}

Result<void> GzipLines::open(const QString &path)
{
    m_path = path;
    m_fd.reset(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!m_fd) {
        m_failure = EngineError::fromErrno(QStringLiteral("cannot open"), path, errno);
        return m_failure;
    }
    posix_fadvise(m_fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    m_state = std::make_unique<inflate_state>();
    isal_inflate_init(m_state.get());
    m_state->crc_flag = ISAL_GZIP;
    m_input.resize(kInputSize);
    m_buffer.resize(kBlockBytes);
    startParallel();
    return {};
}

void GzipLines::startParallel()
{
    struct stat info
    {
    };
    if (m_threads < 2 || fstat(m_fd.get(), &info) != 0 || std::uint64_t(info.st_size) < m_parallelFrom)
        return;
    const auto size = std::uint64_t(info.st_size);
    if (!m_map.map(m_fd.get(), std::size_t(size)))
        return;
    startParallelAt(0);
}

// Inflates the member at `offset` on the threads when enough of the file is left; anything unusual about its
// header is for the one-thread reader to tell.
void GzipLines::startParallelAt(std::uint64_t offset)
{
    if (!m_map.isMapped() || m_map.size() - offset < m_parallelFrom)
        return;
    const unsigned char *file = m_map.data();
    m_memberStart = offset;
    if (const std::uint64_t header = headerEnd(file + offset, m_map.size() - offset))
        m_parallel = std::make_unique<ParallelInflate>(file, m_map.size(), offset + header, m_threads, m_chunkBytes);
}

std::uint64_t GzipLines::compressedOffset() const
{
    if (m_parallel)
        return m_parallel->compressedOffset();
    return m_state ? m_read - m_state->avail_in : 0;
}

// Copies output of the threads into the buffer: false once they are done (then reading goes on here).
bool GzipLines::takeParallel()
{
    while (m_pieceSize == 0) {
        if (!m_parallel->next(&m_piece, &m_pieceSize))
            return handOver() && false;
        ++m_parallelChunks;
    }
    const std::size_t size = std::min(m_pieceSize, m_buffer.size() - m_end);
    std::memcpy(m_buffer.data() + m_end, m_piece, size);
    m_piece += size;
    m_pieceSize -= size;
    m_end += size;
    return size > 0;
}

bool GzipLines::handOver()
{
    ParallelInflate::Handover handover = m_parallel->handover();
    m_parallel.reset();
    m_crc = handover.crc;
    m_size = handover.size;
    if (!handover.ended)
        return resume(handover.bit, handover.window);
    if (!memberTrailer(handover.trailer))
        return false;
    // Each member's threads start from nothing and are joined at its end, where the chunks they decoded past
    // it are thrown away: members of a few chunks read faster on this thread alone, and so do those after them.
    if (handover.trailer + 8 - m_memberStart >= kShortMemberChunks * m_chunkBytes)
        startParallelAt(handover.trailer + 8);
    return true;
}

// Goes on inflating the member's deflate data from bit `bit` of the file, `window` before it.
bool GzipLines::resume(std::uint64_t bit, const std::vector<unsigned char> &window)
{
    inflate_state &state = *m_state;
    isal_inflate_init(&state);
    state.crc_flag = ISAL_DEFLATE;
    if (!window.empty())
        isal_inflate_set_dict(&state, const_cast<unsigned char *>(window.data()), std::uint32_t(window.size()));
    std::uint64_t byte = bit >> 3;
    if (const int skip = int(bit & 7)) {
        unsigned char first = 0;
        if (pread(m_fd.get(), &first, 1, off_t(byte)) != 1)
            return readFailed();
        state.read_in = std::uint64_t(first) >> skip;
        state.read_in_length = 8 - skip;
        ++byte;
    }
    seekInput(byte);
    m_inMember = true;
    m_raw = true;
    return true;
}

// Checks the trailer at `byte` against the member's output, and reads on after it.
bool GzipLines::memberTrailer(std::uint64_t byte)
{
    unsigned char trailer[8];
    ssize_t got;
    do
        got = pread(m_fd.get(), trailer, sizeof trailer, off_t(byte));
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return readFailed();
    if (got < 8)
        return fail(m_line + 1, ErrorKind::Damaged, QStringLiteral("the gzip data ends early (truncated file)"));
    auto word = [&](int at) {
        return std::uint32_t(trailer[at]) | std::uint32_t(trailer[at + 1]) << 8 | std::uint32_t(trailer[at + 2]) << 16
            | std::uint32_t(trailer[at + 3]) << 24;
    };
    if (word(0) != m_crc || word(4) != std::uint32_t(m_size))
        return fail(m_line + 1, ErrorKind::Damaged,
            QStringLiteral("bad gzip data (%1)").arg(inflateProblem(ISAL_INCORRECT_CHECKSUM)));
    seekInput(byte + 8);
    m_inMember = false;
    m_raw = false;
    return true;
}

void GzipLines::seekInput(std::uint64_t byte)
{
    ::lseek(m_fd.get(), off_t(byte), SEEK_SET);
    m_read = byte;
    m_inputEnd = false;
    m_state->next_in = m_input.data();
    m_state->avail_in = 0;
}

QString GzipLines::lineError(const QString &what) const
{
    return errorText(lineFailure(ErrorKind::Format, what));
}

EngineError GzipLines::lineFailure(ErrorKind kind, const QString &what) const
{
    EngineError error = EngineError::make(kind, what);
    error.in(m_path).atLine(m_line);
    return error;
}

bool GzipLines::fail(std::uint64_t line, ErrorKind kind, const QString &why, int sysErrno)
{
    if (!m_failure.failed()) {
        m_failure = EngineError::make(kind, why);
        m_failure.in(m_path).atLine(line);
        m_failure.sysErrno = sysErrno;
    }
    m_eof = true;
    return false;
}

bool GzipLines::readFailed()
{
    const int sysErrno = errno;
    return fail(m_line + 1, sysErrno == EINTR ? ErrorKind::Interrupted : ErrorKind::Io, QStringLiteral("cannot read"),
        sysErrno);
}

bool GzipLines::tooLong(std::uint64_t line)
{
    return fail(line, ErrorKind::Format,
        QStringLiteral("a line longer than %1 bytes (no line of a release is)").arg(kMaxLineBytes));
}

// Inflates into the free end of the buffer: true when it added bytes, false at the clean end of the last
// member or on an error.
bool GzipLines::inflateSome()
{
    while (m_parallel) {
        if (takeParallel())
            return true;
        if (failed())
            return false;
    }
    inflate_state &state = *m_state;
    for (;;) {
        if (state.avail_in == 0 && !m_inputEnd) {
            ssize_t got;
            do
                got = ::read(m_fd.get(), m_input.data(), m_input.size());
            while (got < 0 && errno == EINTR);
            if (got < 0)
                return readFailed();
            m_inputEnd = got == 0;
            m_read += std::uint64_t(got);
            state.next_in = m_input.data();
            state.avail_in = std::uint32_t(got);
        }
        if (!m_inMember) {
            // Between members: the end of the file, or the next member's header.
            if (state.avail_in == 0) {
                if (m_inputEnd) {
                    m_eof = true;
                    return false;
                }
                continue;
            }
            unsigned char *in = state.next_in;
            const std::uint32_t left = state.avail_in;
            // ISA-L waits for a whole header before it looks at one; a file that is not gzip is told at once.
            if (in[0] != 0x1f || (left > 1 && in[1] != 0x8b))
                return fail(m_line + 1, ErrorKind::Damaged,
                    QStringLiteral("bad gzip data (%1)").arg(inflateProblem(ISAL_INVALID_WRAPPER)));
            // A reserved flag may announce a field ISA-L would read as deflate data: refused (RFC 1952 2.3.1.2).
            unsigned char flags = left > 3 ? in[3] : 0;
            if (left <= 3 && pread(m_fd.get(), &flags, 1, off_t(m_read - left + 3)) != 1)
                flags = 0;
            if ((flags & 0xe0) != 0)
                return fail(m_line + 1, ErrorKind::Damaged, QStringLiteral("bad gzip data (reserved header flags)"));
            isal_inflate_reset(&state);
            state.crc_flag = ISAL_GZIP;
            state.next_in = in;
            state.avail_in = left;
            m_inMember = true;
        }
        state.next_out = reinterpret_cast<std::uint8_t *>(m_buffer.data() + m_end);
        state.avail_out = std::uint32_t(m_buffer.size() - m_end);
        const std::uint32_t room = state.avail_out;
        const int result = isal_inflate(&state);
        if (result < 0)
            return fail(
                m_line + 1, ErrorKind::Damaged, QStringLiteral("bad gzip data (%1)").arg(inflateProblem(result)));
        const std::size_t produced = room - state.avail_out;
        if (m_raw) {
            m_crc = crc32_gzip_refl(m_crc, reinterpret_cast<const unsigned char *>(m_buffer.data() + m_end), produced);
            m_size += produced;
        }
        m_end += produced;
        if (state.block_state == ISAL_BLOCK_FINISH) {
            const std::uint64_t bits = (m_read - state.avail_in) * 8 - std::uint64_t(state.read_in_length);
            if (m_raw && !memberTrailer((bits + 7) / 8))
                return false;
            m_inMember = false;
        } else if (produced == 0 && state.avail_in == 0 && m_inputEnd)
            return fail(m_line + 1, ErrorKind::Damaged, QStringLiteral("the gzip data ends early (truncated file)"));
        if (produced > 0)
            return true;
    }
}

bool GzipLines::fill()
{
    if (m_eof || !m_fd)
        return false;
    return keepUnfinishedLine() && inflateSome();
}

// Moves the unfinished line to the front of the buffer; false for one longer than any real line.
bool GzipLines::keepUnfinishedLine()
{
    const std::size_t rest = m_end - m_begin;
    if (rest > kMaxLineBytes)
        return tooLong(m_line + 1);
    if (m_begin > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, rest);
        m_begin = 0;
        m_end = rest;
    }
    return true;
}

bool GzipLines::next(std::string_view *line)
{
    for (;;) {
        const char *start = m_buffer.data() + m_begin;
        const void *newline = m_end > m_begin ? std::memchr(start, '\n', m_end - m_begin) : nullptr;
        if (newline) {
            const auto length = std::size_t(static_cast<const char *>(newline) - start);
            if (length > kMaxLineBytes)
                return tooLong(m_line + 1);
            *line = std::string_view(start, length);
            m_begin += length + 1;
            ++m_line;
            return true;
        }
        if (!fill()) {
            if (failed() || m_end == m_begin)
                return false;
            if (m_end - m_begin > kMaxLineBytes)
                return tooLong(m_line + 1);
            // A last line without a newline.
            *line = std::string_view(m_buffer.data() + m_begin, m_end - m_begin);
            m_begin = m_end;
            ++m_line;
            return true;
        }
    }
}

bool GzipLines::nextBlock(std::string *block, std::uint64_t *firstLine)
{
    // The threads' output goes straight into blocks cut as the one-thread reader cuts them, so that an error
    // names the same line.
    while (m_parallel) {
        if (m_end - m_begin > kMaxLineBytes)
            return tooLong(m_line + 1);
        block->assign(m_buffer.data() + m_begin, m_end - m_begin);
        m_begin = m_end = 0;
        while (block->size() < kBlockBytes) {
            if (m_pieceSize > 0) {
                const std::size_t take = std::min(m_pieceSize, kBlockBytes - block->size());
                block->append(reinterpret_cast<const char *>(m_piece), take);
                m_piece += take;
                m_pieceSize -= take;
            } else if (m_parallel->next(&m_piece, &m_pieceSize)) {
                ++m_parallelChunks;
            } else {
                // The rest of the block from the reader that takes over.
                std::memcpy(m_buffer.data(), block->data(), block->size());
                m_end = block->size();
                return handOver() && cutBlock(block, firstLine);
            }
        }
        const void *last = memrchr(block->data(), '\n', block->size());
        if (!last)
            return tooLong(m_line + 1);
        const std::size_t length = std::size_t(static_cast<const char *>(last) - block->data()) + 1;
        m_end = block->size() - length;
        std::memcpy(m_buffer.data(), block->data() + length, m_end);
        block->resize(length);
        return wholeLines(block->data(), length, false, firstLine);
    }
    if (m_eof && m_begin == m_end)
        return false;
    return keepUnfinishedLine() && cutBlock(block, firstLine);
}

// Fills the buffer and hands out its whole lines.
bool GzipLines::cutBlock(std::string *block, std::uint64_t *firstLine)
{
    while (!m_eof && m_end < m_buffer.size() && inflateSome()) { }
    if (failed() || m_end == 0)
        return false;
    const void *last = memrchr(m_buffer.data(), '\n', m_end);
    if (!last && !m_eof)
        return tooLong(m_line + 1);
    const std::size_t length = last ? std::size_t(static_cast<const char *>(last) - m_buffer.data()) + 1 : m_end;
    if (!wholeLines(m_buffer.data(), length, !last, firstLine))
        return false;
    // Copied out: the buffer stays in this processor's cache for the next inflate, where writing into the
    // block another thread read last would cost more than the copy.
    block->assign(m_buffer.data(), length);
    m_begin = length;
    return true;
}

// Counts the lines of a block (the last without a newline if `unended`), refusing one too long.
bool GzipLines::wholeLines(const char *text, std::size_t size, bool unended, std::uint64_t *firstLine)
{
    if (mayHoldLongLine(text, size, kMaxLineBytes)) {
        const std::uint64_t before = lineBefore(text, size, kMaxLineBytes);
        if (before != ~std::uint64_t(0))
            return tooLong(m_line + 1 + before);
    }
    *firstLine = m_line + 1;
    m_line += countLines(text, size) + (unended ? 1 : 0);
    return true;
}

QString inflateProblem(int isalResult)
{
    switch (isalResult) {
    case ISAL_INVALID_BLOCK:
        return QStringLiteral("invalid block");
    case ISAL_INVALID_SYMBOL:
        return QStringLiteral("invalid code");
    case ISAL_INVALID_LOOKBACK:
        return QStringLiteral("invalid distance");
    case ISAL_INVALID_WRAPPER:
        return QStringLiteral("not a gzip header");
    case ISAL_UNSUPPORTED_METHOD:
        return QStringLiteral("not deflate-compressed");
    case ISAL_INCORRECT_CHECKSUM:
        return QStringLiteral("checksum mismatch");
    default:
        return QStringLiteral("invalid data");
    }
}
