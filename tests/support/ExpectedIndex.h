/*
 * Builds in memory the names, host counts and inlinks expected for one release, all indexed by the
 * same internal id. Vertex rows are first numbered in file order, the ranks file then turns those
 * numbers into internal ids, and edges are translated through that mapping and gathered under
 * their target. Each stage reads what the one before it filled, so their order is fixed.
 */
#pragma once
// What an index of a web-graph release must hold, worked out the plain way from the release's files, for
// the tests to compare the engine against: small releases only, everything in memory.
#include "store/LinkIndex.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <map>
#include <set>
#include <vector>
#include <zlib.h>

inline QList<QByteArray> readGzLines(const QString &path)
{
    QList<QByteArray> lines;
    gzFile file = gzopen(QFile::encodeName(path).constData(), "rb");
    if (!file)
        return lines;
    QByteArray all;
    char buffer[65536];
    int got = 0;
    while ((got = gzread(file, buffer, sizeof buffer)) > 0)
        all.append(buffer, got);
    gzclose(file);
    lines = all.split('\n');
    // Text ending in a newline splits into one empty piece too many: "a\nb\n" gives three, and the
    // last is dropped.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

inline QStringList sortedFiles(const QString &folder, const QString &pattern)
{
    QStringList out;
    const QDir dir(folder);
    // Sorting by name matters: vertex numbers run on from one part file to the next.
    for (const QString &name : dir.entryList({ pattern }, QDir::Files, QDir::Name))
        out << dir.filePath(name);
    return out;
}

// What an index of a release must hold, worked out the plain way from the files.
struct Expected
{
    std::vector<QByteArray> names; // by internal id
    std::vector<quint64> hosts; // by internal id, domain level
    std::vector<std::vector<quint32>> inlinks; // by internal id
    quint64 edges = 0;
};

inline Expected expectedIndex(const QString &release, GraphLevel level)
{
    Expected out;
    QStringList vertexFiles, edgeFiles;
    QString ranksFile;
    if (level == GraphLevel::Host) {
        vertexFiles = sortedFiles(release + QStringLiteral("/vertices"), QStringLiteral("part-*.gz"));
        edgeFiles = sortedFiles(release + QStringLiteral("/edges"), QStringLiteral("part-*.gz"));
    } else {
        vertexFiles = sortedFiles(release, QStringLiteral("*-domain-vertices.txt.gz"));
        edgeFiles = sortedFiles(release, QStringLiteral("*-domain-edges.txt.gz"));
    }
    ranksFile = sortedFiles(release, QStringLiteral("*-ranks.txt.gz")).value(0);
    std::vector<QByteArray> names;
    std::vector<quint64> hosts;
    std::map<QByteArray, quint32> byName;
    for (const QString &file : vertexFiles) {
        for (const QByteArray &line : readGzLines(file)) {
            const QList<QByteArray> fields = line.split('\t');
            // A vertex's number is its row position over all files; the edge files must use the
            // same numbering, since their fields index internal directly.
            byName[fields[1]] = quint32(names.size());
            names.push_back(fields[1]);
            hosts.push_back(fields.size() > 2 ? fields[2].toULongLong() : 0);
        }
    }
    const quint32 unranked = 0xffffffffu;
    std::vector<quint32> internal(names.size(), unranked);
    quint32 next = 0;
    const QList<QByteArray> ranks = readGzLines(ranksFile);
    // Starts at 1 to skip the heading line. With vertices a, b, c and ranks listing c then a, c
    // gets 0 and a gets 1. A ranked name that is no vertex makes at() throw.
    for (qsizetype i = 1; i < ranks.size(); ++i)
        internal[byName.at(ranks[i].split('\t')[4])] = next++;
    // Unranked vertices follow in file order, so b above gets 2 and the ids stay dense.
    for (quint32 &id : internal) {
        if (id == unranked)
            id = next++;
    }
    out.names.resize(names.size());
    out.hosts.resize(names.size());
    for (std::size_t g = 0; g < names.size(); ++g) {
        out.names[internal[g]] = names[g];
        out.hosts[internal[g]] = hosts[g];
    }
    // Sets merge repeated edges and keep sources ascending.
    std::vector<std::set<quint32>> sets(names.size());
    for (const QString &file : edgeFiles) {
        for (const QByteArray &line : readGzLines(file)) {
            const QList<QByteArray> fields = line.split('\t');
            const quint32 from = internal[fields[0].toUInt()], to = internal[fields[1].toUInt()];
            // A link from a vertex to itself is not counted.
            if (from != to)
                sets[to].insert(from);
        }
    }
    out.inlinks.resize(names.size());
    for (std::size_t i = 0; i < sets.size(); ++i) {
        out.inlinks[i].assign(sets[i].begin(), sets[i].end());
        out.edges += sets[i].size();
    }
    return out;
}
