// A release's nodes for the build, without holding a name per node in memory: the vertex files are copied to
// temporary files in name order (as published they already are; else sorted there), the ranks file's
// (name, position) pairs sorted by name and merge-joined with them into rankOf (graph id -> internal id),
// and the names read once more to write the index's names and positions. What stays in memory is rankOf
// and, until the names are written, each node's ordinal: 8 bytes a node beyond the sort memory. The names'
// files are cut into ranges: the ranks are sorted and joined range by range on all threads, and the ranges
// read for the writer on a few.
#pragma once

#include "indexer/BuildSteps.h"
#include "indexer/Release.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class IndexWriter;
class RecordSort;

class NodeTables
{
public:
    // Name files in name order, each with its first name and number of records: ranges of names that the
    // steps after the vertices take apart on several threads.
    struct NameFile
    {
        QString path;
        std::string first;
        std::uint64_t records = 0;
    };

    // The temporary files go into `folder` (created here, inside the build's private work folder); the sorts
    // keep to `sortMemory`. The names go to files of `namesPerFile` each (0: 262144).
    NodeTables(const QString &folder, std::uint64_t sortMemory, std::uint64_t namesPerFile = 0);
    ~NodeTables();
    NodeTables(const NodeTables &) = delete;
    NodeTables &operator=(const NodeTables &) = delete;

    // A name listed again (old domain graphs hold a few) is one node: its links merged into the first
    // listing's, its host counts added, the ranks file's second line of it left out; repeated() names each.
    bool readVertices(
        const ReleaseFiles &release, int threads, Steps &steps, const Failure &failure, EngineError *error);
    // The nodes of the index; the graph ids of the release's files run to vertexCount().
    std::uint64_t count() const { return m_count; }
    std::uint64_t vertexCount() const { return m_vertices; }
    // One line a name listed more than once, with where.
    const QStringList &repeated() const { return m_repeatedText; }
    std::uint64_t wwwHosts() const { return m_wwwHosts; }
    bool readRanks(const ReleaseFiles &release, int threads, Steps &steps, const Failure &failure, EngineError *error);
    // Graph id -> internal id.
    const std::vector<std::uint32_t> &rankOf() const { return m_rankOf; }
    // A range of the names in byte order, each with its node's internal id and (domain level) hosts, and
    // where the range begins among all names: what a writer needs to write the range on a thread of its own.
    struct NameBatch
    {
        std::uint64_t firstOrdinal = 0;
        std::string keys; // the names one after the other
        std::vector<std::uint32_t> ends; // where each name ends in keys
        std::vector<std::uint32_t> ids;
        std::vector<std::uint32_t> hosts;
        std::string_view name(std::size_t i) const
        {
            const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
            return std::string_view(keys).substr(begin, ends[i] - begin);
        }
    };
    // The batches follow one another in name order; any number of threads may read them at once. Each
    // sets its nodes' ordinals in `ordinalOf` (m_count long, unless null), slots no other batch touches.
    std::size_t nameBatches() const { return m_nameFiles.size(); }
    bool readNameBatch(std::size_t i, NameBatch *batch, std::vector<std::uint32_t> *ordinalOf, QString *error) const;
    // The names in byte order, then each node's ordinal among them; may run while the edges are read (it
    // touches nothing they read). The batches are read on a few threads, written in order on the caller's.
    bool writeNamesAndNodes(IndexWriter &writer, GraphLevel level, int threads, const Failure &failure);
    // What writeNamesAndNodes holds at most beside ordinalOf (the batches in flight).
    std::uint64_t namesWriterMemory(int threads) const;
    // Run files the sorts of names and ranks wrote.
    std::uint64_t runFiles() const { return m_runFiles; }
    // Frees rankOf and removes the temporary files.
    void clear();

private:
    QString where(std::uint64_t id) const;
    // Each name file's first ordinal, once the files are final.
    void numberNameFiles();
    static std::size_t batchWindow(int threads);
    bool sortNames(int threads, const Failure &failure, EngineError *error);
    // Joins the ranks of one name range with its files; repeated names' second lines go to `unused`.
    bool joinRanks(RecordSort &sort, const std::vector<QString> &files, std::uint64_t errorLine,
        const std::function<void(std::uint64_t, const QString &)> &report, const Failure &failure,
        std::vector<std::uint32_t> *unused, QString *failed);

    QString m_folder;
    std::uint64_t m_memory;
    std::uint64_t m_namesPerFile;
    bool m_created = false;
    std::vector<std::pair<std::uint64_t, QString>> m_parts; // first id, path
    std::vector<QString> m_spools; // the vertex parts' records (name, graph id, hosts) in id order
    std::vector<NameFile> m_nameFiles; // the same records in name order, read one after the other
    std::uint64_t m_count = 0;
    std::uint64_t m_vertices = 0;
    // Graph ids listed again under a name an earlier id has, and that id.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_aliases;
    std::vector<std::string> m_repeated; // the names, in byte order
    QStringList m_repeatedText;
    std::vector<std::uint32_t> m_unused; // positions of the ranks file no node takes
    std::uint64_t m_wwwHosts = 0;
    std::uint64_t m_nameBytes = 0;
    std::uint64_t m_runFiles = 0;
    std::vector<std::uint32_t> m_rankOf;
    std::vector<std::uint64_t> m_firstOrdinal; // of each name file
    bool m_inIdOrder = false; // the i-th name is graph id i (as published)
    std::vector<std::uint32_t> m_ordinalOf; // each node's ordinal, when m_inIdOrder, until the names are written
};
