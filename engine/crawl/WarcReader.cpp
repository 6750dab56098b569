/*
 * Reads WARC records one after another from a byte source, either plain or gzip-compressed. next()
 * decides the format from the first two bytes, then parses records straight from the input buffer
 * or from one inflated member at a time. m_base is the file offset of m_in[0], so m_base plus an
 * index still names the same file position after more() has moved the buffer. A record's body
 * points into these buffers and holds until the following next() call. Damaged or oversized
 * stretches are reported through skip() and passed over by looking for the next start.
 */
#include "crawl/WarcReader.h"

#include "indexer/GzipLines.h"

#include <algorithm>
#include <cstring>
#include <isa-l.h>
#include <libdeflate.h>
#include <vector>

namespace {

constexpr std::size_t kReadBytes = 1 << 20;
// A header longer than this is no WARC header: the reader looks for the next record instead.
constexpr std::size_t kMaxHeaderBytes = 64 << 10;
// At least what simdjson reads past a document's end.
constexpr std::size_t kSlackBytes = 64;

// Folds ASCII letters only, independent of the locale, which is enough for header names.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // Lines are cut at '\n', so a '\r' is left at their end and must go too.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool isGzipStart(const unsigned char *p, std::size_t left)
{
    // Magic, deflate, and no reserved flag (a reserved flag would announce a field no reader knows).
    return left >= 4 && p[0] == 0x1f && p[1] == 0x8b && p[2] == 8 && (p[3] & 0xe0) == 0;
}

} // namespace

// Parses one record at *p. On success *p moves past the body and the line breaks after it; on
// failure it stays and *why gets the reason. *wholeBytes is non-zero only when the header was read
// but the body runs past end, which tells nextPlain() how much the record needs.
bool parseWarcRecord(const char **p, const char *end, WarcRecord *record, QString *why, std::uint64_t *wholeBytes)
{
    if (wholeBytes)
        *wholeBytes = 0;
    const char *at = *p;
    const std::string_view rest(at, std::size_t(end - at));
    if (rest.substr(0, 5) != "WARC/") {
        *why = QStringLiteral("no WARC header");
        return false;
    }
    std::size_t headerEnd = rest.find("\r\n\r\n");
    std::size_t bodyStart = headerEnd + 4;
    if (headerEnd == std::string_view::npos || headerEnd > kMaxHeaderBytes) {
        // Tolerated: bare newlines, as hand-edited files have them.
        headerEnd = rest.find("\n\n");
        bodyStart = headerEnd + 2;
    }
    if (headerEnd == std::string_view::npos || headerEnd > kMaxHeaderBytes) {
        *why = QStringLiteral("the WARC header does not end");
        return false;
    }
    // The offset is the caller's and must survive the reset, also when parsing fails later:
    // nextPlain() reports it.
    const std::uint64_t offset = record->offset;
    *record = WarcRecord {};
    record->offset = offset;
    std::string_view header = rest.substr(0, headerEnd);
    // Without a line break find() gives npos, and npos + 1 wraps to 0, so nothing is removed.
    header.remove_prefix(std::min(header.size(), header.find('\n') + 1)); // the version line
    std::uint64_t length = 0;
    bool haveLength = false;
    while (!header.empty()) {
        const std::size_t nl = header.find('\n');
        const std::string_view line = header.substr(0, nl);
        header.remove_prefix(nl == std::string_view::npos ? header.size() : nl + 1);
        // The first colon ends the name, so an address in the value keeps its own.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = trimmed(line.substr(0, colon));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equalsNoCase(name, "WARC-Type"))
            record->type = value;
        else if (equalsNoCase(name, "WARC-Target-URI"))
            record->targetUri = value;
        else if (equalsNoCase(name, "WARC-Date"))
            record->date = value;
        else if (equalsNoCase(name, "Content-Type"))
            record->contentType = value;
        else if (equalsNoCase(name, "Content-Length")) {
            // At most 15 digits keep the length far from overflowing 64 bits. A character that is
            // no digit spoils length, but also clears haveLength, so the number goes unused. If
            // the field is repeated, the last one counts.
            haveLength = !value.empty() && value.size() <= 15;
            length = 0;
            for (char c : value) {
                haveLength = haveLength && c >= '0' && c <= '9';
                length = length * 10 + std::uint64_t(c - '0');
            }
        }
    }
    if (!haveLength) {
        *why = QStringLiteral("the WARC header has no valid Content-Length");
        return false;
    }
    // Compared with what is left instead of adding to a pointer, which could run past the buffer.
    // With bodyStart 300, length 1000 and 800 bytes at hand, 500 bytes are missing and *wholeBytes
    // is 1300.
    if (length > rest.size() - bodyStart) {
        if (wholeBytes)
            *wholeBytes = bodyStart + length;
        *why = QStringLiteral("the record ends %1 bytes before its Content-Length")
                   .arg(length - (rest.size() - bodyStart));
        return false;
    }
    record->body = rest.substr(bodyStart, length);
    const char *next = at + bodyStart + length;
    // Takes the blank lines after the body along, so that *p stands at the next record or at end.
    while (next < end && (*next == '\r' || *next == '\n'))
        ++next;
    *p = next;
    return true;
}

