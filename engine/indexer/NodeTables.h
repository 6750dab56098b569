// A release's nodes for the build: the vertices read, their ranks looked up (graph id -> internal id), and the
// names and positions written to the index.
#pragma once

#include "indexer/BuildSteps.h"
#include "indexer/Release.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

class IndexWriter;

class NodeTables
{
public:
    NodeTables();
    ~NodeTables();
    NodeTables(const NodeTables &) = delete;
    NodeTables &operator=(const NodeTables &) = delete;

    bool readVertices(const ReleaseFiles &release, int threads, Steps &steps, const Failure &failure, QString *error);
    std::uint64_t count() const;
    std::uint64_t wwwHosts() const;
    // Refuses a name listed twice, then reads the ranks file into rankOf().
    bool readRanks(const ReleaseFiles &release, int threads, Steps &steps, const Failure &failure, QString *error);
    // Graph id -> internal id.
    const std::vector<std::uint32_t> &rankOf() const { return m_rankOf; }
    // The names in byte order, then each node's ordinal among them; may run while the edges are read.
    bool writeNamesAndNodes(IndexWriter &writer, GraphLevel level, const Failure &failure) const;
    void clear();

    struct Vertices; // what is kept of the vertex files

private:
    std::unique_ptr<Vertices> m_vertices;
    std::vector<std::uint32_t> m_rankOf;
};
