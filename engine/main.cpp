// quorvane-engine: a local link engine over a web-graph release. `index` builds the index once; other
// subcommands use it.
#include "indexer/IndexBuilder.h"
#include "indexer/TerminalProgress.h"
#include "query/QueryCommand.h"
#include "server/ServeCommand.h"
#include "store/LinkIndex.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The one thing a signal handler may touch; the build checks it and cleans up after itself.
std::atomic<bool> interrupted { false };

void onSignal(int)
{
    interrupted.store(true);
}

const char kUsage[] = "usage: quorvane-engine index RELEASE-FOLDER INDEX-FOLDER [--threads N] [--memory MB]\n"
                      "       quorvane-engine serve INDEX-FOLDER [--port P] [--listen ADDR] [--threads N]"
                      " [--previous INDEX-FOLDER]\n"
                      "       quorvane-engine check INDEX-FOLDER\n"
                      "       quorvane-engine gap INDEX-FOLDER --you ADDRESS --them ADDRESS... [--min K] [--limit N]"
                      " [--format table|csv|json]\n"
                      "       quorvane-engine changes OLD-INDEX NEW-INDEX --site ADDRESS [--limit N]"
                      " [--format table|csv|json]\n";

int usage()
{
    std::fputs(kUsage, stderr);
    return 2;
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
            if (!ok || value < (arg == QLatin1String("--threads") ? 1 : 16)) {
                std::fprintf(stderr, "quorvane-engine: %s takes %s\n", qPrintable(arg),
                    arg == QLatin1String("--threads") ? "a number of threads" : "a number of megabytes, at least 16");
                return 2;
            }
            if (arg == QLatin1String("--threads"))
                options.threads = int(value);
            else
                options.sortMemory = quint64(value) << 20;
            ++i;
        } else if (arg.startsWith(QLatin1String("--"))) {
            return usage();
        } else {
            positional << arg;
        }
    }
    if (positional.size() != 2)
        return usage();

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
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    QElapsedTimer timer;
    timer.start();
    IndexBuildStats stats;
    QString error;
    if (!buildIndex(positional[0], positional[1], options, &stats, &error)) {
        std::fprintf(stderr, "quorvane-engine: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("indexed %llu nodes and %llu links into %s in %.1f s (dropped %llu duplicate links and %llu "
                "self-links)\n",
        static_cast<unsigned long long>(stats.nodes), static_cast<unsigned long long>(stats.edges),
        qPrintable(positional[1]), double(timer.elapsed()) / 1000.0, static_cast<unsigned long long>(stats.duplicates),
        static_cast<unsigned long long>(stats.selfLinks));
    return 0;
}

// Reads the whole index: 0 when it is sound, 1 with a line for each damaged part, 2 on a usage error.
int runCheck(const QStringList &args)
{
    if (args.size() == 1 && (args[0] == QLatin1String("--help") || args[0] == QLatin1String("-h"))) {
        std::fputs("usage: quorvane-engine check INDEX-FOLDER\n", stdout);
        return 0;
    }
    if (args.size() != 1 || args[0].startsWith(QLatin1Char('-')))
        return usage();
    LinkIndex index;
    QString error;
    if (!index.open(args[0], &error)) {
        std::fprintf(stderr, "quorvane-engine check: %s\n", qPrintable(error));
        return 1;
    }
    const quint64 damaged
        = index.check([](const std::string &what) { std::printf("damaged: %s\n", what.c_str()); }, 100);
    if (damaged > 100)
        std::printf("and %llu more\n", static_cast<unsigned long long>(damaged - 100));
    if (damaged > 0) {
        std::printf("%s: damaged; build the index again with quorvane-engine index\n", qPrintable(args[0]));
        return 1;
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
        return usage();
    const QString command = args.takeFirst();
    if (command == QLatin1String("index"))
        return runIndex(args);
    if (command == QLatin1String("serve"))
        return serveCommand(args);
    if (command == QLatin1String("check"))
        return runCheck(args);
    if (command == QLatin1String("gap"))
        return gapCommand(args);
    if (command == QLatin1String("changes"))
        return changesCommand(args);
    if (command == QLatin1String("--help") || command == QLatin1String("-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    return usage();
}
