// quorvane-engine: a local link engine over a web-graph release. `index` builds the index once; other
// subcommands use it.
#include "crawl/PagesCommand.h"
#include "crawl/ShowCommand.h"
#include "error/Findings.h"
#include "indexer/IndexBuilder.h"
#include "indexer/TerminalProgress.h"
#include "net/FetchCommand.h"
#include "query/QueryCommand.h"
#include "server/ServeCommand.h"
#include "store/LinkIndex.h"
#include "store/PageIndex.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <malloc.h>
#include <new>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The one thing a signal handler may touch; the build checks it and cleans up after itself.
std::atomic<bool> interrupted { false };

void onSignal(int)
{
    interrupted.store(true);
}

// Each subcommand parses its own arguments; main answers --help for all of them from this table, so a new
// subcommand is one entry here and its function.
struct Subcommand
{
    const char *name;
    const char *synopsis;
    const char *options;
    int (*run)(const QStringList &args);
};

int runIndex(const QStringList &args);
int runCheck(const QStringList &args);
int runPages(const QStringList &args);

const Subcommand kSubcommands[] = {
    { "index", "index RELEASE-FOLDER INDEX-FOLDER [--threads N] [--memory MB]",
        "  Builds an index of a web-graph release (host or domain level) into INDEX-FOLDER.\n"
        "  --threads N  threads to build with (default one a processor)\n"
        "  --memory MB  memory for sorting the links, at least 16 (default 1024)\n",
        runIndex },
    { "pages",
        "pages SOURCE INDEX-FOLDER --site SITE [--site SITE]... [--scope S] [--sample PERCENT] [--threads N] "
        "[--memory MB] [--base URL]",
        "  Builds a page index of the pages linking to up to 100 sites from Common Crawl WAT files.\n"
        "  SOURCE          a WAT file (.warc.wat.gz or uncompressed), a folder of them, or a wat.paths.gz listing\n"
        "  --site SITE     a site to keep the linking pages of; up to 100\n"
        "  --scope S       exact (the host), site (with and without www., the default) or domain (and subdomains)\n"
        "  --sample P      read a fixed, reproducible P% of the files\n"
        "  --threads N     files read at once (default one a processor)\n"
        "  --memory MB     memory for the build (default 1024)\n"
        "  --base URL      stream the listing's files from this data host (https://data.commoncrawl.org/) instead\n"
        "                  of reading them under the listing's folder; a cut stream goes on by Range\n"
        "  pages WAT-FILE|URL --run RUN-FILE --site SITE... [--listed N] [--sample P]  reads one WAT file into one\n"
        "                  run file (--listed, --sample: the listing's size and the share read, recorded as pages "
        "does; --key K: the file's key in its listing)\n"
        "  pages --merge INDEX-FOLDER RUN-FILE|FOLDER...  merges run files into a page index\n"
        "  pages SOURCE --list [--sample P] [--base URL] [--runs FOLDER --site SITE...]  lists the files a build\n"
        "                  reads (key, path or address, run file name, done when FOLDER holds its whole run)\n",
        runPages },
    { "serve",
        "serve INDEX-FOLDER [--port P] [--listen ADDR] [--threads N] [--previous INDEX-FOLDER] [--scope S] [--graph "
        "GRAPH-INDEX] [--archive-host URL]",
        "  Answers Quorvane's searches and rank requests from an index over HTTP.\n"
        "  --port P                 port to listen on (default 8766; 0 picks a free one)\n"
        "  --listen ADDR            address to listen on (default 127.0.0.1; 0.0.0.0 for every interface)\n"
        "  --threads N              threads answering requests (default one a core)\n"
        "  --max-connections N      connections open at once (default 16384, fewer if the system allows fewer)\n"
        "  --per-client N           connections open at once from one address (default 256)\n"
        "  --request-timeout S      seconds a client has to send a request, and to stay silent (default 10)\n"
        "  --previous INDEX-FOLDER  an index of an older release, for /api/changes\n"
        "  --api-threads N          threads for /api/gap and /api/changes, below the others' priority (default a\n"
        "                           quarter of the cores)\n"
        "  --api-queue N            of those questions, how many more may wait for a thread (default 32)\n"
        "  --api-memory MB          what those questions may hold at once; past it, or past the queue, 503\n"
        "                           (default 512)\n"
        "  --scope S                what an address means in link: searches, rank requests and /api/ without\n"
        "                           scope=: node, site (the host with and without www., the default) or domain\n"
        "  --archive-host URL       for a page index: where /archive fetches its pages' WARC records\n"
        "  --graph GRAPH-INDEX      for a page index: a graph index whose ranks its linking pages' hosts get\n",
        serveCommand },
    { "check", "check INDEX-FOLDER",
        "  Reads the whole index and names every damaged part: status 0 when sound, 1 when damaged.\n", runCheck },
    { "info", "info INDEX-FOLDER",
        "  What the index holds and how it was built: its release, level, nodes, links, how the release names\n"
        "  www hosts and why, its format, size and build time. Reads the index without changing it.\n",
        infoCommand },
    { "gap", "gap INDEX-FOLDER --you ADDRESS --them ADDRESS [--them ADDRESS]... [--min K] [--limit N] [--format F]",
        "  The sites that link to at least K of one to ten competitors, and whether they link to you.\n"
        "  --you ADDRESS   your site\n"
        "  --them ADDRESS  a competitor; one to ten of them\n"
        "  --min K         competitors a site must link to (default 1)\n"
        "  --limit N       rows shown, most competitors and best rank first (default all)\n"
        "  --format F      table (default), csv or json\n"
        "  --scope S       what an address means: node, site (with and without www., the default) or domain\n"
        "  Over a page index: the hosts of its linking pages, each with its pages and anchors to each competitor.\n"
        "  --graph GRAPH-INDEX  a graph index whose ranks those hosts get\n"
        "  --pages N            pages shown a competitor (default 10)\n",
        gapCommand },
    { "changes", "changes OLD-INDEX NEW-INDEX --site ADDRESS [--limit N] [--format F]",
        "  The sites that link to ADDRESS in the newer release and not in the older, and the reverse.\n"
        "  --site ADDRESS  the site\n"
        "  --limit N       rows shown of each of the two lists (default all)\n"
        "  --format F      table (default), csv or json\n"
        "  --scope S       what an address means: node, site (with and without www., the default) or domain\n",
        changesCommand },
    { "show", "show PAGE-INDEX URL [--archive-host URL]",
        "  Prints a linking page's WARC record as Common Crawl archived it: fetched by HTTP Range from where the\n"
        "  index says it lies, its digests checked, control characters shown escaped.\n"
        "  --archive-host URL  where the WARC files are (default https://data.commoncrawl.org)\n",
        showCommand },
    { "fetch", "fetch LISTING FOLDER [--base URL] [--sample PERCENT] [--connections N] [--tries N] [--retry-wait MS]",
        "  Downloads the files a *.paths.gz listing names (a crawl's WAT files, a web graph's host parts) into\n"
        "  FOLDER by their keys, or one file when LISTING is the address of a file that is no listing. A second\n"
        "  run skips the files there and resumes the partial ones.\n"
        "  --base URL         the data host the keys are paths on (default https://data.commoncrawl.org/)\n"
        "  --sample PERCENT   a fixed share of the listed files, the same one pages --sample reads\n"
        "  --connections N    files fetched at once (default 2)\n"
        "  --tries N          attempts in a row without progress before a file is given up (default 8)\n"
        "  --retry-wait MS    the first retry's longest wait, doubled each time (default 1000)\n",
        fetchCommand },
};

