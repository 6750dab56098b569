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
    QString error;
    if (!lines.open(m_parts[qsizetype(part)], &error)) {
        m_failure.set(error);
        return;
    }
    std::uint64_t reported = 0, reportedLines = 0;
    std::size_t sequence = 0;
    EdgeBlock block { queue.spare(), 0, part, 0 };
    while (!m_failure.stop() && lines.nextBlock(&block.text, &block.firstLine)) {
        block.sequence = sequence++;
        if (!queue.push(std::move(block)))
            return;
        block = EdgeBlock { queue.spare(), 0, part, 0 };
        const std::uint64_t offset = lines.compressedOffset();
        m_steps.done += offset - reported;
        m_steps.items += lines.lineNumber() - reportedLines;
        reported = offset;
        reportedLines = lines.lineNumber();
    }
    m_steps.done += lines.compressedOffset() - reported;
    m_steps.items += lines.lineNumber() - reportedLines;
    if (lines.failed())
        m_failure.set(lines.error());
}

void EdgeReader::parse(EdgeBlock &block, EdgeRuns::Buffer &buffer)
{
    const QString &path = m_parts[qsizetype(block.part)];
    const char *p = block.text.data();
    const char *const end = p + block.text.size();
    std::uint64_t line = block.firstLine;
    auto fail
        = [&](const QString &what) { m_failure.set(QStringLiteral("%1 line %2: %3").arg(path).arg(line).arg(what)); };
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
        const auto first = std::from_chars(p, end, from);
        if (first.ec != std::errc() || first.ptr == end || *first.ptr != '\t')
            return fail(QStringLiteral("not two tab-separated numbers: %1").arg(lineAt(start)));
        const auto second = std::from_chars(first.ptr + 1, end, to);
        if (second.ec != std::errc() || (second.ptr != end && *second.ptr != '\n'))
            return fail(QStringLiteral("not two tab-separated numbers: %1").arg(lineAt(start)));
        p = second.ptr + 1;
        if (from >= m_nodes || to >= m_nodes)
            return fail(QStringLiteral("vertex id %1 out of range (the graph has %2 vertices)")
                            .arg(from >= m_nodes ? from : to)
                            .arg(m_nodes));
        pending[count++] = from << 32 | to;
        if (count == kBatch && !flush())
            return;
    }
    const bool flushed = flush();
    m_selfLinks += selfLinks;
    if (!flushed)
        return;
}
