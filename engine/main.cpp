// quorvane-engine: a local link engine over a web-graph release. `index` builds the index once; other
// subcommands use it.
#include "cli/CommandLine.h"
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

// A command is its declaration (arguments, options, help) and the function that runs it on what was parsed;
// a new command is one entry here.
struct Subcommand
{
    const CommandSpec &(*spec)();
    int (*run)(const CommandArgs &args);
};

const CommandSpec &indexSpec();
const CommandSpec &checkSpec();
int runIndex(const CommandArgs &args);
int runCheck(const CommandArgs &args);
int runPages(const CommandArgs &args);

const Subcommand kSubcommands[] = {
    { indexSpec, runIndex },
    { pagesSpec, runPages },
    { serveSpec, serveCommand },
    { checkSpec, runCheck },
    { infoSpec, infoCommand },
    { gapSpec, gapCommand },
    { changesSpec, changesCommand },
    { showSpec, showCommand },
    { fetchSpec, fetchCommand },
};

void printUsage(std::FILE *out)
{
    for (const Subcommand &command : kSubcommands) {
        QString lines = command.spec().usageLines();
        if (&command != &kSubcommands[0])
            lines.replace(0, 6, QStringLiteral("      "));
        std::fputs(lines.toUtf8().constData(), out);
    }
    std::fputs("       quorvane-engine COMMAND --help\n", out);
}

// A usage error before a command is named: the reason, then every command's usage.
int usageError(const QString &why)
{
    const int status = reportError(stderr, "quorvane-engine", EngineError::make(ErrorKind::Usage, why));
    printUsage(stderr);
    return status;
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

const CommandSpec &indexSpec()
{
    static const CommandSpec spec {
        .program = QStringLiteral("quorvane-engine"),
        .name = QStringLiteral("index"),
        .positional = { QStringLiteral("RELEASE-FOLDER"), QStringLiteral("INDEX-FOLDER") },
        .minPositional = 2,
        .maxPositional = 2,
        .countError = QStringLiteral("index takes a release folder and an index folder"),
        .summary = QStringLiteral("Builds an index of a web-graph release (host or domain level) into INDEX-FOLDER."),
        .options = {
            { .name = QStringLiteral("--threads"), .valueName = QStringLiteral("N"),
                .help = QStringLiteral("threads to build with (default one a processor)"), .kind = OptionKind::Number,
                .low = 1, .takes = QStringLiteral("a number of threads") },
            { .name = QStringLiteral("--memory"), .valueName = QStringLiteral("MB"),
                .help = QStringLiteral("memory for sorting the links, at least 16 (default 1024)"),
                .kind = OptionKind::Number, .low = 16, .takes = QStringLiteral("a number of megabytes, at least 16") },
        },
    };
    return spec;
}

int runIndex(const CommandArgs &args)
{
    const QStringList &positional = args.positional();
    IndexBuildOptions options;
    options.threads = int(args.number(QStringLiteral("--threads"), options.threads));
    if (args.has(QStringLiteral("--memory")))
        options.sortMemory = quint64(args.number(QStringLiteral("--memory"), 0)) << 20;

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

int runPages(const CommandArgs &args)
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

int checkIndex(const QString &folder);

const CommandSpec &checkSpec()
{
    static const CommandSpec spec {
        .program = QStringLiteral("quorvane-engine"),
        .name = QStringLiteral("check"),
        .positional = { QStringLiteral("INDEX-FOLDER") },
        .minPositional = 1,
        .maxPositional = 1,
        .countError = QStringLiteral("check takes an index folder"),
        .summary = QStringLiteral("Reads the whole index and names every damaged part: status 0 when sound, 1 when "
                                  "damaged."),
    };
    return spec;
}

// Reads the whole index: 0 when it is sound, 1 with a line for each damaged part, 2 on a usage error.
// The reading runs in a child process, so that even a fault the reader does not foresee is reported like any
// other damage instead of ending the command.
int runCheck(const CommandArgs &args)
{
    const QString folder = args.positional().first();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0)
        return checkIndex(folder);
    if (child == 0) {
        const int status = checkIndex(folder);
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
    std::printf("%s: damaged; build the index again with quorvane-engine index\n", qPrintable(folder));
    return 1;
}

int checkIndex(const QString &folder)
{
    LinkIndex index;
    PageIndex pages;
    const bool pageIndex = PageIndex::isPageIndex(folder);
    QString error;
    if (pageIndex ? !pages.open(folder, &error) : !index.open(folder, &error)) {
        std::fprintf(stderr, "quorvane-engine check: %s\n", qPrintable(error));
        return 1;
    }
    // One line a kind of damage; the store reports a finding as an EngineError or, as yet, as text alone.
    Findings findings;
    const auto report = [&](const auto &finding) { findings.add(finding); };
    const quint64 damaged = pageIndex ? pages.check(report) : index.check(report, std::numeric_limits<quint64>::max());
    findings.print(stdout);
    if (damaged > 0) {
        std::printf("%s: damaged; build the index again with quorvane-engine %s\n", qPrintable(folder),
            pageIndex ? "pages" : "index");
        return 1;
    }
    if (pageIndex) {
        quint64 linking = 0, links = 0;
        for (const PageSite &site : pages.sites()) {
            linking += site.pages;
            links += site.links;
        }
        std::printf("%s: sound (a page index: %llu linking pages, %llu links)\n", qPrintable(folder),
            static_cast<unsigned long long>(linking), static_cast<unsigned long long>(links));
        return 0;
    }
    std::printf("%s: sound (%llu nodes, %llu links)\n", qPrintable(folder),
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
    if (name == QLatin1String("--help") || name == QLatin1String("-h") || name == QLatin1String("help")) {
        printUsage(stdout);
        return 0;
    }
    for (const Subcommand &command : kSubcommands) {
        const CommandSpec &spec = command.spec();
        if (name != spec.name)
            continue;
        if (asksForHelp(args)) {
            std::fputs(spec.help().toUtf8().constData(), stdout);
            return 0;
        }
        Result<CommandArgs> parsed = parseArguments(spec, args);
        if (!parsed)
            return usageError(spec, parsed.error());
        return command.run(*parsed);
    }
    return usageError(QStringLiteral("unknown command \"%1\"").arg(name));
}
