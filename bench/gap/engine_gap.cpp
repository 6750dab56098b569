// Times the link gap of ten competitors and the changes of one site, straight from the index, and the gap
// answered the described way: every results page of every competitor and the rank of every result, asked of
// serve's request handler in this process (no network, no parsing: a bound the window can only be slower
// than). Prints bench/run's ROW lines.
//
//   engine_gap gap INDEX ROUNDS REFERENCE-ROUNDS MIN YOU THEM...
//   engine_gap changes OLD-INDEX NEW-INDEX ROUNDS SITE
#include "query/Changes.h"
#include "query/Gap.h"
#include "server/ServeHandler.h"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace {

// The heap a question holds at its peak, counted at every allocation of this process.
std::atomic<std::int64_t> g_heap { 0 };
std::atomic<std::int64_t> g_heapPeak { 0 };

void *counted(std::size_t size)
{
    void *p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    const std::int64_t now = g_heap += std::int64_t(malloc_usable_size(p));
    for (std::int64_t peak = g_heapPeak; now > peak && !g_heapPeak.compare_exchange_weak(peak, now);) { }
    return p;
}

void uncounted(void *p)
{
    if (!p)
        return;
    g_heap -= std::int64_t(malloc_usable_size(p));
    std::free(p);
}

} // namespace

void *operator new(std::size_t size)
{
    return counted(size);
}
void *operator new[](std::size_t size)
{
    return counted(size);
}
void operator delete(void *p) noexcept
{
    uncounted(p);
}
void operator delete[](void *p) noexcept
{
    uncounted(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    uncounted(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    uncounted(p);
}

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The value below which `q` of the samples fall (nearest rank).
double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, std::size_t(q * double(v.size())));
    return v[i];
}

bool open(LinkIndex &index, const char *folder)
{
    QString error;
    if (index.open(QString::fromLocal8Bit(folder), &error))
        return true;
    std::fprintf(stderr, "engine_gap: %s\n", qPrintable(error));
    return false;
}

// The window's way: page after page of link: results, 100 to a page, and a rank request for each result;
// the gap then worked out from the names collected. Returns the rows found, for a check against the index.
std::size_t describedWay(const ServeHandler &handler, const QString &you, const QStringList &them, int minimum)
{
    // Names in flat vectors rather than trees: a tree's million small blocks, freed, leave glibc a consolidation
    // of its free lists to do at the next large allocation, which would land in the gap's timing.
    std::vector<std::string> theirs, yours;
    std::size_t requests = 0;
    const auto collect = [&](const QString &address, bool mine) {
        for (quint64 start = 0;; start += 100) {
            const std::string target
                = "/search?num=100&start=" + std::to_string(start) + "&q=link:" + address.toStdString();
            const ServeReply page = handler.handle("GET", target);
            ++requests;
            std::size_t found = 0;
            // The results' addresses, as the parser would find them: each result's link.
            for (std::size_t at = page.body.find("<a href=\"http://"); at != std::string::npos;
                 at = page.body.find("<a href=\"http://", at + 1)) {
                const std::size_t from = at + 16, to = page.body.find('/', from);
                const std::string name = page.body.substr(from, to - from);
                const ServeReply rank
                    = handler.handle("GET", "/tbr?client=navclient-auto&features=Rank&q=info:http://" + name + "/");
                ++requests;
                if (rank.body.empty())
                    continue;
                ++found;
                (mine ? yours : theirs).push_back(name);
            }
            if (found < 99)
                break;
        }
    };
    collect(you, true);
    for (const QString &t : them)
        collect(t, false);
    std::sort(theirs.begin(), theirs.end());
    std::size_t rows = 0;
    for (std::size_t i = 0; i < theirs.size();) {
        std::size_t j = i;
        while (j < theirs.size() && theirs[j] == theirs[i])
            ++j;
        rows += j - i >= std::size_t(minimum);
        i = j;
    }
    return rows;
}

