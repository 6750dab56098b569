// Writes synthetic web graphs laid out as Common Crawl publishes its releases (vertices, edges, ranks; gzip),
// with skewed degrees: a few nodes with a great many in-links, most with none. Seeded, so a graph can be
// written again. At the host level the vertex parts are in id order and the edge parts, more of them, are
// partitioned by the link's target, each sorted by (from, to) and so spanning every source id; parts are
// named part-NNNNN-<uuid>-c000.txt.gz and listed by their full keys in the bucket. Values are written as
// Java writes doubles (3.827359E7, 8.93996134374923E-4).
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
    int parts = 4; // vertex files of the host level; gzip members of the domain level's files
    int edgeParts = 0; // edge files of the host level; 0: three for every vertex file
    // Host names as releases from cc-main-2025-26-nov-dec-jan on write them, keeping a leading "www."
    // (some hosts then come both with and without it); otherwise no name ends in ".www".
    bool keepWww = false;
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

// A number as Java's Double.toString and Float.toString write it: the shortest digits that read back as the
// value, plain from 10^-3 to 10^7 (0.004996143351040313), else d.dddEn (3.827359E7, 8.93996134374923E-4).
std::string javaDouble(double value);
std::string javaFloat(float value);

bool generateGraph(const QString &folder, const GraphGenOptions &options, GraphGenStats *stats, QString *error);
