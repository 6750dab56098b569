#include "server/ServeCommand.h"

#include "crawl/ShowCommand.h"
#include "query/PageIndexGap.h"
#include "query/Query.h"
#include "server/ArchiveHandler.h"
#include "server/ServePages.h"
#include "server/ServeServer.h"
#include "store/LiveIndex.h"
#include "store/NameMatch.h"
#include "store/PageIndex.h"

#include <functional>
#include <optional>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <tuple>

namespace {

constexpr int DefaultPort = 8766;

// Signals go to one waiting thread, which stops the server so that the process ends cleanly; blocked before
// the server's threads start, so that they inherit the mask.
sigset_t blockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// Listens and answers until a signal or the server's end; `describe` prints what is served.
int runServer(const ServeHandler &handler, const QString &listen, int port, int threads, const ServeLimits &limits,
    const sigset_t &stopSignals, const std::function<void()> &describe)
{
    // Every connection is a descriptor: as many as the system lets this process have.
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ServeServer server(handler, threads, limits);
    if (const Result<void> bound = server.bind(listen.toStdString(), port); !bound)
        return reportError(stderr, "quorvane-engine serve", bound.error());
    std::atomic<bool> signalled { false };
    // Its own thread, not the pool's: it must be one that pthread_kill can wake from sigwait.
    std::thread waiter([&server, &stopSignals, &signalled] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        signalled = true;
        server.stop();
    });
    std::printf("listening on %s:%d\n", qPrintable(listen), server.port());
    describe();
    std::fflush(stdout);
    const bool ok = server.run();
    // The server ended on its own: wake the waiter, which blocks the signal like every thread here. The
    // signal ends its sigwait, not the thread.
    if (!signalled)
        pthread_kill(waiter.native_handle(), SIGTERM); // NOLINT(bugprone-bad-signal-to-kill-thread)
    waiter.join();
    return ok ? 0 : 1;
}

// A page index: its linking pages, with ranks from a graph index when one is given.
int servePages(const QString &folder, const QString &graphFolder, const QString &listen, int port, int threads,
    const ServeLimits &limits, const ArchiveSettings &archive)
{
    QString error;
    LinkIndex graphIndex;
    if (!graphFolder.isEmpty() && !graphIndex.open(graphFolder, &error)) {
        std::fprintf(stderr, "quorvane-engine serve: cannot open the graph index %s: %s\n", qPrintable(graphFolder),
            qPrintable(error));
        return 1;
    }
    const sigset_t stopSignals = blockStopSignals();
    const NameMatcher names;
    std::optional<IndexGraph> graph;
    if (graphIndex.isOpen())
        graph.emplace(graphIndex);
    // A page index rebuilt into the folder is moved to as a graph index is.
    LivePages live;
    live.setMake([&] { return std::make_shared<ServePages>(names, graph ? &*graph : nullptr, archive); });
    live.setLog([](const QString &line) { std::fprintf(stderr, "quorvane-engine serve: %s\n", qPrintable(line)); });
    if (!live.open(folder, &error)) {
        std::fprintf(stderr, "quorvane-engine serve: cannot open the page index %s: %s\n", qPrintable(folder),
            qPrintable(error));
        return 1;
    }
    // /archive fetches what the index points to only; one handler, so its cap on fetches holds across swaps.
    const ArchiveHandler archived(
        [&live](std::string_view page) {
            Result<RecordLocation> where = recordOfPage(live.current()->index(), page);
            return where ? std::optional(std::move(where).value()) : std::nullopt;
        },
        [&live, &archive](const RecordLocation &where, std::string_view page) {
            return fetchArchivedRecord(archive, where, page, &live.current()->keys());
        });
    ServeSources sources;
    sources.archive = &archived;
    const ServeHandler handler(live, names, std::move(sources));
    return runServer(handler, listen, port, threads, limits, stopSignals, [&] {
        const std::shared_ptr<const ServePages> served = live.current();
        const PageIndex &pages = served->index();
        std::string sites;
        for (const PageSite &site : pages.sites())
            sites += (sites.empty() ? "" : ", ") + site.key + " (" + std::to_string(site.pages) + " pages)";
        std::printf("page index: %s; scope %s; crawl %s; %s of %s files\n", sites.c_str(), pages.scope().c_str(),
            pages.meta("crawl").value_or("").c_str(), pages.meta("files").value_or("0").c_str(),
            pages.meta("listed").value_or("0").c_str());
        if (graph)
            std::printf("ranks: the linking page's node in the %s graph %s\n",
                graph->level() == GraphLevel::Host ? "host" : "domain", qPrintable(graphFolder));
        else
            std::printf("ranks: none (give --graph GRAPH-INDEX for the ranks of the linking pages' hosts)\n");
        std::printf("archived pages: fetched from %s\n", qPrintable(archive.host));
    });
}

