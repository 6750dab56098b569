#include "indexer/IndexBuilder.h"

#include "indexer/EdgeRuns.h"
#include "indexer/GzipLines.h"
#include "indexer/IndexFolder.h"
#include "indexer/NodeTables.h"
#include "indexer/Release.h"
#include "pool/Parallel.h"
#include "store/IndexFormat.h"
#include "store/IndexWriter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// Blocks of edge lines on their way from the inflating threads to the parsing ones: at most `capacity`
// wait, and the strings of parsed blocks go back to be filled again.
struct EdgeBlock
{
    std::string text;
    std::uint64_t firstLine = 0;
    std::size_t part = 0;
    std::size_t sequence = 0;
};

class BlockQueue
{
public:
    BlockQueue(std::size_t capacity, int producers)
        : m_capacity(capacity)
        , m_producers(producers)
    { }
    bool push(EdgeBlock &&block)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_closed || m_blocks.size() < m_capacity; });
        if (m_closed)
            return false;
        m_blocks.push_back(std::move(block));
        m_changed.notify_all();
        return true;
    }
    // False once every producer is done and nothing waits, or when closed.
    bool pop(EdgeBlock *block)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_closed || !m_blocks.empty() || m_producers == 0; });
        if (m_closed || m_blocks.empty())
            return false;
        *block = std::move(m_blocks.front());
        m_blocks.pop_front();
        m_changed.notify_all();
        return true;
    }
    void producerDone()
    {
        std::lock_guard lock(m_mutex);
        --m_producers;
        m_changed.notify_all();
    }
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }
    std::string spare()
    {
        std::lock_guard lock(m_mutex);
        if (m_spare.empty())
            return std::string();
        std::string text = std::move(m_spare.back());
        m_spare.pop_back();
        return text;
    }
    void recycle(std::string &&text)
    {
        std::lock_guard lock(m_mutex);
        if (m_spare.size() < m_capacity)
            m_spare.push_back(std::move(text));
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<EdgeBlock> m_blocks;
    std::vector<std::string> m_spare;
    std::size_t m_capacity;
    int m_producers;
    bool m_closed = false;
};

// Each edge part is inflated on a thread of its own and its lines parsed on all the others, so one large
// file is read as fast as many small ones.
class EdgeReader
{
public:
    EdgeReader(std::uint64_t nodes, const std::vector<std::uint32_t> &rankOf, const QStringList &parts, EdgeRuns &runs,
        Steps &steps, const Failure &failure)
        : m_nodes(nodes)
        , m_rankOf(rankOf)
        , m_parts(parts)
        , m_runs(runs)
        , m_steps(steps)
        , m_failure(failure)
    { }

