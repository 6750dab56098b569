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

int usage(const QString &why)
{
    const ServeLimits defaults;
    if (!why.isEmpty())
        std::fprintf(stderr, "quorvane-engine serve: %s\n", qPrintable(why));
    std::fprintf(stderr,
        "usage: quorvane-engine serve INDEX-FOLDER [--port P] [--listen ADDR] [--threads N]\n"
        "                [--max-connections N] [--per-client N] [--request-timeout S] [--previous INDEX]\n"
        "                [--api-threads N] [--api-queue N] [--api-memory MB] [--scope node|site|domain]\n"
        "                [--graph GRAPH-INDEX] [--archive-host URL]\n"
        "  --port P               port to listen on (default %d; 0 picks a free one)\n"
        "  --listen ADDR          address to listen on (default 127.0.0.1; 0.0.0.0 for every interface)\n"
        "  --threads N            threads answering requests (default %d)\n"
        "  --max-connections N    connections open at once (default %u)\n"
        "  --per-client N         connections open at once from one address (default %u)\n"
        "  --request-timeout S    seconds a client has to send a request, and to stay silent (default %u)\n"
        "  --previous INDEX       an index of an older release, for /api/changes\n"
        "  --api-threads N        threads for /api/gap and /api/changes, below the others' priority (default %u)\n"
        "  --api-queue N          of those questions, how many more may wait for a thread (default %u)\n"
        "  --api-memory MB        what those questions may hold at once; past it, or past the queue, 503 (default "
        "%zu)\n"
        "  --scope S              what an address means in link: and info: queries and /api/ without scope=:\n"
        "                         node, site (default: the host with and without www.) or domain\n"
        "  --graph GRAPH-INDEX    for a page index: a graph index whose ranks the linking pages' hosts get\n"
        "  --archive-host URL     for a page index: where /archive fetches the linking pages' WARC records\n"
        "                         (default %s)\n",
        DefaultPort, ServeServer::defaultThreads(), defaults.connections, defaults.perClient, defaults.requestSeconds,
        ServeServer::defaultHeavyThreads(), defaults.heavyQueue, defaults.heavyMemory >> 20, kDefaultArchiveHost);
    return 2;
}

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
    QString error;
    if (!server.bind(listen.toStdString(), port, &error)) {
        std::fprintf(stderr, "quorvane-engine serve: %s\n", qPrintable(error));
        return 1;
    }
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
            QString ignored;
            return recordOfPage(live.current()->index(), page, &ignored);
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

bool numberIn(const QString &text, int low, int high, int *out)
{
    bool ok = false;
    *out = text.toInt(&ok);
    return ok && *out >= low && *out <= high;
}

} // namespace

int serveCommand(const QStringList &args)
{
    QString folder, previousFolder, graphFolder;
    ArchiveSettings archive;
    QString listen = QStringLiteral("127.0.0.1");
    int port = DefaultPort;
    int threads = ServeServer::defaultThreads();
    ServeLimits limits;
    Scope scope = kDefaultScope;
    int number = 0;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == u"--help" || a == u"-h") {
            usage({});
            return 0;
        }
        if (a == u"--port") {
            if (!hasValue || !numberIn(args[++i], 0, 65535, &port))
                return usage(QStringLiteral("--port takes 0 to 65535"));
        } else if (a == u"--listen") {
            if (!hasValue || args[i + 1].isEmpty())
                return usage(QStringLiteral("--listen takes an address"));
            listen = args[++i];
        } else if (a == u"--threads") {
            if (!hasValue || !numberIn(args[++i], 1, 1024, &threads))
                return usage(QStringLiteral("--threads takes 1 to 1024"));
        } else if (a == u"--previous") {
            if (!hasValue || args[i + 1].isEmpty())
                return usage(QStringLiteral("--previous takes an index folder"));
            previousFolder = args[++i];
        } else if (a == u"--archive-host") {
            QString why;
            if (!hasValue || !validArchiveHost(args[i + 1], &why))
                return usage(hasValue ? why : QStringLiteral("--archive-host takes an http(s) address"));
            archive.host = args[++i];
        } else if (a == u"--graph") {
            if (!hasValue || args[i + 1].isEmpty())
                return usage(QStringLiteral("--graph takes a graph index folder"));
            graphFolder = args[++i];
        } else if (a == u"--scope") {
            if (!hasValue || !scopeOf(args[++i].toStdString(), &scope))
                return usage(QStringLiteral("--scope takes node, site or domain"));
        } else if (a == u"--max-connections") {
            if (!hasValue || !numberIn(args[++i], 1, 1000000, &number))
                return usage(QStringLiteral("--max-connections takes 1 to 1000000"));
            limits.connections = unsigned(number);
        } else if (a == u"--per-client") {
            if (!hasValue || !numberIn(args[++i], 1, 1000000, &number))
                return usage(QStringLiteral("--per-client takes 1 to 1000000"));
            limits.perClient = unsigned(number);
        } else if (a == u"--request-timeout") {
            if (!hasValue || !numberIn(args[++i], 1, 3600, &number))
                return usage(QStringLiteral("--request-timeout takes 1 to 3600 seconds"));
            limits.requestSeconds = limits.idleSeconds = unsigned(number);
        } else if (a == u"--api-threads") {
            if (!hasValue || !numberIn(args[++i], 1, 256, &number))
                return usage(QStringLiteral("--api-threads takes 1 to 256"));
            limits.heavyThreads = unsigned(number);
        } else if (a == u"--api-queue") {
            if (!hasValue || !numberIn(args[++i], 0, 100000, &number))
                return usage(QStringLiteral("--api-queue takes 0 to 100000"));
            limits.heavyQueue = unsigned(number);
        } else if (a == u"--api-memory") {
            if (!hasValue || !numberIn(args[++i], 1, 1 << 20, &number))
                return usage(QStringLiteral("--api-memory takes 1 to 1048576 MB"));
            limits.heavyMemory = std::size_t(number) << 20;
        } else if (a.startsWith(u'-') || !folder.isEmpty()) {
            return usage(QStringLiteral("unexpected argument \"%1\"").arg(a));
        } else {
            folder = a;
        }
    }
    if (folder.isEmpty())
        return usage(QStringLiteral("name the index folder"));

    if (PageIndex::isPageIndex(folder)) {
        if (!previousFolder.isEmpty())
            return usage(QStringLiteral("--previous compares graph indexes; %1 is a page index").arg(folder));
        return servePages(folder, graphFolder, listen, port, threads, limits, archive);
    }
    if (!graphFolder.isEmpty())
        return usage(QStringLiteral("--graph gives a page index its ranks; %1 is no page index").arg(folder));
    if (archive.host != QLatin1String(kDefaultArchiveHost))
        return usage(
            QStringLiteral("--archive-host is for a page index's linking pages; %1 is no page index").arg(folder));
    return serveGraph(folder, previousFolder, listen, port, threads, limits, scope);
}