// Holds only a reference, so the source must outlive the reader. The inflate state lives on the
// heap and is reset for each member that is streamed.
WarcReader::WarcReader(ByteSource &source)
    : m_source(source)
    , m_state(std::make_unique<inflate_state>())
{ }

WarcReader::~WarcReader()
{
    if (m_deflate)
        libdeflate_free_decompressor(m_deflate);
}

void WarcReader::skip(WarcSkip kind, std::uint64_t offset, const QString &what)
{
    // The callback is optional; without one the skipping goes unreported.
    if (m_skip)
        m_skip(kind, offset, what);
}

// Reads more of the source, keeping m_in from `keepFrom` on; false at the end or on an error.
bool WarcReader::more(std::size_t keepFrom)
{
    // The end and an error are both final: after either, the source is not read again.
    if (m_eof || !m_error.isEmpty())
        return false;
    // Moves the kept bytes to the front. Callers that hold an index into m_in must lower it by the
    // growth of m_base, and pointers into m_in are invalid after this call, since the buffer may
    // be moved or reallocated.
    if (keepFrom > 0) {
        std::memmove(m_in.data(), m_in.data() + keepFrom, m_end - keepFrom);
        m_base += keepFrom;
        m_end -= keepFrom;
        m_pos -= std::min(m_pos, keepFrom);
    }
    if (m_in.size() - m_end < kReadBytes)
        m_in.resize(m_end + kReadBytes);
    const std::int64_t got = m_source.read(m_in.data() + m_end, m_in.size() - m_end);
    if (got < 0) {
        m_error = m_source.error();
        return false;
    }
    if (got == 0) {
        m_eof = true;
        return false;
    }
    // A read may bring fewer bytes than asked for, so callers loop until they have enough.
    m_end += std::size_t(got);
    return true;
}

// Chooses gzip or plain once for the whole input. False means there was nothing to read.
bool WarcReader::detect()
{
    m_detected = true;
    while (m_end - m_pos < 2 && more(m_pos)) { }
    m_gzip = m_end - m_pos >= 2 && m_in[m_pos] == 0x1f && m_in[m_pos + 1] == 0x8b;
    return m_end > m_pos;
}

// The next gzip member's start at or after `from`, reading on as needed; m_end when there is none.
std::size_t WarcReader::findMember(std::size_t from)
{
    for (;;) {
        for (std::size_t i = from; i + 4 <= m_end; ++i) {
            if (isGzipStart(m_in.data() + i, m_end - i))
                return i;
        }
        // Keep the last three bytes: a member's start may straddle the read.
        const std::size_t keep = m_end >= 3 ? std::max(from, m_end - 3) : from;
        const std::uint64_t before = m_base;
        if (!more(keep))
            return m_end;
        // more() may have shifted the buffer by keep; the growth of m_base says by how much, and
        // from is brought down to match.
        from = keep - std::size_t(m_base - before);
    }
}