    void inflate(std::size_t part, BlockQueue &queue)
    {
        GzipLines lines;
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

    // Edges in any order: the parts of a host release are partitioned by target, each spanning every source.
    void parse(EdgeBlock &block, EdgeRuns::Buffer &buffer)
    {
        const QString &path = m_parts[qsizetype(block.part)];
        const char *p = block.text.data();
        const char *const end = p + block.text.size();
        std::uint64_t line = block.firstLine;
        auto fail = [&](const QString &what) {
            m_failure.set(QStringLiteral("%1 line %2: %3").arg(path).arg(line).arg(what));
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

    std::uint64_t selfLinks() const { return m_selfLinks.load(); }

private:
    std::uint64_t m_nodes;
    const std::vector<std::uint32_t> &m_rankOf;
    const QStringList &m_parts;
    EdgeRuns &m_runs;
    Steps &m_steps;
    const Failure &m_failure;
    std::atomic<std::uint64_t> m_selfLinks { 0 };
};

} // namespace

bool buildIndex(const QString &releaseFolder, const QString &indexFolder, const IndexBuildOptions &options,
    IndexBuildStats *statsOut, QString *errorOut)
{
    QString error;
    IndexBuildStats stats;
    auto fail = [&](const QString &message) {
        if (errorOut)
            *errorOut = message;
        return false;
    };
    ReleaseFiles release;
    if (!findRelease(releaseFolder, &release, &error))
        return fail(error);

    IndexFolder folder;
    if (!folder.prepare(indexFolder, &error))
        return fail(error);
    const QString work = folder.work();
    if (!QDir().mkdir(work + QStringLiteral("/runs")))
        return fail(QStringLiteral("%1: cannot create the build folder").arg(work));

    const int threads = threadsOr(options.threads);
    Steps steps(options.progress);
    Failure failure(options.cancel);

    steps.begin(QStringLiteral("vertices"), fileSizes(release.vertexParts));
    NodeTables nodes;
    if (!nodes.readVertices(release, threads, steps, failure, &error))
        return fail(error);
    steps.end();
    if (failure.stop())
        return fail(failure.message());
    stats.nodes = nodes.count();
    stats.www = wwwConvention(release, stats.nodes, nodes.wwwHosts(), &stats.wwwReason);

    steps.begin(QStringLiteral("ranks"), fileSizes({ release.ranks }));
    if (!nodes.readRanks(release, threads, steps, failure, &error))
        return fail(error);
    steps.end();

    IndexWriter writer;
    if (!writer.create(work, &error))
        return fail(error);
    // The names and nodes are written while the edges are read. Whatever a thread throws stops the others
    // and comes out of join().
    EdgeRuns runs(work + QStringLiteral("/runs"));
    const int inflaters = std::min<int>(threads, int(release.edgeParts.size()));
    BlockQueue queue(std::size_t(2 * threads + inflaters), inflaters);
    EdgeReader reader(nodes.count(), nodes.rankOf(), release.edgeParts, runs, steps, failure);
    ThreadGroup group([&] {
        failure.set(QStringLiteral("a thread of the build failed"));
        queue.close();
    });
    group.start([&] {
        if (!nodes.writeNamesAndNodes(writer, release.level, failure))
            failure.set(writer.errorString().isEmpty() ? failure.message() : writer.errorString());
    });

    steps.begin(QStringLiteral("edges"), fileSizes(release.edgeParts));
    // Every parsing thread sorts what it parsed in a buffer of its own; the budget is the parsers', however
    // few the files. A key takes its place in the buffer and in the sort's scratch space.
    // With fewer files than threads the inflating threads are the ones to wait for: the parsers leave them a
    // processor each.
    const int parsers = inflaters < threads ? std::max(1, threads - inflaters) : threads;
    const std::uint64_t perThread
        = std::max<std::uint64_t>(1, options.sortMemory / (2 * sizeof(std::uint64_t)) / unsigned(parsers));
    unsigned idBits = 1;
    while (idBits < 32 && (std::uint64_t(1) << idBits) < nodes.count())
        ++idBits;
    std::atomic<int> nextPart { 0 };
    for (int t = 0; t < inflaters; ++t) {
        group.start([&] {
            for (int i = nextPart++; i < release.edgeParts.size() && !failure.stop(); i = nextPart++)
                reader.inflate(std::size_t(i), queue);
            queue.producerDone();
        });
    }
    for (int t = 0; t < parsers; ++t) {
        group.start([&] {
            EdgeRuns::Buffer buffer(runs, perThread, idBits);
            EdgeBlock block;
            while (queue.pop(&block)) {
                if (!failure.stop())
                    reader.parse(block, buffer);
                queue.recycle(std::move(block.text));
            }
            if (!failure.stop())
                buffer.finish();
        });
    }
    group.join();
    if (failure.stop())
        return fail(failure.message());
    if (!runs.error().isEmpty())
        return fail(runs.error());
    stats.selfLinks = reader.selfLinks();
    stats.inputEdges = steps.items.load();
    steps.end();
    nodes.clear();

    steps.begin(QStringLiteral("merge"), runs.edgeCount());
    stats.runFiles = runs.fileCount();
    std::uint64_t merged = 0;
    const bool mergedOk = writer.beginInlinks()
        && runs.merge(threads, options.sortMemory,
            [&](std::uint32_t linked, std::string_view value, std::uint64_t count) {
                stats.edges += count;
                merged += count;
                steps.done = merged;
                steps.items = merged;
                return writer.putInlinks(linked, value) && !failure.stop();
            })
        && writer.commit();
    if (!mergedOk)
        return fail(!writer.errorString().isEmpty() ? writer.errorString()
                : !runs.error().isEmpty()           ? runs.error()
                                                    : failure.message());
    steps.end();
    stats.duplicates = stats.inputEdges - stats.selfLinks - stats.edges;

    const QString built = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    if (!writer.putMeta("level", release.level == GraphLevel::Domain ? "domain" : "host")
        || !writer.putMeta("nodes", std::to_string(stats.nodes))
        || !writer.putMeta("edges", std::to_string(stats.edges))
        || !writer.putMeta("source", release.name.toStdString())
        || !writer.putMeta("wwwreason", stats.wwwReason.toStdString()) || !writer.putMeta("built", built.toStdString())
        || !writer.putMeta(
            IndexFormat::kMetaWww, stats.www == WwwNames::Kept ? IndexFormat::kWwwKept : IndexFormat::kWwwDropped)
        || !writer.putMeta("format", IndexFormat::kFormatVersion) || !writer.finish())
        return fail(writer.errorString());
    writer.close();
    runs.clear();
    QDir(work + QStringLiteral("/runs")).removeRecursively();
    if (!folder.commit(&error))
        return fail(error);
    if (statsOut)
        *statsOut = stats;
    return true;
}