// A graph index, and the older release /api/changes compares it with.
int serveGraph(const QString &folder, const QString &previousFolder, const QString &listen, int port, int threads,
    const ServeLimits &limits, Scope scope)
{
    LiveIndex live;
    live.setLog([](const QString &line) { std::fprintf(stderr, "quorvane-engine serve: %s\n", qPrintable(line)); });
    QString error;
    if (!live.open(folder, &error)) {
        std::fprintf(
            stderr, "quorvane-engine serve: cannot open the index %s: %s\n", qPrintable(folder), qPrintable(error));
        return 1;
    }
    // The older release is followed like the current one: a release rebuilt into its folder is moved to.
    LiveIndex previous;
    previous.setLog(
        [](const QString &line) { std::fprintf(stderr, "quorvane-engine serve: previous: %s\n", qPrintable(line)); });
    if (!previousFolder.isEmpty()) {
        if (!previous.open(previousFolder, &error)) {
            std::fprintf(stderr, "quorvane-engine serve: cannot open the previous index %s: %s\n",
                qPrintable(previousFolder), qPrintable(error));
            return 1;
        }
        const QString refusal = comparisonRefusal(indexInfo(*previous.current()), indexInfo(*live.current()));
        if (!refusal.isEmpty()) {
            std::fprintf(stderr, "quorvane-engine serve: cannot compare %s with %s: %s\n", qPrintable(previousFolder),
                qPrintable(folder), qPrintable(refusal));
            return 1;
        }
    }
    const sigset_t stopSignals = blockStopSignals();

    // Only counts are kept of the first index: holding it would keep it after a new one is swapped in.
    const auto [host, nodes, links, www, wwwReason] = [&live] {
        const auto index = live.current();
        return std::tuple(index->level() == GraphLevel::Host, index->nodeCount(), index->edgeCount(), index->www(),
            index->meta("wwwreason").value_or("as the index was built"));
    }();
    const NameMatcher names;
    ServeSources sources;
    sources.scope = scope;
    if (!previousFolder.isEmpty())
        sources.previousIndex = &previous;
    const ServeHandler handler(live, names, std::move(sources));
    return runServer(handler, listen, port, threads, limits, stopSignals,
        [host = host, nodes = nodes, links = links, www = www, wwwReason = wwwReason, scope] {
            std::printf("%s graph: %llu nodes, %llu links\n", host ? "host" : "domain",
                static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(links));
            // The reason the build gave, so that serve and index say the same.
            std::printf(www == WwwNames::Kept
                    ? "www.: kept in host names (%s); www.example.com and example.com are two hosts\n"
                    : "www.: dropped from host names of three or more labels (%s)\n",
                wwwReason.c_str());
            std::printf("scope: %s\n", scopeText(scope, host ? GraphLevel::Host : GraphLevel::Domain).c_str());
        });
}

} // namespace

