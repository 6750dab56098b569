// A release's nodes for the build, without holding a name per node in memory: the vertex files are copied to
// temporary files in name order (as published they already are; else sorted there), the ranks file's
// (name, position) pairs sorted by name and merge-joined with them into rankOf (graph id -> internal id),
// and the names read once more to write the index's names and positions. What stays in memory is rankOf
// and, while the names are written, each node's ordinal: 8 bytes a node beyond the sort memory.
#pragma once

#include "indexer/BuildSteps.h"
#include "indexer/Release.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class IndexWriter;
class RecordSort;

class NodeTables
{
public:
    // The temporary files go into `folder` (created here, inside the build's private work folder); the sorts
    // keep to `sortMemory`.
    NodeTables(const QString &folder, std::uint64_t sortMemory);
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
    // The names in byte order, then each node's ordinal among them; may run while the edges are read.
    bool writeNamesAndNodes(IndexWriter &writer, GraphLevel level, const Failure &failure) const;
    // Run files the sorts of names and ranks wrote.
    std::uint64_t runFiles() const { return m_runFiles; }
    // Frees rankOf and removes the temporary files.
    void clear();

private:
    QString where(std::uint64_t id) const;
    bool sortNames(int threads, const Failure &failure, EngineError *error);
    bool joinRanks(RecordSort &sort, std::uint64_t errorLine,
        const std::function<void(std::uint64_t, const QString &)> &report, const Failure &failure, QString *failed);

    QString m_folder;
    std::uint64_t m_memory;
    bool m_created = false;
    std::vector<std::pair<std::uint64_t, QString>> m_parts; // first id, path
    std::vector<QString> m_spools; // each vertex part's records (name, graph id, hosts) in id order
    std::vector<QString> m_nameFiles; // the same records in name order, read one after the other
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
};