int gapRows(char **argv, int argc)
{
    LinkIndex index;
    if (argc < 8 || !open(index, argv[2]))
        return 2;
    const int rounds = std::atoi(argv[3]), referenceRounds = std::atoi(argv[4]), minimum = std::atoi(argv[5]);
    const QString you = QString::fromLocal8Bit(argv[6]);
    QStringList them;
    for (int i = 7; i < argc; ++i)
        them << QString::fromLocal8Bit(argv[i]);
    const NameMatcher names;
    const IndexGraph graph(index);
    const ServeHandler handler(graph, names);

    quint64 least = ~quint64(0);
    for (const QString &t : them) {
        const SiteMatch m = matchSite(index, names, t);
        least = std::min(least, m.inlinks);
    }
    std::vector<double> fast, described;
    GapAnswer answer;
    std::size_t describedRows = 0;
    // Side by side: a reference round, then a share of the fast rounds, in turns.
    const int perTurn = std::max(1, rounds / std::max(1, referenceRounds));
    for (int turn = 0; turn < std::max(1, referenceRounds) || int(fast.size()) < rounds; ++turn) {
        if (turn < referenceRounds) {
            const auto start = Clock::now();
            describedRows = describedWay(handler, you, them, minimum);
            described.push_back(msSince(start));
            // The reference's millions of freed blocks settled now, not in the next timed gap.
            malloc_trim(0);
        }
        for (int k = 0; k < perTurn && int(fast.size()) < rounds; ++k) {
            const auto start = Clock::now();
            answer = gapOf(index, names, you, them, minimum, 1000);
            fast.push_back(msSince(start));
            if (std::getenv("QV_GAP_TRACE"))
                std::fprintf(stderr, "round %zu: %.1f ms\n", fast.size(), fast.back());
        }
    }
    if (referenceRounds > 0 && describedRows != answer.total) {
        std::fprintf(stderr, "engine_gap: the described way found %zu rows, the index %llu\n", describedRows,
            static_cast<unsigned long long>(answer.total));
        return 1;
    }
    const double p50 = quantile(fast, 0.5), p99 = quantile(fast, 0.99);
    const QString workload = QStringLiteral("Gap, %1 competitors of >= %2 k in-links, min %3 (%4 M nodes)")
                                 .arg(them.size())
                                 .arg(least / 1000)
                                 .arg(minimum)
                                 .arg(index.nodeCount() / 1000000);
    if (referenceRounds > 0) {
        const double ref = quantile(described, 0.5);
        std::printf("ROW\t%s, p50\t%.1f ms\tevery results page and rank via serve's handler, in process\t%.0f ms\t%.4f "
                    "x\t<= 0.01 x (100 x faster)\t%s\n",
            qPrintable(workload), p50, ref, p50 / ref, p50 / ref <= 0.01 ? "met" : "MISSED");
    }
    std::printf("ROW\t%s, p99 of %d\t%.1f ms\t-\t-\t-\t<= 50 ms\t%s\n", qPrintable(workload), int(fast.size()), p99,
        p99 <= 50 ? "met" : "MISSED");
    std::vector<double> slowest = fast;
    std::sort(slowest.rbegin(), slowest.rend());
    slowest.resize(std::min<std::size_t>(slowest.size(), 5));
    std::fprintf(stderr, "gap: %llu rows, %zu shown; slowest rounds:", static_cast<unsigned long long>(answer.total),
        answer.rows.size());
    for (double t : slowest)
        std::fprintf(stderr, " %.1f ms", t);
    std::fputc('\n', stderr);
    return 0;
}

int changesRows(char **argv, int argc)
{
    LinkIndex older, newer;
    if (argc < 6 || !open(older, argv[2]) || !open(newer, argv[3]))
        return 2;
    const int rounds = std::atoi(argv[4]);
    const QString site = QString::fromLocal8Bit(argv[5]);
    const NameMatcher names;
    std::vector<double> times;
    ChangesAnswer answer;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        answer = changesOf(older, newer, names, site, 1000);
        times.push_back(msSince(start));
    }
    // The peak heap of one more question, over what was held before it.
    answer = ChangesAnswer();
    const std::int64_t base = g_heap;
    g_heapPeak = base;
    answer = changesOf(older, newer, names, site, 1000);
    const double heapMiB = double(g_heapPeak - base) / (1024.0 * 1024.0);
    const double p50 = quantile(times, 0.5), p99 = quantile(times, 0.99);
    std::printf("ROW\tChanges, peak heap of one question\t%.1f MiB\t-\t-\t-\t-\t-\n", heapMiB);
    // Asked over /api/changes, the question has the threads of one API request.
    std::vector<double> apiTimes;
    for (int i = 0; i < std::max(rounds / 2, 1); ++i) {
        const auto start = Clock::now();
        changesOf(older, newer, names, site, 1000, ApiHandler::MaxThreads);
        apiTimes.push_back(msSince(start));
    }
    std::printf("ROW\tChanges as /api/changes asks them (%d threads), p50 (p99)\t%.1f ms (%.1f ms)\t-\t-\t-\t-\t-\n",
        ApiHandler::MaxThreads, quantile(apiTimes, 0.5), quantile(apiTimes, 0.99));
    std::printf("ROW\tChanges of a site of %llu k / %llu k in-links, two %llu M-node indexes, p50 (p99)\t%.1f ms (%.1f "
                "ms)\t-\t-\t-\t<= 200 ms (p50)\t%s\n",
        static_cast<unsigned long long>(answer.before.inlinks / 1000),
        static_cast<unsigned long long>(answer.after.inlinks / 1000),
        static_cast<unsigned long long>(newer.nodeCount() / 1000000), p50, p99, p50 <= 200 ? "met" : "MISSED");
    std::fprintf(stderr, "changes: %llu gained, %llu lost, %llu kept\n",
        static_cast<unsigned long long>(answer.gainedTotal), static_cast<unsigned long long>(answer.lostTotal),
        static_cast<unsigned long long>(answer.kept));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == "gap")
        return gapRows(argv, argc);
    if (argc > 1 && std::string_view(argv[1]) == "changes")
        return changesRows(argv, argc);
    std::fputs("usage: engine_gap gap INDEX ROUNDS REFERENCE-ROUNDS MIN YOU THEM...\n"
               "       engine_gap changes OLD-INDEX NEW-INDEX ROUNDS SITE\n",
        stderr);
    return 2;
}
