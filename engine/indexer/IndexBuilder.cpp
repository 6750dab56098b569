#include "indexer/IndexBuilder.h"

#include "indexer/BuildSteps.h"
#include "indexer/EdgeReader.h"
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
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// What the process holds whatever it does (its code, thread stacks, the inflaters' state, small allocations),
// measured on a host build of 15 threads: out of the sort memory like the rest.
constexpr std::uint64_t kProcessBytes = std::uint64_t(64) << 20;
// The text a thread inflating part of a large file holds at once.
constexpr std::uint64_t kInflateChunkText = std::uint64_t(10) << 20;

// Sizes on disk, thus compressed bytes: the same unit as the readers' compressedOffset(), which
// makes the two comparable as done and total.
quint64 fileSizes(const QStringList &paths)
{
    quint64 total = 0;
    for (const QString &path : paths)
        total += quint64(QFileInfo(path).size());
    return total;
}

} // namespace

bool buildIndex(const QString &releaseFolder, const QString &indexFolder, const IndexBuildOptions &options,
    IndexBuildStats *stats, QString *error)
{
    Result<IndexBuildStats> built = buildIndex(releaseFolder, indexFolder, options);
    if (!built) {
        if (error)
            *error = errorText(built.error());
        return false;
    }
    if (stats)
        *stats = std::move(built).value();
    return true;
}

namespace {

EngineError failedWith(const QString &message)
{
    // The steps that still give their failure as text alone.
    return EngineError::make(ErrorKind::Internal, message);
}

// One build in the work folder, step by step: the nodes, the edges (with the names and nodes written beside
// them), the in-links merged into the index, and its meta. A step that fails leaves the rest undone.
class IndexBuild
{
public:
    IndexBuild(const IndexBuildOptions &options, const ReleaseFiles &release, const QString &work)
        : m_options(options)
        , m_release(release)
        , m_work(work)
        , m_threads(threadsOr(options.threads))
        , m_steps(options.progress)
        , m_failure(options.cancel)
        , m_nodes(work + QStringLiteral("/nodes"), options.sortMemory, options.namesPerFile)
        , m_runs(work + QStringLiteral("/runs"))
    { }

    Result<void> readNodes();
    Result<void> readEdges();
    Result<void> mergeInlinks();
    Result<void> writeMeta();

    IndexBuildStats stats;

private:
    std::uint64_t edgesMemory(std::size_t queued, const EdgeThreads &split) const;
    unsigned idBits() const;

