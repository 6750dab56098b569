#include "indexer/GzipLines.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#include <system_error>
#endif

namespace {
constexpr std::size_t kInputSize = 256 << 10;

QString inflateProblem(int code)
{
    switch (code) {
    case ISAL_INVALID_WRAPPER:
        return QStringLiteral("not a gzip header");
    case ISAL_UNSUPPORTED_METHOD:
        return QStringLiteral("not deflate-compressed");
    case ISAL_INCORRECT_CHECKSUM:
        return QStringLiteral("checksum mismatch");
    case ISAL_INVALID_LOOKBACK:
        return QStringLiteral("invalid distance");
    case ISAL_INVALID_SYMBOL:
        return QStringLiteral("invalid code");
    default:
        return QStringLiteral("invalid block");
    }
}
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
} // namespace

GzipLines::GzipLines() = default;

GzipLines::~GzipLines()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool GzipLines::open(const QString &path, QString *error)
{
    m_path = path;
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        m_error = QStringLiteral("%1: cannot open (%2)")
                      .arg(path, QString::fromStdString(std::generic_category().message(errno)));
        if (error)
            *error = m_error;
        return false;
    }
    posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    m_state = std::make_unique<inflate_state>();
    isal_inflate_init(m_state.get());
    m_state->crc_flag = ISAL_GZIP;
    m_input.resize(kInputSize);
    m_buffer.resize(kBlockBytes);
    return true;
}

std::uint64_t GzipLines::compressedOffset() const
{
    return m_state ? m_read - m_state->avail_in : 0;
}

QString GzipLines::lineError(const QString &what) const
{
    return QStringLiteral("%1 line %2: %3").arg(m_path).arg(m_line).arg(what);
}

bool GzipLines::fail(std::uint64_t line, const QString &why)
{
    if (m_error.isEmpty())
        m_error = QStringLiteral("%1 line %2: %3").arg(m_path).arg(line).arg(why);
    m_eof = true;
    return false;
}

bool GzipLines::tooLong(std::uint64_t line)
{
    return fail(line, QStringLiteral("a line longer than %1 bytes (no line of a release is)").arg(kMaxLineBytes));
}

// Inflates into the free end of the buffer: true when it added bytes, false at the clean end of the last
// member or on an error.
bool GzipLines::inflateSome()
{
    inflate_state &state = *m_state;
    for (;;) {
        if (state.avail_in == 0 && !m_inputEnd) {
            ssize_t got;
            do
                got = ::read(m_fd, m_input.data(), m_input.size());
            while (got < 0 && errno == EINTR);
            if (got < 0)
                return fail(m_line + 1,
                    QStringLiteral("cannot read (%1)")
                        .arg(QString::fromStdString(std::generic_category().message(errno))));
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
                return fail(m_line + 1, QStringLiteral("bad gzip data (%1)").arg(inflateProblem(ISAL_INVALID_WRAPPER)));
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
            return fail(m_line + 1, QStringLiteral("bad gzip data (%1)").arg(inflateProblem(result)));
        const std::size_t produced = room - state.avail_out;
        m_end += produced;
        if (state.block_state == ISAL_BLOCK_FINISH)
            m_inMember = false;
        else if (produced == 0 && state.avail_in == 0 && m_inputEnd)
            return fail(m_line + 1, QStringLiteral("the gzip data ends early (truncated file)"));
        if (produced > 0)
            return true;
    }
}

bool GzipLines::fill()
{
    if (m_eof || m_fd < 0)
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
    if (m_eof && m_begin == m_end)
        return false;
    if (!keepUnfinishedLine())
        return false;
    while (!m_eof && m_end < m_buffer.size() && inflateSome()) { }
    if (failed() || m_end == 0)
        return false;
    const void *last = memrchr(m_buffer.data(), '\n', m_end);
    if (!last && !m_eof)
        return tooLong(m_line + 1);
    const std::size_t length = last ? std::size_t(static_cast<const char *>(last) - m_buffer.data()) + 1 : m_end;
    if (mayHoldLongLine(m_buffer.data(), length, kMaxLineBytes)) {
        const std::uint64_t before = lineBefore(m_buffer.data(), length, kMaxLineBytes);
        if (before != ~std::uint64_t(0))
            return tooLong(m_line + 1 + before);
    }
    const std::uint64_t lines = countLines(m_buffer.data(), length);
    // Copied out: the buffer stays in this processor's cache for the next inflate, where writing into the
    // block another thread read last would cost more than the copy.
    block->assign(m_buffer.data(), length);
    m_begin = length;
    *firstLine = m_line + 1;
    m_line += lines + (last ? 0 : 1);
    return true;
}