// Inflates the member at m_in[start] into m_member; false when it was skipped (reported) or the input ended.
bool WarcReader::inflateMember(std::size_t start)
{
    // Kept as a file offset, because the member's index in m_in changes whenever more() shifts the
    // buffer.
    m_memberOffset = m_base + start;
    // The fast way first. When it fails, m_pos is unchanged and the member is inflated again from
    // its start.
    if (inflateWhole(start))
        return true;
    isal_inflate_reset(m_state.get());
    m_state->crc_flag = ISAL_GZIP;
    std::size_t in = start; // what ISA-L has been given so far, relative to m_in
    m_state->next_in = m_in.data() + in;
    m_state->avail_in = std::uint32_t(m_end - in);
    in = m_end;
    m_member.resize(std::max<std::size_t>(m_member.size(), 256 << 10));
    std::size_t produced = 0;
    bool tooLarge = false;
    for (;;) {
        char *out = nullptr;
        std::size_t room = 0;
        // Past the limit, output goes to a scratch buffer that is overwritten on each round.
        // Inflating goes on just to learn where the member ends, while memory stays bounded.
        if (tooLarge) {
            m_scratch.resize(1 << 20);
            out = m_scratch.data();
            room = m_scratch.size();
        } else {
            // The cap is one byte over the limit, so that a record of exactly kMaxRecordBytes
            // passes and one byte more shows in produced.
            if (m_member.size() - produced < (64 << 10))
                m_member.resize(std::min(m_member.size() * 2, kMaxRecordBytes + 1));
            out = m_member.data() + produced;
            room = m_member.size() - produced;
        }
        m_state->next_out = reinterpret_cast<std::uint8_t *>(out);
        m_state->avail_out = std::uint32_t(room);
        const int result = isal_inflate(m_state.get());
        const std::size_t made = room - m_state->avail_out;
        if (!tooLarge) {
            produced += made;
            if (produced > kMaxRecordBytes)
                tooLarge = true;
        }
        if (result < 0) {
            skip(WarcSkip::CutMember, m_memberOffset,
                QStringLiteral("a damaged gzip member (%1)").arg(inflateProblem(result)));
            // A damaged member does not say where it ends, so the search starts one byte after its
            // own start. For a member over the limit those bytes are no longer in the buffer, and
            // the search starts where the inflater stopped.
            m_pos = findMember(
                tooLarge ? std::size_t(m_state->next_in - m_in.data()) : std::size_t(m_memberOffset - m_base) + 1);
            return false;
        }
        // Tested before the input is found empty, or a member that ends exactly at the buffer's
        // end would be taken for one cut short.
        if (m_state->block_state == ISAL_BLOCK_FINISH) {
            // The inflater loads bytes ahead into its bit buffer. Whole bytes still there belong
            // to what follows: with next_in at 5000 and 24 bits left, the member ended at 4997.
            const std::size_t used
                = std::size_t(m_state->next_in - m_in.data()) - std::size_t(m_state->read_in_length) / 8;
            m_pos = used;
            if (tooLarge) {
                skip(WarcSkip::TooLarge, m_memberOffset,
                    QStringLiteral("a record over %1 MiB").arg(kMaxRecordBytes >> 20));
                return false;
            }
            m_memberSize = produced;
            // Room for the JSON parser's reading ahead, so that a record's body is parsed where it lies.
            if (m_member.size() < produced + kSlackBytes)
                m_member.resize(produced + kSlackBytes);
            return true;
        }
        if (m_state->avail_in == 0) {
            // Keep the member's start so that a member that turns out damaged can be looked past from there.
            const std::size_t keep = tooLarge ? in : std::size_t(m_memberOffset - m_base);
            const std::uint64_t before = m_base;
            if (!more(keep)) {
                // A read error is left in m_error and is not reported as damage to the member.
                if (!m_error.isEmpty())
                    return false;
                skip(WarcSkip::CutMember, m_memberOffset, QStringLiteral("a gzip member cut short"));
                m_pos = m_end;
                // The start may have been a chance match, or the cut member may hide a good one,
                // so the rest of the buffer is searched from the byte after it.
                if (!tooLarge)
                    m_pos = findMember(std::size_t(m_memberOffset - m_base) + 1);
                return false;
            }
            in -= std::size_t(m_base - before);
            // The buffer may have moved, so the inflater is pointed anew at the first byte it has
            // not been given.
            m_state->next_in = m_in.data() + in;
            m_state->avail_in = std::uint32_t(m_end - in);
            in = m_end;
        }
    }
}

