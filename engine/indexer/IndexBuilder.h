// Builds an index from a web-graph release: in-links by rank, name <-> id, ranks. The edges are sorted in
// bounded memory (sorted runs in temporary files, then one merge), so a graph larger than RAM can be indexed.
#pragma once

#include "error/EngineError.h"
#include "store/LinkIndex.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <atomic>

class BuildProgress
{
public:
    virtual ~BuildProgress() = default;
    // Called from one thread a few times a second: work done of total (compressed bytes or edges) and the
    // lines or items seen so far in the step.
    virtual void update(const QString &step, quint64 done, quint64 total, quint64 items) = 0;
    virtual void finished(const QString &step, quint64 items, double seconds) = 0;
};

struct IndexBuildOptions
{
    int threads = 0; // 0: one a processor
    // Memory for sorting edges, all threads together; more is written out in sorted runs.
    quint64 sortMemory = quint64(1) << 30;
    // Names a temporary file of the node tables holds, 0 for 262144: the ranges of names the steps after the
    // vertices share out among threads.
    quint64 namesPerFile = 0;
    BuildProgress *progress = nullptr;
    const std::atomic<bool> *cancel = nullptr;
};

struct IndexBuildStats
{
    quint64 nodes = 0;
    quint64 inputEdges = 0;
    quint64 edges = 0; // kept: without duplicates and self-links
    quint64 duplicates = 0; // dropped: a link listed again
    quint64 selfLinks = 0; // dropped: a node linking to itself
    quint64 runFiles = 0;
    quint64 nodeRunFiles = 0; // written by the sorts of names and ranks
    WwwNames www = WwwNames::Dropped; // as the release named hosts
    QString wwwReason;
    // What was read otherwise than as published, one line each: a name listed twice.
    QStringList warnings;
};

// Writes the index into a work folder beside indexFolder and moves it into place only when complete (see
// IndexFolder); on failure nothing is left behind and an index already there stays as it was.
Result<IndexBuildStats> buildIndex(
    const QString &releaseFolder, const QString &indexFolder, const IndexBuildOptions &options);
// The same with the failure as its text.
bool buildIndex(const QString &releaseFolder, const QString &indexFolder, const IndexBuildOptions &options,
    IndexBuildStats *stats, QString *error);