const CommandSpec &serveSpec()
{
    static const CommandSpec spec = [] {
        const ServeLimits defaults;
        const auto number = [](const char *name, const char *value, const QString &help, qint64 low, qint64 high,
                                const char *unit = "") {
            return OptionSpec { .name = QLatin1String(name),
                .valueName = QLatin1String(value),
                .help = help,
                .kind = OptionKind::Number,
                .low = low,
                .high = high,
                .unit = QLatin1String(unit) };
        };
        const auto folder = [](const char *name, const char *value, const QString &help, const char *takes) {
            return OptionSpec { .name = QLatin1String(name),
                .valueName = QLatin1String(value),
                .help = help,
                .takes = QLatin1String(takes) };
        };
        return CommandSpec {
            .program = QStringLiteral("quorvane-engine"),
            .name = QStringLiteral("serve"),
            .positional = { QStringLiteral("INDEX-FOLDER") },
            .minPositional = 1,
            .maxPositional = 1,
            .countError = QStringLiteral("name the index folder"),
            .summary = QStringLiteral("Answers Quorvane's searches and rank requests from an index over HTTP."),
            .options = {
                number("--port", "P", QStringLiteral("port to listen on (default %1; 0 picks a free one)").arg(DefaultPort),
                    0, 65535),
                folder("--listen", "ADDR",
                    QStringLiteral("address to listen on (default 127.0.0.1; 0.0.0.0 for every interface)"),
                    "an address"),
                number("--threads", "N",
                    QStringLiteral("threads answering requests (default %1, one a core)").arg(ServeServer::defaultThreads()),
                    1, 1024),
                number("--max-connections", "N",
                    QStringLiteral("connections open at once (default %1, fewer if the system allows fewer)")
                        .arg(defaults.connections),
                    1, 1000000),
                number("--per-client", "N",
                    QStringLiteral("connections open at once from one address (default %1)").arg(defaults.perClient), 1,
                    1000000),
                number("--request-timeout", "S",
                    QStringLiteral("seconds a client has to send a request, and to stay silent (default %1)")
                        .arg(defaults.requestSeconds),
                    1, 3600, "seconds"),
                folder("--previous", "INDEX-FOLDER", QStringLiteral("an index of an older release, for /api/changes"),
                    "an index folder"),
                number("--api-threads", "N",
                    QStringLiteral("threads for /api/gap and /api/changes, below the others' priority (default %1,\n"
                                   "a quarter of the cores)")
                        .arg(ServeServer::defaultHeavyThreads()),
                    1, 256),
                number("--api-queue", "N",
                    QStringLiteral("of those questions, how many more may wait for a thread (default %1)")
                        .arg(defaults.heavyQueue),
                    0, 100000),
                number("--api-memory", "MB",
                    QStringLiteral("what those questions may hold at once; past it, or past the queue, 503\n(default %1)")
                        .arg(defaults.heavyMemory >> 20),
                    1, 1 << 20, "MB"),
                { .name = QStringLiteral("--scope"), .valueName = QStringLiteral("S"),
                    .help = QStringLiteral("what an address means in link: searches, rank requests and /api/ without\n"
                                           "scope=: node, site (the host with and without www., the default) or domain"),
                    .takes = QStringLiteral("node, site or domain"),
                    .check = [](const QString &value, QString *) {
                        Scope scope {};
                        return scopeOf(value.toStdString(), &scope);
                    } },
                folder("--graph", "GRAPH-INDEX",
                    QStringLiteral("for a page index: a graph index whose ranks its linking pages' hosts get"),
                    "a graph index folder"),
                { .name = QStringLiteral("--archive-host"), .valueName = QStringLiteral("URL"),
                    .help = QStringLiteral("for a page index: where /archive fetches its pages' WARC records\n(default %1)")
                                .arg(QLatin1String(kDefaultArchiveHost)),
                    .takes = QStringLiteral("an http(s) address"),
                    .check = [](const QString &value, QString *why) { return validArchiveHost(value, why); } },
            },
        };
    }();
    return spec;
}

int serveCommand(const CommandArgs &args)
{
    const QString folder = args.positional().first();
    const QString previousFolder = args.value(QStringLiteral("--previous"));
    const QString graphFolder = args.value(QStringLiteral("--graph"));
    ArchiveSettings archive;
    archive.host = args.value(QStringLiteral("--archive-host"), archive.host);
    const QString listen = args.value(QStringLiteral("--listen"), QStringLiteral("127.0.0.1"));
    const int port = int(args.number(QStringLiteral("--port"), DefaultPort));
    const int threads = int(args.number(QStringLiteral("--threads"), ServeServer::defaultThreads()));
    ServeLimits limits;
    limits.connections = unsigned(args.number(QStringLiteral("--max-connections"), limits.connections));
    limits.perClient = unsigned(args.number(QStringLiteral("--per-client"), limits.perClient));
    limits.requestSeconds = limits.idleSeconds
        = unsigned(args.number(QStringLiteral("--request-timeout"), limits.requestSeconds));
    limits.heavyThreads = unsigned(args.number(QStringLiteral("--api-threads"), limits.heavyThreads));
    limits.heavyQueue = unsigned(args.number(QStringLiteral("--api-queue"), limits.heavyQueue));
    if (args.has(QStringLiteral("--api-memory")))
        limits.heavyMemory = std::size_t(args.number(QStringLiteral("--api-memory"), 0)) << 20;
    Scope scope = kDefaultScope;
    if (args.has(QStringLiteral("--scope")))
        scopeOf(args.value(QStringLiteral("--scope")).toStdString(), &scope);

    if (PageIndex::isPageIndex(folder)) {
        if (!previousFolder.isEmpty())
            return usageError(
                serveSpec(), QStringLiteral("--previous compares graph indexes; %1 is a page index").arg(folder));
        return servePages(folder, graphFolder, listen, port, threads, limits, archive);
    }
    if (!graphFolder.isEmpty())
        return usageError(
            serveSpec(), QStringLiteral("--graph gives a page index its ranks; %1 is no page index").arg(folder));
    if (archive.host != QLatin1String(kDefaultArchiveHost))
        return usageError(serveSpec(),
            QStringLiteral("--archive-host is for a page index's linking pages; %1 is no page index").arg(folder));
    return serveGraph(folder, previousFolder, listen, port, threads, limits, scope);
}