// A member that lies whole in m_in, fits m_member and inflates: done in one call by libdeflate, the faster
// inflater here. Anything else (cut by the read, damaged, too large, a header checksum libdeflate does not
// check) is left to the streaming inflater, which reads on, judges and reports it.
bool WarcReader::inflateWhole(std::size_t start)
{
    constexpr unsigned char kHeaderCrc = 0x02;
    if (m_end - start < 4 || (m_in[start + 3] & kHeaderCrc) != 0)
        return false;
    // Allocated on first use and kept for later members; the destructor frees it.
    if (!m_deflate)
        m_deflate = libdeflate_alloc_decompressor();
    if (!m_deflate)
        return false;
    m_member.resize(std::max<std::size_t>(m_member.size(), 256 << 10));
    std::size_t used = 0, produced = 0;
    // The output limit leaves kSlackBytes free behind the record. A member too big for the present
    // m_member fails here and is streamed, which enlarges m_member, so later members of that size
    // can take this way.
    if (libdeflate_gzip_decompress_ex(m_deflate, m_in.data() + start, m_end - start, m_member.data(),
            std::min(m_member.size() - kSlackBytes, kMaxRecordBytes), &used, &produced)
        != LIBDEFLATE_SUCCESS)
        return false;
    // used counts compressed bytes, trailer included, so m_pos stands right behind the member.
    m_pos = start + used;
    m_memberSize = produced;
    return true;
}

// Finds the first real member start in data at or after from and below before. Works on the given
// bytes alone, with a decompressor of its own, and leaves the reader's state untouched. It gives
// nullopt when there is none or no decompressor could be allocated.
std::optional<std::size_t> WarcReader::memberStartIn(
    const unsigned char *data, std::size_t size, std::size_t from, std::size_t before)
{
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    if (!d)
        return std::nullopt;
    std::vector<unsigned char> out(1 << 20);
    std::optional<std::size_t> found;
    for (std::size_t i = from; i < std::min(before, size) && !found; ++i) {
        // Jumps to the next byte that could begin a member. The start must lie below before, but
        // inflating may use the data up to size.
        const void *magic = std::memchr(data + i, 0x1f, std::min(before, size) - i);
        if (!magic)
            break;
        i = std::size_t(static_cast<const unsigned char *>(magic) - data);
        if (!isGzipStart(data + i, size - i))
            continue;
        std::size_t used = 0, produced = 0;
        const libdeflate_result r
            = libdeflate_gzip_decompress_ex(d, data + i, size - i, out.data(), out.size(), &used, &produced);
        // The magic bytes also turn up by chance inside compressed data, so a candidate must
        // inflate. One that fills the 1 MiB of output has inflated that far without an error and
        // counts as well.
        if (r == LIBDEFLATE_SUCCESS || r == LIBDEFLATE_INSUFFICIENT_SPACE)
            found = i;
    }
    libdeflate_free_decompressor(d);
    return found;
}

// Moves to the next member with records in it; false at the end of the file.
bool WarcReader::nextMember()
{
    for (;;) {
        // Only the member's start is held against m_limit: a member that starts before it is read
        // to its end, even beyond the limit.
        if (m_base + m_pos >= m_limit)
            return false;
        if (m_end - m_pos < 4 && !more(m_pos) && m_end == m_pos)
            return false;
        if (m_end - m_pos < 4 && !m_eof)
            continue;
        if (!isGzipStart(m_in.data() + m_pos, m_end - m_pos)) {
            // A file offset, so that the count below stays right when findMember() shifts the
            // buffer: garbage at 5000 with the next member at 5012 is reported as 12 bytes.
            const std::uint64_t at = m_base + m_pos;
            m_pos = findMember(m_pos + 1);
            skip(WarcSkip::NotGzip, at, QStringLiteral("%1 bytes that are no gzip member").arg(m_base + m_pos - at));
            if (m_pos >= m_end)
                return false;
            continue;
        }
        if (inflateMember(m_pos)) {
            m_memberPos = 0;
            return true;
        }
        // Otherwise a member was skipped and inflateMember() has set m_pos to the next candidate,
        // so the loop goes on there.
        if (!m_error.isEmpty() || (m_eof && m_pos >= m_end))
            return false;
    }
}

