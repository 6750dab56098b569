// Writes synthetic web graphs in the release format (vertices, edges, ranks; gzip), with skewed degrees:
// a few nodes with a great many in-links, most with none. Seeded, so a graph can be written again.
#pragma once

#include "store/LinkIndex.h"

#include <QString>
#include <string>
#include <utility>
#include <vector>

struct GraphGenOptions
{
    GraphLevel level = GraphLevel::Domain;
    quint64 nodes = 1000;
    quint64 edges = 10000; // about: duplicates drawn for one node are dropped
    int parts = 4; // vertex and edge files of the host level; gzip members of the domain level's files
    quint64 seed = 1;
    QString name = QStringLiteral("cc-main-synthetic");
    int threads = 0;
    int compression = 6;
    // Reversed names to include, each linked from about that many nodes (beside the skewed links).
    std::vector<std::pair<std::string, quint64>> sites;
};

struct GraphGenStats
{
    quint64 nodes = 0;
    quint64 edges = 0;
};

bool generateGraph(const QString &folder, const GraphGenOptions &options, GraphGenStats *stats, QString *error);