void printUsage(std::FILE *out)
{
    const char *lead = "usage: ";
    for (const Subcommand &command : kSubcommands) {
        std::fprintf(out, "%squorvane-engine %s\n", lead, command.synopsis);
        lead = "       ";
    }
    std::fputs("       quorvane-engine COMMAND --help\n", out);
}

// Status 2 for every usage error, the reason first.
int usageError(const QString &why)
{
    std::fprintf(stderr, "quorvane-engine: %s\n", qPrintable(why));
    printUsage(stderr);
    return 2;
}

// A usage error of one command: the reason, then that command's usage alone.
int commandUsageError(const char *name, const QString &why)
{
    std::fprintf(stderr, "quorvane-engine: %s\n", qPrintable(why));
    for (const Subcommand &command : kSubcommands) {
        if (std::strcmp(command.name, name) == 0)
            std::fprintf(stderr, "usage: quorvane-engine %s\n%s", command.synopsis, command.options);
    }
    return 2;
}

bool isHelp(const QString &arg)
{
    return arg == QLatin1String("--help") || arg == QLatin1String("-h");
}

void onTerminate()
{
    // A worker thread ran out of memory: say what to change; the next build reclaims the work folder.
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc &) {
            static const char message[]
                = "quorvane-engine: out of memory; build with a smaller --memory (or fewer --threads)\n";
            [[maybe_unused]] const auto written = ::write(STDERR_FILENO, message, sizeof message - 1);
            std::_Exit(1);
        } catch (...) { }
    }
    std::abort();
}