    const IndexBuildOptions &m_options;
    const ReleaseFiles &m_release;
    const QString m_work;
    const int m_threads;
    Steps m_steps;
    Failure m_failure;
    NodeTables m_nodes;
    IndexWriter m_writer;
    EdgeRuns m_runs;
};

Result<void> IndexBuild::readNodes()
{
    QString error;
    m_steps.begin(QStringLiteral("vertices"), fileSizes(m_release.vertexParts));
    if (EngineError failed; !m_nodes.readVertices(m_release, m_threads, m_steps, m_failure, &failed))
        return failed;
    m_steps.end();
    if (m_failure.stop())
        return m_failure.error();
    stats.nodes = m_nodes.count();
    stats.warnings = m_nodes.repeated();
    stats.www = wwwConvention(m_release, stats.nodes, m_nodes.wwwHosts(), &stats.wwwReason);

    m_steps.begin(QStringLiteral("ranks"), fileSizes({ m_release.ranks }));
    if (EngineError failed; !m_nodes.readRanks(m_release, m_threads, m_steps, m_failure, &failed))
        return failed;
    m_steps.end();
    if (!m_writer.create(m_work, &error))
        return failedWith(error);
    return {};
}

// Every parsing thread sorts what it parsed in a buffer of its own; the budget is the parsers', however few
// the files, less what the blocks in flight and the names' writer hold beside it.
std::uint64_t IndexBuild::edgesMemory(std::size_t queued, const EdgeThreads &split) const
{
    std::uint64_t inFlight
        = (queued + std::size_t(split.parsers) + std::size_t(split.inflaters * split.perFile)) * GzipLines::kBlockBytes;
    // A file inflated on several threads holds the text of a few chunks a thread: about 100 MB on 8 threads
    // for a release's edges file.
    if (split.perFile > 1)
        inFlight += std::uint64_t(split.inflaters) * std::uint64_t(split.perFile + 2) * kInflateChunkText;
    inFlight += m_nodes.namesWriterMemory(m_threads);
    return m_options.sortMemory
        - std::min<std::uint64_t>(m_options.sortMemory / 2, inFlight + IndexWriter::memoryBound() + kProcessBytes);
}

unsigned IndexBuild::idBits() const
{
    unsigned bits = 1;
    while (bits < 32 && (std::uint64_t(1) << bits) < m_nodes.count())
        ++bits;
    return bits;
}

// The names and nodes are written while the edges are read. Whatever a thread throws stops the others and
// comes out of join().
Result<void> IndexBuild::readEdges()
{
    const QStringList &parts = m_release.edgeParts;
    const auto edgeParts = int(parts.size());
    const EdgeThreads split = edgeThreads(
        m_threads, edgeParts, fileSizes(parts) / quint64(std::max(1, edgeParts)) >= GzipLines::kParallelBytes);
    BlockQueue queue(std::size_t(2 * m_threads + split.inflaters), split.inflaters);
    EdgeReader reader(m_nodes.vertexCount(), m_nodes.rankOf(), parts, m_runs, m_steps, m_failure);
    ThreadGroup group([&] {
        m_failure.set(QStringLiteral("a thread of the build failed"));
        queue.close();
    });
    group.start([&] {
        if (!m_nodes.writeNamesAndNodes(m_writer, m_release.level, m_threads, m_failure))
            m_failure.set(m_writer.errorString().isEmpty() ? m_failure.error()
                                                           : EngineError::make(ErrorKind::Io, m_writer.errorString()));
    });

    m_steps.begin(QStringLiteral("edges"), fileSizes(parts));
    // A key takes its place in the buffer and in the sort's scratch space.
    const std::uint64_t perThread = std::max<std::uint64_t>(
        1, edgesMemory(queue.capacity(), split) / (2 * sizeof(std::uint64_t)) / unsigned(split.parsers));
    const unsigned bits = idBits();
    std::atomic<int> nextPart { 0 };
    for (int t = 0; t < split.inflaters; ++t) {
        group.start([&] {
            for (int i = nextPart++; i < edgeParts && !m_failure.stop(); i = nextPart++)
                reader.inflate(std::size_t(i), queue, split.perFile);
            queue.producerDone();
        });
    }
    for (int t = 0; t < split.parsers; ++t) {
        group.start([&] {
            EdgeRuns::Buffer buffer(m_runs, perThread, bits);
            EdgeBlock block;
            while (queue.pop(&block)) {
                if (!m_failure.stop())
                    reader.parse(block, buffer);
                queue.recycle(std::move(block.text));
            }
            if (!m_failure.stop())
                buffer.finish();
        });
    }
    group.join();
    if (m_failure.stop())
        return m_failure.error();
    if (!m_runs.error().isEmpty())
        return failedWith(m_runs.error());
    if (const QString empty = reader.emptyPart(); !empty.isEmpty())
        return failedWith(empty);
    stats.selfLinks = reader.selfLinks();
    stats.inputEdges = m_steps.items.load();
    m_steps.end();
    m_nodes.clear();
    queue.releaseSpare();
    return {};
}

Result<void> IndexBuild::mergeInlinks()
{
    m_steps.begin(QStringLiteral("merge"), m_runs.edgeCount());
    stats.runFiles = m_runs.fileCount();
    stats.nodeRunFiles = m_nodes.runFiles();
    std::uint64_t merged = 0;
    const std::uint64_t memory = m_options.sortMemory
        - std::min<std::uint64_t>(m_options.sortMemory / 2, IndexWriter::memoryBound() + kProcessBytes);
    const bool mergedOk = m_writer.beginInlinks()
        && m_runs.merge(m_threads, memory,
            [&](std::uint32_t linked, std::string_view value, std::uint64_t count) {
                stats.edges += count;
                merged += count;
                m_steps.done = merged;
                m_steps.items = merged;
                return m_writer.putStoredInlinks(linked, value) && !m_failure.stop();
            })
        && m_writer.commit();
    if (!mergedOk) {
        if (m_writer.errorString().isEmpty() && m_runs.error().isEmpty())
            return m_failure.error();
        return failedWith(!m_writer.errorString().isEmpty() ? m_writer.errorString() : m_runs.error());
    }
    m_steps.end();
    stats.duplicates = stats.inputEdges - stats.selfLinks - stats.edges;
    return {};
}

// The meta last: an index without it is no index (IndexFolder::isIndex), so a build cut short never looks done.
Result<void> IndexBuild::writeMeta()
{
    const QString built = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    if (!m_writer.putMeta("level", m_release.level == GraphLevel::Domain ? "domain" : "host")
        || !m_writer.putMeta("nodes", std::to_string(stats.nodes))
        || !m_writer.putMeta("edges", std::to_string(stats.edges))
        || !m_writer.putMeta("source", m_release.name.toStdString())
        || !m_writer.putMeta("wwwreason", stats.wwwReason.toStdString())
        || !m_writer.putMeta("built", built.toStdString())
        || !m_writer.putMeta(
            IndexFormat::kMetaWww, stats.www == WwwNames::Kept ? IndexFormat::kWwwKept : IndexFormat::kWwwDropped)
        || !m_writer.putMeta("format", IndexFormat::kFormatVersion) || !m_writer.finish())
        return failedWith(m_writer.errorString());
    m_writer.close();
    m_runs.clear();
    QDir(m_work + QStringLiteral("/runs")).removeRecursively();
    return {};
}

} // namespace

Result<IndexBuildStats> buildIndex(
    const QString &releaseFolder, const QString &indexFolder, const IndexBuildOptions &options)
{
    Result<ReleaseFiles> found = findRelease(releaseFolder);
    if (!found)
        return std::move(found).error();
    const ReleaseFiles release = std::move(found).value();
    QString error;
    IndexFolder folder;
    if (!folder.prepare(indexFolder, &error))
        return failedWith(error);
    if (!QDir().mkdir(folder.work() + QStringLiteral("/runs")))
        return failedWith(QStringLiteral("%1: cannot create the build folder").arg(folder.work()));

    IndexBuild build(options, release, folder.work());
    for (const auto step :
        { &IndexBuild::readNodes, &IndexBuild::readEdges, &IndexBuild::mergeInlinks, &IndexBuild::writeMeta }) {
        if (Result<void> done = (build.*step)(); !done)
            return std::move(done).error();
    }
    if (!folder.commit(&error))
        return failedWith(error);
    return build.stats;
}