// Parses records where they lie in m_in. When the buffer ends inside a record, more input is added
// behind it and the record is parsed again from its start.
bool WarcReader::nextPlain(WarcRecord *record)
{
    for (;;) {
        // Past the blank lines between records.
        for (;;) {
            while (m_pos < m_end && (m_in[m_pos] == '\r' || m_in[m_pos] == '\n'))
                ++m_pos;
            if (m_pos < m_end || !more(m_pos))
                break;
        }
        if (m_pos >= m_end)
            return false;
        // Taken afresh on each round, since more() may have moved the buffer.
        const char *begin = reinterpret_cast<const char *>(m_in.data()) + m_pos;
        const char *p = begin;
        record->offset = m_base + m_pos;
        QString why;
        std::uint64_t whole = 0;
        if (parseWarcRecord(&p, reinterpret_cast<const char *>(m_in.data()) + m_end, record, &why, &whole)) {
            m_pos += std::size_t(p - begin);
            // The same limit as for a gzip member's record, though this one happened to be read already.
            if (std::size_t(record->body.data() + record->body.size() - begin) <= kMaxRecordBytes) {
                // The readable bytes of the buffer behind the body. Unlike in a gzip member, they
                // are not topped up here, so there may be fewer than kSlackBytes.
                record->slack
                    = std::size_t(reinterpret_cast<const char *>(m_in.data()) + m_in.size() - record->body.data())
                    - record->body.size();
                return true;
            }
            skip(WarcSkip::TooLarge, record->offset, QStringLiteral("a record over %1 MiB").arg(kMaxRecordBytes >> 20));
            continue;
        }
        const std::size_t have = m_end - m_pos;
        const std::uint64_t at = record->offset;
        if (whole > kMaxRecordBytes) {
            // Passed over without holding it.
            skip(WarcSkip::TooLarge, at, QStringLiteral("a record over %1 MiB").arg(kMaxRecordBytes >> 20));
            std::uint64_t left = whole;
            // Drops the buffer's content round by round until the rest of the record lies inside
            // it; left counts from m_pos. If the input ends or fails first, there is no further
            // record.
            while (left > m_end - m_pos) {
                left -= m_end - m_pos;
                m_pos = m_end;
                if (!more(m_pos))
                    return false;
            }
            m_pos += std::size_t(left);
            continue;
        }
        // More input can help when the body runs past the buffer, or when the header has not ended
        // within less than kMaxHeaderBytes. The text must match the one parseWarcRecord() sets:
        // changing only one of them would turn headers cut by a read into bad ones.
        const bool unfinished
            = whole > 0 || (why == QLatin1String("the WARC header does not end") && have < kMaxHeaderBytes);
        if (unfinished && more(m_pos))
            continue;
        skip(WarcSkip::BadHeader, at, why);
        // On at the next record's start.
        std::size_t from = m_pos + 1;
        for (;;) {
            const std::string_view all(reinterpret_cast<const char *>(m_in.data()), m_end);
            // The line break before "WARC/" is required, so that the same text in the middle of a
            // line does not count as a start.
            const std::size_t found = all.find("\nWARC/", std::min(from, m_end));
            if (found != std::string_view::npos) {
                m_pos = found + 1;
                break;
            }
            // Keeps the last six bytes, the length of the text searched for, so that a match
            // straddling two reads is found.
            m_pos = m_end > 6 ? std::max(m_pos, m_end - 6) : m_pos;
            if (!more(m_pos)) {
                m_pos = m_end;
                break;
            }
            from = m_pos;
        }
    }
}

bool WarcReader::next(WarcRecord *record)
{
    if (!m_detected && !detect())
        return false;
    if (!m_gzip)
        return nextPlain(record);
    // Gives the records left in the present member first, then moves on to the next one. A member
    // may hold several records or none.
    for (;;) {
        const char *begin = m_member.data() + m_memberPos;
        const char *end = m_member.data() + m_memberSize;
        while (begin < end && (*begin == '\r' || *begin == '\n'))
            ++begin;
        if (m_memberPos < m_memberSize && begin < end) {
            // Records of one member share its offset, since the file can be entered only at the
            // member's start.
            record->offset = m_memberOffset;
            const char *p = begin;
            QString why;
            // Passes no wholeBytes: the member is fully inflated, so reading on could not complete
            // a cut record.
            if (parseWarcRecord(&p, end, record, &why, nullptr)) {
                m_memberPos = std::size_t(p - m_member.data());
                record->slack
                    = std::size_t(m_member.data() + m_member.size() - record->body.data()) - record->body.size();
                return true;
            }
            skip(WarcSkip::BadHeader, m_memberOffset, why);
        }
        // Reached with the member used up or after a bad record. Where a bad record ends is
        // unknown, so the rest of its member is given up.
        m_memberPos = m_memberSize;
        if (!nextMember())
            return false;
    }
}
