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

Result<IndexBuildStats> buildIndex(
    const QString &releaseFolder, const QString &indexFolder, const IndexBuildOptions &options)
{
    QString error;
    IndexBuildStats stats;
    // The steps below that still give their failure as text alone.
    auto fail = [](const QString &message) { return EngineError::make(ErrorKind::Internal, message); };
    Result<ReleaseFiles> found = findRelease(releaseFolder);
    if (!found)
        return std::move(found).error();
    const ReleaseFiles release = std::move(found).value();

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
    NodeTables nodes(work + QStringLiteral("/nodes"), options.sortMemory, options.namesPerFile);
    if (EngineError failed; !nodes.readVertices(release, threads, steps, failure, &failed))
        return failed;
    steps.end();
    if (failure.stop())
        return failure.error();
    stats.nodes = nodes.count();
    stats.warnings = nodes.repeated();
    stats.www = wwwConvention(release, stats.nodes, nodes.wwwHosts(), &stats.wwwReason);

    steps.begin(QStringLiteral("ranks"), fileSizes({ release.ranks }));
    if (EngineError failed; !nodes.readRanks(release, threads, steps, failure, &failed))
        return failed;
    steps.end();

    IndexWriter writer;
    if (!writer.create(work, &error))
        return fail(error);
    // The names and nodes are written while the edges are read. Whatever a thread throws stops the others
    // and comes out of join().
    EdgeRuns runs(work + QStringLiteral("/runs"));
    const auto edgeParts = int(release.edgeParts.size());
    const EdgeThreads split = edgeThreads(threads, edgeParts,
        fileSizes(release.edgeParts) / quint64(std::max(1, edgeParts)) >= GzipLines::kParallelBytes);
    const int inflaters = split.inflaters, parsers = split.parsers;
    BlockQueue queue(std::size_t(2 * threads + inflaters), inflaters);
    EdgeReader reader(nodes.vertexCount(), nodes.rankOf(), release.edgeParts, runs, steps, failure);
    ThreadGroup group([&] {
        failure.set(QStringLiteral("a thread of the build failed"));
        queue.close();
    });
    group.start([&] {
        if (!nodes.writeNamesAndNodes(writer, release.level, threads, failure))
            failure.set(writer.errorString().isEmpty() ? failure.error()
                                                       : EngineError::make(ErrorKind::Io, writer.errorString()));
    });

    steps.begin(QStringLiteral("edges"), fileSizes(release.edgeParts));
    // Every parsing thread sorts what it parsed in a buffer of its own; the budget is the parsers', however
    // few the files, less what the blocks in flight and the names' writer hold beside it. A key takes its
    // place in the buffer and in the sort's scratch space.
    std::uint64_t inFlight
        = (queue.capacity() + std::size_t(parsers) + std::size_t(inflaters * split.perFile)) * GzipLines::kBlockBytes;
    // A file inflated on several threads holds the text of a few chunks a thread: about 100 MB on 8 threads
    // for a release's edges file.
    if (split.perFile > 1)
        inFlight += std::uint64_t(inflaters) * std::uint64_t(split.perFile + 2) * kInflateChunkText;
    inFlight += nodes.namesWriterMemory(threads);
    const std::uint64_t edgesMemory = options.sortMemory
        - std::min<std::uint64_t>(options.sortMemory / 2, inFlight + IndexWriter::memoryBound() + kProcessBytes);
    const std::uint64_t perThread
        = std::max<std::uint64_t>(1, edgesMemory / (2 * sizeof(std::uint64_t)) / unsigned(parsers));
    unsigned idBits = 1;
    while (idBits < 32 && (std::uint64_t(1) << idBits) < nodes.count())
        ++idBits;
    std::atomic<int> nextPart { 0 };
    for (int t = 0; t < inflaters; ++t) {
        group.start([&] {
            for (int i = nextPart++; i < release.edgeParts.size() && !failure.stop(); i = nextPart++)
                reader.inflate(std::size_t(i), queue, split.perFile);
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
        return failure.error();
    if (!runs.error().isEmpty())
        return fail(runs.error());
    if (const QString empty = reader.emptyPart(); !empty.isEmpty())
        return fail(empty);
    stats.selfLinks = reader.selfLinks();
    stats.inputEdges = steps.items.load();
    steps.end();
    nodes.clear();
    queue.releaseSpare();

    steps.begin(QStringLiteral("merge"), runs.edgeCount());
    stats.runFiles = runs.fileCount();
    stats.nodeRunFiles = nodes.runFiles();
    std::uint64_t merged = 0;
    const bool mergedOk = writer.beginInlinks()
        && runs.merge(threads,
            options.sortMemory
                - std::min<std::uint64_t>(options.sortMemory / 2, IndexWriter::memoryBound() + kProcessBytes),
            [&](std::uint32_t linked, std::string_view value, std::uint64_t count) {
                stats.edges += count;
                merged += count;
                steps.done = merged;
                steps.items = merged;
                return writer.putStoredInlinks(linked, value) && !failure.stop();
            })
        && writer.commit();
    if (!mergedOk) {
        if (writer.errorString().isEmpty() && runs.error().isEmpty())
            return failure.error();
        return fail(!writer.errorString().isEmpty() ? writer.errorString() : runs.error());
    }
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
    return stats;
}
