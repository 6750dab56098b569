// The index store's own figures on a built index, as bench/run's ROW lines: the bytes a node its names take
// (both directions), a deep results page beside the first one (a page costs its page, not its offset), and
// the checksums an answer verifies beside the answer.
//
//   engine_store INDEX-FOLDER TOP-REVERSED-NAME [ROUNDS]
#include "store/IndexFormat.h"
#include "store/LinkIndex.h"
#include "store/Segment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::micro>(to - from).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct DbSize
{
    double bytes = 0;
    double entries = 0;
};

// The bytes of each table's segments and its records.
bool dbSizes(const QString &folder, DbSize *names, DbSize *positions, DbSize *nameIndex)
{
    SegmentStore store;
    QString error;
    if (!store.open(folder, &error))
        return false;
    auto size = [&](const char *name, DbSize *out) {
        const int table = store.table(name);
        if (table < 0)
            return false;
        out->bytes = 0;
        for (const QFileInfo &file :
            QDir(folder).entryInfoList({ QStringLiteral("t%1-*.seg").arg(table) }, QDir::Files))
            out->bytes += double(file.size());
        out->entries = double(store.records(table));
        return true;
    };
    return size(IndexFormat::kNamesDb, names) && size(IndexFormat::kPositionsDb, positions)
        && size(IndexFormat::kNameIndexDb, nameIndex);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: engine_store INDEX-FOLDER TOP-REVERSED-NAME [ROUNDS]\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const std::string top = argv[2];
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 301;
    DbSize names, positions, nameIndex;
    if (!dbSizes(folder, &names, &positions, &nameIndex)) {
        std::fprintf(stderr, "engine_store: cannot read the sizes of %s\n", argv[1]);
        return 1;
    }
    LinkIndex index;
    QString error;
    if (!index.open(folder, &error)) {
        std::fprintf(stderr, "engine_store: %s\n", qPrintable(error));
        return 1;
    }
    const auto id = index.find(top);
    if (!id) {
        std::fprintf(stderr, "engine_store: %s is not in the index\n", top.c_str());
        return 1;
    }
    const double nodes = double(index.nodeCount());
    const double perNode = (names.bytes + positions.bytes + nameIndex.bytes) / nodes;
    std::printf(
        "ROW\tIndex names, bytes a node (%.0f M nodes, both directions)\t%.1f B\tgoal\t24 B\t%.2f x\t<= 24 B\t%s\n",
        nodes / 1e6, perNode, perNode / 24, perNode <= 24 ? "met" : "MISSED");

    const quint64 total = index.inlinks(*id, 0, 0, nullptr);
    const quint64 last = (total - 1) / 100 * 100;
    std::vector<double> first, deep, answer, sums;
    std::vector<quint32> page;
    // What one answer of the first page verifies: per result a names block and a positions chunk, and the
    // list's head with its first segment; the same sizes hashed alone.
    const std::size_t blockBytes = std::size_t(names.bytes / std::max(1.0, names.entries));
    const std::size_t chunkBytes = 4 + 4 * IndexFormat::kPositionsPerChunk;
    const std::vector<char> bytes(std::max<std::size_t>(blockBytes, 4096), 'q');
    std::uint32_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        index.inlinks(*id, 0, 100, &page);
        const auto t1 = Clock::now();
        index.inlinks(*id, last, 100, &page);
        const auto t2 = Clock::now();
        index.find(top);
        index.inlinks(*id, 0, 100, &page);
        for (quint32 from : page)
            sink += quint32(index.name(from).size());
        const auto t3 = Clock::now();
        for (std::size_t k = 0; k < page.size(); ++k) {
            sink ^= IndexFormat::checksum(IndexFormat::Db::Names, k, bytes.data(), blockBytes);
            sink ^= IndexFormat::checksum(IndexFormat::Db::Positions, k, bytes.data(), chunkBytes);
        }
        sink ^= IndexFormat::checksum(IndexFormat::Db::Inlinks, 1, bytes.data(), 4 + 2 * IndexFormat::kInlinkSegment);
        const auto t4 = Clock::now();
        first.push_back(micros(t0, t1));
        deep.push_back(micros(t1, t2));
        answer.push_back(micros(t2, t3));
        sums.push_back(micros(t3, t4));
    }
    const double f = median(first), d = median(deep), a = median(answer), s = median(sums);
    std::printf(
        "ROW\tIn-links page at %llu of %llu (top node), p50\t%.1f us\tfirst page\t%.1f us\t%.2f x\t<= 2 x\t%s\n",
        static_cast<unsigned long long>(last), static_cast<unsigned long long>(total), d, f, d / f,
        d <= 2 * f ? "met" : "MISSED");
    std::printf(
        "ROW\tChecksums one results page verifies, p50\t%.2f us\tthe page (find, 100 in-links, 100 names)\t%.1f "
        "us\t%.2f x\t<= 0.2 x\t%s\n",
        s, a, s / a, s <= 0.2 * a ? "met" : "MISSED");
    // Keeps the reads and checksums from being optimised away.
    if (sink == 0x5eed)
        std::fprintf(stderr, " \n");
    return 0;
}