int runIndex(const QStringList &args)
{
    QStringList positional;
    IndexBuildOptions options;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == QLatin1String("--threads") || arg == QLatin1String("--memory")) {
            bool ok = false;
            const qint64 value = i + 1 < args.size() ? args[i + 1].toLongLong(&ok) : 0;
            if (!ok || value < (arg == QLatin1String("--threads") ? 1 : 16))
                return commandUsageError("index",
                    arg == QLatin1String("--threads")
                        ? QStringLiteral("--threads takes a number of threads")
                        : QStringLiteral("--memory takes a number of megabytes, at least 16"));
            if (arg == QLatin1String("--threads"))
                options.threads = int(value);
            else
                options.sortMemory = quint64(value) << 20;
            ++i;
        } else if (arg.startsWith(QLatin1Char('-'))) {
            return commandUsageError("index", QStringLiteral("index: unknown option \"%1\"").arg(arg));
        } else {
            positional << arg;
        }
    }
    if (positional.size() != 2)
        return commandUsageError("index", QStringLiteral("index takes a release folder and an index folder"));

    // The build's large buffers (sort slices, blocks of text) are freed and made again on many threads: by
    // default glibc raises its mmap threshold after each free and keeps them in per-thread arenas, memory the
    // process holds on to beyond its budget. A fixed threshold gives them back to the system when freed. No
    // thread of the build runs yet.
    mallopt(M_MMAP_THRESHOLD, 1 << 20); // NOLINT(concurrency-mt-unsafe)
    TerminalProgress progress(stderr);
    // A bar only on a terminal; in a log the summary at the end says enough.
    if (::isatty(STDERR_FILENO))
        options.progress = &progress;
    options.cancel = &interrupted;
    // The merge reads all sorted runs at once on every thread; a large graph has hundreds of them.
    rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // Ctrl+C, kill and a closed terminal all end the build the same way: at its next check, cleaned up.
    // Without SA_RESTART a read waiting on a slow disk returns too.
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        sigaction(signal, &action, nullptr);
    std::set_terminate(onTerminate);

    QElapsedTimer timer;
    timer.start();
    Result<IndexBuildStats> built = EngineError::make(ErrorKind::Internal, QStringLiteral("not built"));
    try {
        built = buildIndex(positional[0], positional[1], options);
    } catch (const std::bad_alloc &) {
        built = EngineError::make(ErrorKind::OutOfMemory, QStringLiteral("out of memory"),
            QStringLiteral("build with a smaller --memory (now %1 MB) or fewer --threads")
                .arg(options.sortMemory >> 20));
    }
    if (!built)
        return reportError(stderr, "quorvane-engine", built.error());
    const IndexBuildStats &stats = *built;
    std::printf("indexed %llu nodes and %llu links into %s in %.1f s (dropped %llu duplicate links and %llu "
                "self-links)\n",
        static_cast<unsigned long long>(stats.nodes), static_cast<unsigned long long>(stats.edges),
        qPrintable(positional[1]), double(timer.elapsed()) / 1000.0, static_cast<unsigned long long>(stats.duplicates),
        static_cast<unsigned long long>(stats.selfLinks));
    std::printf("host names %s a leading www. (%s)\n", stats.www == WwwNames::Kept ? "keep" : "drop",
        qPrintable(stats.wwwReason));
    for (const QString &warning : stats.warnings)
        std::fprintf(stderr, "quorvane-engine: warning: %s\n", qPrintable(warning));
    std::printf("To make it Quorvane's default: quorvane --set-default --index '%s'\n",
        qPrintable(QFileInfo(positional[1]).absoluteFilePath().replace(u'\'', QLatin1String("'\\''"))));
    return 0;
}

