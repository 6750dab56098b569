#include "indexer/EdgeReader.h"

#include "indexer/GzipLines.h"

#include <algorithm>
#include <charconv>
#include <cstring>

EdgeThreads edgeThreads(int threads, int parts, bool large)
{
    EdgeThreads split;
    split.inflaters = std::max(1, std::min(threads, parts));
    // With fewer files than threads the inflating threads are the ones to wait for: the parsers leave them a
    // processor each.
    split.parsers = split.inflaters < threads ? std::max(1, threads - split.inflaters) : threads;
    // Large files are inflated on several threads each: about half the processors, which left a domain
    // release's one edges file fastest on 15 (8 inflating and 6 parsing beside the reading thread, against
    // 6 + 9, 10 + 5 and 8 + 14).
    if (large && 2 * split.inflaters < threads) {
        split.perFile = (threads + 1) / (2 * split.inflaters);
        split.parsers = std::max(1, threads - split.inflaters * (split.perFile + 1));
    }
    return split;
}

void EdgeReader::inflate(std::size_t part, BlockQueue &queue, int threads)
{
    GzipLines lines;
    lines.setThreads(threads);
    if (Result<void> opened = lines.open(m_parts[qsizetype(part)]); !opened) {
        m_failure.set(std::move(opened).error());
        return;
    }
    ProgressFeed feed(lines, m_steps);
    std::size_t sequence = 0;
    EdgeBlock block { queue.spare(), 0, part, 0 };
    while (!m_failure.stop() && lines.nextBlock(&block.text, &block.firstLine)) {
        if (!block.text.empty())
            m_gaveLines[part] = 1;
        block.sequence = sequence++;
        if (!queue.push(std::move(block)))
            return;
        block = EdgeBlock { queue.spare(), 0, part, 0 };
        feed.flush();
    }
    feed.flush();
    if (lines.failed())
        m_failure.set(lines.failure());
}

QString EdgeReader::emptyPart() const
{
    const auto empty = std::find(m_gaveLines.begin(), m_gaveLines.end(), 0);
    if (empty == m_gaveLines.end() || std::find(m_gaveLines.begin(), m_gaveLines.end(), 1) == m_gaveLines.end())
        return {};
    return QStringLiteral("%1: holds no links where the release's other parts do: a part written or fetched "
                          "empty? Fetch it again")
        .arg(m_parts[qsizetype(empty - m_gaveLines.begin())]);
}

namespace {

// The digits of a number at p: past them, or nullptr when there are none or the number does not fit.
// Eight bytes at a time where the block has them: the digits found and converted without a branch a digit.
// A number of 16 digits and more takes from_chars's careful way.
const char *number(const char *p, const char *end, std::uint64_t *value)
{
    const char *const start = p;
    std::uint64_t v = 0;
    while (end - p >= 8 && p - start < 16) {
        std::uint64_t chunk = 0;
        std::memcpy(&chunk, p, 8);
        chunk -= 0x3030303030303030u;
        // A byte's high bit set where it is not a digit; borrows and carries reach only the bytes after it.
        const std::uint64_t other = (chunk | (chunk + 0x7676767676767676u)) & 0x8080808080808080u;
        const unsigned digits = other ? unsigned(__builtin_ctzll(other)) / 8 : 8;
        if (digits == 0)
            break;
        // The digits to the top bytes, the first the most significant; then pairs, fours and eights combined.
        chunk <<= 8 * (8 - digits);
        chunk = (chunk * 10 + (chunk >> 8)) & 0x00ff00ff00ff00ffu;
        chunk = (chunk * 100 + (chunk >> 16)) & 0x0000ffff0000ffffu;
        chunk = (chunk * 10000 + (chunk >> 32)) & 0xffffffffu;
        static constexpr std::uint64_t kScale[9] = { 1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000 };
        v = v * kScale[digits] + chunk;
        p += digits;
        if (digits < 8) {
            *value = v;
            return p;
        }
    }
    for (; p < end && p - start < 16; ++p) {
        const auto digit = static_cast<unsigned char>(*p - '0');
        if (digit > 9)
            break;
        v = v * 10 + digit;
    }
    if (p == start)
        return nullptr;
    if (p - start == 16 && p < end && static_cast<unsigned char>(*p - '0') <= 9) {
        const auto result = std::from_chars(start, end, v);
        if (result.ec != std::errc())
            return nullptr;
        p = result.ptr;
    }
    *value = v;
    return p;
}

} // namespace

void EdgeReader::parse(EdgeBlock &block, EdgeRuns::Buffer &buffer)
{
    const QString &path = m_parts[qsizetype(block.part)];
    const char *p = block.text.data();
    const char *const end = p + block.text.size();
    std::uint64_t line = block.firstLine;
    auto fail = [&](const QString &what) {
        EngineError error = EngineError::make(ErrorKind::Format, what);
        error.in(path).atLine(line);
        m_failure.set(std::move(error));
    };
    auto lineAt = [&](const char *start) {
        const void *newline = std::memchr(start, '\n', std::size_t(end - start));
        return quoted(
            std::string_view(start, std::size_t((newline ? static_cast<const char *>(newline) : end) - start)));
    };
    // The ids are renumbered a batch at a time, the look-ups of the batch fetched from memory together:
    // the targets' numbers are spread over the whole table.
    constexpr std::size_t kBatch = 64;
    std::uint64_t pending[kBatch];
    std::size_t count = 0;
    std::uint64_t selfLinks = 0;
    auto flush = [&] {
        for (std::size_t i = 0; i < count; ++i)
            __builtin_prefetch(&m_rankOf[pending[i] & 0xffffffffu]);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t source = m_rankOf[pending[i] >> 32];
            const std::uint32_t target = m_rankOf[pending[i] & 0xffffffffu];
            if (source == target) {
                ++selfLinks;
                continue;
            }
            if (!buffer.add(std::uint64_t(target) << 32 | source)) {
                m_failure.set(m_runs.error());
                return false;
            }
        }
        count = 0;
        return true;
    };
    for (; p < end; ++line) {
        const char *start = p;
        std::uint64_t from = 0, to = 0;
        const char *const first = number(p, end, &from);
        if (!first || first == end || *first != '\t')
            return fail(QStringLiteral("not two tab-separated numbers: %1").arg(lineAt(start)));
        const char *const second = number(first + 1, end, &to);
        if (!second || (second != end && *second != '\n'))
            return fail(QStringLiteral("not two tab-separated numbers: %1").arg(lineAt(start)));
        p = second + 1;
        if (from >= m_nodes || to >= m_nodes)
            return fail(QStringLiteral("vertex id %1 out of range (the graph has %2 vertices)")
                            .arg(QString::number(from >= m_nodes ? from : to), QString::number(m_nodes)));
        pending[count++] = from << 32 | to;
        if (count == kBatch && !flush())
            return;
    }
    const bool flushed = flush();
    m_selfLinks += selfLinks;
    if (!flushed)
        return;
}
