// A whole Quorvane search of 2 x 900 links against `quorvane-engine serve`, beside the same search against
// the demo engine, the two taking turns; and the release the link engine indexes for it.
//
//   engine_search release FOLDER NODES EDGES
//   engine_search time ROUNDS SERVE-HOST DEMO-HOST DEMO-YOURS DEMO-THEIRS
#include "Measure.h"
#include "bench/search/SearchTiming.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

using namespace SearchTiming;

constexpr int Links = 900;
const char *const OwnSite = "com.example-garden";
const char *const RivalSite = "com.example-rival";
const char *const OwnAddress = "http://www.example-garden.com/";
const char *const RivalAddress = "http://www.example-rival.com/";

bool writeGz(const QString &path, const std::string &text)
{
    gzFile file = gzopen(QFile::encodeName(path).constData(), "wb6");
    if (!file)
        return false;
    bool ok = true;
    for (std::size_t at = 0; ok && at < text.size(); at += 1 << 24) {
        const unsigned n = unsigned(std::min<std::size_t>(text.size() - at, 1 << 24));
        ok = gzwrite(file, text.data() + at, n) == int(n);
    }
    return gzclose(file) == Z_OK && ok;
}

// A domain release in which the two sites have exactly `Links` in-links each, half of them shared, among
// `edges` random links between `nodes` domains: the generator's planted sites get about as many, and the
// two searches must make the same number of requests to be compared.
int writeRelease(const QString &folder, quint64 nodes, quint64 edges)
{
    if (nodes < 2 * Links || !QDir().mkpath(folder)) {
        std::fprintf(stderr, "engine_search: cannot write a release of %llu nodes into %s\n",
            static_cast<unsigned long long>(nodes), qPrintable(folder));
        return 1;
    }
    std::vector<std::string> names;
    names.reserve(nodes);
    for (quint64 i = 0; names.size() + 2 < nodes; ++i)
        names.push_back("com.n" + std::to_string(1000000000 + i));
    names.push_back(OwnSite);
    names.push_back(RivalSite);
    std::sort(names.begin(), names.end());
    const auto idOf
        = [&](const char *name) { return quint32(std::lower_bound(names.begin(), names.end(), name) - names.begin()); };
    const quint32 own = idOf(OwnSite), rival = idOf(RivalSite);

    std::mt19937_64 random(7);
    std::vector<quint64> keys; // from << 32 | to
    keys.reserve(edges + 2 * Links);
    std::uniform_int_distribution<quint32> any(0, quint32(nodes - 1));
    while (keys.size() < edges) {
        const quint32 from = any(random), to = any(random);
        if (from != to && to != own && to != rival)
            keys.push_back(quint64(from) << 32 | to);
    }
    std::vector<quint32> linkers(nodes);
    for (quint32 i = 0; i < nodes; ++i)
        linkers[i] = i;
    linkers.erase(std::remove_if(linkers.begin(), linkers.end(), [&](quint32 id) { return id == own || id == rival; }),
        linkers.end());
    std::shuffle(linkers.begin(), linkers.end(), random);
    for (int i = 0; i < Links; ++i) {
        keys.push_back(quint64(linkers[std::size_t(i)]) << 32 | own);
        keys.push_back(quint64(linkers[std::size_t(i + Links / 2)]) << 32 | rival);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    // Harmonic-centrality order: a fixed shuffle of the domains.
    std::vector<quint32> byRank(nodes);
    for (quint32 i = 0; i < nodes; ++i)
        byRank[i] = i;
    std::shuffle(byRank.begin(), byRank.end(), random);

    std::string vertices, edgeText, ranks;
    for (quint64 i = 0; i < nodes; ++i)
        vertices += std::to_string(i) + '\t' + names[i] + "\t1\n";
    for (const quint64 key : keys)
        edgeText += std::to_string(key >> 32) + '\t' + std::to_string(key & 0xffffffffu) + '\n';
    ranks = "#harmonicc_pos\t#harmonicc_val\t#pr_pos\t#pr_val\t#host_rev\t#n_hosts\n";
    for (quint64 p = 0; p < nodes; ++p)
        ranks += std::to_string(p + 1) + '\t' + std::to_string(double(nodes - p)) + '\t' + std::to_string(p + 1)
            + "\t1.0E-9\t" + names[byRank[p]] + "\t1\n";
    const QString base = folder + QStringLiteral("/bench-domain-");
    if (!writeGz(base + "vertices.txt.gz", vertices) || !writeGz(base + "edges.txt.gz", edgeText)
        || !writeGz(base + "ranks.txt.gz", ranks)) {
        std::fprintf(stderr, "engine_search: cannot write %s\n", qPrintable(folder));
        return 1;
    }
    std::printf("release of %llu domains and %zu links; %s and %s with %d links each\n",
        static_cast<unsigned long long>(nodes), keys.size(), OwnAddress, RivalAddress, Links);
    return 0;
}

struct Engine
{
    QString host;
    QString yours;
    QString theirs;
};

// One whole search through the real client, the rank library given the engine's host.
QString search(const Engine &engine, int *found)
{
    const WholeSearch run
        = runWholeSearch({ engine.host, engine.host, QString() }, engine.yours, engine.theirs, engine.host.toLatin1());
    *found = int(run.records);
    return run.messages.join(QStringLiteral("; "));
}

int time(int rounds, const Engine &serve, const Engine &demo)
{
    QString failure;
    const auto contender = [&failure](const Engine &engine) {
        return Measure::Contender { [&failure, engine] {
                                       int found = 0;
                                       const QString message = search(engine, &found);
                                       if (!message.isEmpty() || found != 2 * Links)
                                           failure = QStringLiteral("%1: %2 pages found, %3 expected %4")
                                                         .arg(engine.host)
                                                         .arg(found)
                                                         .arg(2 * Links)
                                                         .arg(message);
                                   },
            1 };
    };
    // One search of each first, unmeasured: connections, the rank library and the engines' caches warm.
    int found = 0;
    search(serve, &found);
    search(demo, &found);
    const auto times = Measure::alternate(rounds, { contender(serve), contender(demo) });
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "engine_search: %s\n", qPrintable(failure));
        return 1;
    }
    const double serveMs = Measure::median(times[0]), demoMs = Measure::median(times[1]);
    const double ratio = serveMs / demoMs;
    Measure::row(QStringLiteral("Search 2 x 900 links, link engine serve"), Measure::ms(serveMs),
        QStringLiteral("the same search, demo engine"), Measure::ms(demoMs), Measure::times(ratio),
        QStringLiteral("<= 1.1 x"), ratio <= 1.1);
    return 0;
}

int usage()
{
    std::fputs("usage: engine_search release FOLDER NODES EDGES\n"
               "       engine_search time ROUNDS SERVE-HOST DEMO-HOST DEMO-YOURS DEMO-THEIRS\n",
        stderr);
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 4 && args[0] == QLatin1String("release"))
        return writeRelease(args[1], args[2].toULongLong(), args[3].toULongLong());
    if (args.size() == 6 && args[0] == QLatin1String("time") && args[1].toInt() > 0)
        return time(args[1].toInt(), { args[2], QString::fromLatin1(OwnAddress), QString::fromLatin1(RivalAddress) },
            { args[3], args[4], args[5] });
    return usage();
}