int runPages(const QStringList &args)
{
    // As for index: an interrupted build stops at its next check, and its whole runs stay for the next.
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        sigaction(signal, &action, nullptr);
    return pagesCommand(args, &interrupted);
}

int checkIndex(const QStringList &args);

// Reads the whole index: 0 when it is sound, 1 with a line for each damaged part, 2 on a usage error.
// LMDB trusts its own page headers and node tables, and a damaged one can crash the reader; the reading
// runs in a child process, so such damage is reported like any other instead of ending the command.
int runCheck(const QStringList &args)
{
    if (args.size() != 1 || args[0].startsWith(QLatin1Char('-')))
        return commandUsageError("check",
            args.size() == 1 ? QStringLiteral("check: unknown option \"%1\"").arg(args[0])
                             : QStringLiteral("check takes an index folder"));
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0)
        return checkIndex(args);
    if (child == 0) {
        const int status = checkIndex(args);
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    std::printf("damaged: the store's own page structure (reading it ended with signal %d)\n",
        WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    std::printf("%s: damaged; build the index again with quorvane-engine index\n", qPrintable(args[0]));
    return 1;
}

int checkIndex(const QStringList &args)
{
    LinkIndex index;
    PageIndex pages;
    const bool pageIndex = PageIndex::isPageIndex(args[0]);
    QString error;
    if (pageIndex ? !pages.open(args[0], &error) : !index.open(args[0], &error)) {
        std::fprintf(stderr, "quorvane-engine check: %s\n", qPrintable(error));
        return 1;
    }
    // One line a kind of damage; the store reports a finding as an EngineError or, as yet, as text alone.
    Findings findings;
    const auto report = [&](const auto &finding) { findings.add(finding); };
    const quint64 damaged = pageIndex ? pages.check(report) : index.check(report, std::numeric_limits<quint64>::max());
    findings.print(stdout);
    if (damaged > 0) {
        std::printf("%s: damaged; build the index again with quorvane-engine %s\n", qPrintable(args[0]),
            pageIndex ? "pages" : "index");
        return 1;
    }
    if (pageIndex) {
        quint64 linking = 0, links = 0;
        for (const PageSite &site : pages.sites()) {
            linking += site.pages;
            links += site.links;
        }
        std::printf("%s: sound (a page index: %llu linking pages, %llu links)\n", qPrintable(args[0]),
            static_cast<unsigned long long>(linking), static_cast<unsigned long long>(links));
        return 0;
    }
    std::printf("%s: sound (%llu nodes, %llu links)\n", qPrintable(args[0]),
        static_cast<unsigned long long>(index.nodeCount()), static_cast<unsigned long long>(index.edgeCount()));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvane-engine"));
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usageError(QStringLiteral("name a command"));
    const QString name = args.takeFirst();
    if (isHelp(name) || name == QLatin1String("help")) {
        printUsage(stdout);
        return 0;
    }
    for (const Subcommand &command : kSubcommands) {
        if (name != QLatin1String(command.name))
            continue;
        if (std::any_of(args.begin(), args.end(), isHelp)) {
            std::printf("usage: quorvane-engine %s\n%s", command.synopsis, command.options);
            return 0;
        }
        return command.run(args);
    }
    return usageError(QStringLiteral("unknown command \"%1\"").arg(name));
}
