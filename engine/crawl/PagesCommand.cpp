/*
 * Carries out the pages subcommand in one of four modes: merging run files, listing the files a
 * build would read, reading one WAT file into a run, or building a whole index. pagesSpec()
 * describes the options and checks their text, and pagesCommand() then turns the parsed arguments
 * into a PagesOptions and picks the mode. The reading, merging and building are done by functions
 * called from here, which hand back a PagesStats or RunInfo to print. Results go to stdout and
 * errors to stderr, so a driver can parse the output of the listing mode.
 */
#include "crawl/PagesCommand.h"

#include "crawl/HttpSource.h"
#include "crawl/PagesBuild.h"
#include "indexer/TerminalProgress.h"
#include "net/Curl.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <cstdio>
#include <unistd.h>

namespace {

int usage(const QString &why)
{
    return usageError(pagesSpec(), why);
}

// Words the skip counts for the summary. Two of cut-gzip and five of not-utf8 give "skipped 2 cut
// or damaged gzip members, 5 records that are not UTF-8". The total alone decides whether anything
// is reported, not the map of kinds.
QString skipLine(const PagesStats &stats)
{
    if (stats.skipped == 0)
        return QStringLiteral("nothing skipped");
    QStringList parts;
    for (const auto &[kind, count] : stats.skippedByKind) {
        static const std::map<std::string, const char *> words
            = { { "cut-gzip", "cut or damaged gzip members" }, { "not-gzip", "stretches that are no gzip member" },
                  { "too-large", "records over 16 MiB" }, { "bad-header", "records without a whole WARC header" },
                  { "bad-json", "records of JSON that does not parse" }, { "not-utf8", "records that are not UTF-8" },
                  { "bad-url", "pages whose address does not parse" } };
        const auto it = words.find(kind);
        // A kind without an entry in the table is printed under its raw name, so a new kind still
        // shows up before words are added for it. Both values go into one arg() call, so a percent
        // sign in a kind's name is not taken for a placeholder.
        parts << QStringLiteral("%1 %2").arg(QString::number(count),
            it == words.end() ? QString::fromStdString(kind) : QString(QLatin1String(it->second)));
    }
    return QStringLiteral("skipped %1").arg(parts.join(QStringLiteral(", ")));
}

void printSummary(const PagesStats &stats, const QString &index, double seconds)
{
    for (const QString &refused : stats.refused)
        std::printf("not read: %s\n", qPrintable(refused));
    for (const QString &note : stats.notes)
        std::printf("skipped: %s\n", qPrintable(note));
    std::string sites;
    for (const std::string &s : stats.sites)
        sites += (sites.empty() ? "" : ", ") + s;
    // The larger of the two counts is the "of" figure: three files with nothing listed print "3 of
    // 3", and 12 files read from a listing of 900 print "12 of 900". The temporary strings behind
    // qPrintable() live until the end of this statement, which is why they are built inside the
    // call.
    std::printf("kept %llu links from %llu linking pages to %s, of %llu pages in %llu of %llu files, into %s in %.1f s"
                "%s; %s%s\n",
        static_cast<unsigned long long>(stats.links), static_cast<unsigned long long>(stats.linkingPages),
        sites.c_str(), static_cast<unsigned long long>(stats.pages), static_cast<unsigned long long>(stats.files),
        static_cast<unsigned long long>(std::max(stats.listed, stats.files)), qPrintable(index), seconds,
        stats.resumed ? qPrintable(QStringLiteral(" (%1 files read before)").arg(stats.resumed)) : "",
        qPrintable(skipLine(stats)),
        stats.refused.isEmpty()
            ? ""
            : qPrintable(QStringLiteral(", %1 listing entries not read").arg(stats.refused.size())));
}

// The files a build of `source` reads, one line each, for a driver that hands them out: "listed N", then
// "file KEY SOURCE RUN-NAME done|todo" (done: a whole run of it for these sites is in `runsFolder`), and
// "refused WHY" for listing entries that are not read. Tab-separated.
int listFiles(const QString &source, const QString &runsFolder, const PagesOptions &options)
{
    QString error;
    SiteFilter filter;
    const NameMatcher names;
    // The sites matter only for judging runs, so they are parsed only when a runs folder is given.
    // Doing it first means a bad site fails before anything has been written to stdout.
    if (!runsFolder.isEmpty() && !filter.setSites(options.sites, options.scope, names, &error)) {
        std::fprintf(stderr, "quorvane-engine pages: %s\n", qPrintable(error));
        return 1;
    }
    WatSource found;
    if (!findWatFiles(source, options.samplePercent, &found, &error, options.base)) {
        std::fprintf(stderr, "quorvane-engine pages: %s\n", qPrintable(error));
        return 1;
    }
    std::printf(
        "listed\t%llu\n", static_cast<unsigned long long>(std::max<std::uint64_t>(found.listed, found.files.size())));
    for (const WatInput &file : found.files) {
        const QString run = runFileName(file.key);
        const bool done = !runsFolder.isEmpty() && runIsDone(QDir(runsFolder).filePath(run), file.key, filter);
        std::printf("file\t%s\t%s\t%s\t%s\n", qPrintable(file.key), qPrintable(file.path), qPrintable(run),
            done ? "done" : "todo");
    }
    for (const QString &refused : found.refused)
        std::printf("refused\t%s\n", qPrintable(refused));
    return 0;
}

} // namespace

// The spec is built on the first call and kept in a function-local static, so the returned
// reference stays valid for later callers.
const CommandSpec &pagesSpec()
{
    static const CommandSpec spec = [] {
        // Shorthand for options that take a value. Those passed with inSynopsis false belong to
        // the other modes, whose command lines are spelled out under forms below.
        const auto value
            = [](const char *name, const char *valueName, const char *help, const char *takes, bool inSynopsis = true) {
                  return OptionSpec { .name = QLatin1String(name),
                      .valueName = QLatin1String(valueName),
                      .help = QLatin1String(help),
                      .takes = QLatin1String(takes),
                      .inSynopsis = inSynopsis };
              };
        OptionSpec site = value("--site", "SITE", "a site to keep the linking pages of; up to 100", "an address");
        site.kind = OptionKind::Repeated;
        OptionSpec scope = value("--scope", "S",
            "exact (the host), site (with and without www., the default) or domain (and subdomains)",
            "exact, site or domain");
        // pagesCommand() dereferences the result of scopeFromName() without testing it, so this
        // check has to refuse each name that function does not know.
        scope.check = [](const QString &text, QString *) { return scopeFromName(text.toStdString()).has_value(); };
        OptionSpec sample = value("--sample", "PERCENT", "read a fixed, reproducible PERCENT% of the files",
            "a percentage above 0, at most 100");
        sample.check = [](const QString &text, QString *) {
            bool ok = false;
            const double percent = text.toDouble(&ok);
            // "0.5" and "100" pass, while "0", "101" and "5%" do not. Text that converts to NaN
            // fails too, since both comparisons are false for it.
            return ok && percent > 0 && percent <= 100;
        };
        OptionSpec base = value("--base", "URL",
            "stream the listing's files from this data host (https://data.commoncrawl.org/) instead\n"
            "of reading them under the listing's folder; a cut stream goes on by Range",
            "an http(s) address");
        base.check = [](const QString &text, QString *why) {
            if (isHttpUrl(text, why))
                return true;
            *why = QStringLiteral("--base: ") + *why;
            return false;
        };
        // The number of positional arguments depends on the mode, and a merge takes a list of any
        // length, so pagesCommand() counts them itself in each branch.
        return CommandSpec {
            .program = QStringLiteral("quorvane-engine"),
            .name = QStringLiteral("pages"),
            .positional = { QStringLiteral("SOURCE"), QStringLiteral("INDEX-FOLDER") },
            .maxPositional = -1,
            .summary = QStringLiteral("Builds a page index of the pages linking to up to 100 sites from Common Crawl "
                                      "WAT files.\nSOURCE: a WAT file (.warc.wat.gz or uncompressed), a folder of them, "
                                      "or a wat.paths.gz listing."),
            .options = {
                site,
                scope,
                sample,
                { .name = QStringLiteral("--threads"), .valueName = QStringLiteral("N"),
                    .help = QStringLiteral("files read at once (default one a processor)"), .kind = OptionKind::Number,
                    .low = 1, .takes = QStringLiteral("a number of threads") },
                { .name = QStringLiteral("--memory"), .valueName = QStringLiteral("MB"),
                    .help = QStringLiteral("memory for the build, at least 16 (default 1024)"), .kind = OptionKind::Number,
                    .low = 16, .takes = QStringLiteral("a number of megabytes, at least 16") },
                base,
                value("--run", "RUN-FILE", "read one WAT file into this run file", "the run file to write", false),
                { .name = QStringLiteral("--listed"), .valueName = QStringLiteral("N"),
                    .help = QStringLiteral("with --run: the number of files in the listing, recorded as pages does"),
                    .kind = OptionKind::Number, .takes = QStringLiteral("the number of files in the listing"),
                    .inSynopsis = false },
                value("--key", "KEY", "with --run: the file's key in its listing", "the file's key in its listing",
                    false),
                { .name = QStringLiteral("--merge"), .help = QStringLiteral("merge run files into a page index"),
                    .kind = OptionKind::Flag, .inSynopsis = false },
                { .name = QStringLiteral("--list"),
                    .help = QStringLiteral("list the files a build reads: key, path or address, run file name, and\n"
                                           "done when the --runs folder holds its whole run"),
                    .kind = OptionKind::Flag, .inSynopsis = false },
                value("--runs", "FOLDER", "with --list: the folder of the run files", "the folder of the run files",
                    false),
            },
            .forms = {
                QStringLiteral("WAT-FILE|URL --run RUN-FILE --site SITE [--site SITE]... [--scope S] [--listed N] "
                               "[--sample PERCENT] [--key KEY]"),
                QStringLiteral("--merge INDEX-FOLDER RUN-FILE|FOLDER..."),
                QStringLiteral("SOURCE --list [--sample PERCENT] [--base URL] [--runs FOLDER --site SITE...]"),
            },
        };
    }();
    return spec;
}

// The order of the branches matters: merge and list come before the test for --site, because a
// merge takes its sites from the runs and a plain listing needs none. Returns 0 on success, 1 on
// failure, 130 for a requested stop, and what usageError() gives for a wrong combination of
// arguments.
int pagesCommand(const CommandArgs &args, const std::atomic<bool> *cancel)
{
    const QStringList &positional = args.positional();
    PagesOptions options;
    options.cancel = cancel;
    options.sites = args.values(QStringLiteral("--site"));
    if (args.has(QStringLiteral("--scope")))
        options.scope = *scopeFromName(args.value(QStringLiteral("--scope")).toStdString());
    if (args.has(QStringLiteral("--sample")))
        options.samplePercent = args.value(QStringLiteral("--sample")).toDouble();
    options.threads = int(args.number(QStringLiteral("--threads"), options.threads));
    // Megabytes become bytes: 1024 shifted left by 20 is 1073741824. When the option is absent,
    // the default in PagesOptions stands.
    if (args.has(QStringLiteral("--memory")))
        options.memory = quint64(args.number(QStringLiteral("--memory"), 0)) << 20;
    const std::uint64_t listed = std::uint64_t(args.number(QStringLiteral("--listed"), 0));
    const QString runFile = args.value(QStringLiteral("--run"));
    const bool merge = args.has(QStringLiteral("--merge"));
    const bool list = args.has(QStringLiteral("--list"));
    const QString runsFolder = args.value(QStringLiteral("--runs"));
    const QString key = args.value(QStringLiteral("--key"));
    if (args.has(QStringLiteral("--base"))) {
        options.base = args.value(QStringLiteral("--base"));
        // Ends the address in exactly the form a relative path can be appended to: host/data
        // becomes host/data/, and one that already ends in a slash is left alone.
        if (!options.base.endsWith(u'/'))
            options.base += u'/';
        // Replaces the way input files are opened, so that the path of each input is used as an
        // address. Its error argument goes unused because it always hands back a source.
        options.open = [](const WatInput &input, QString *) -> std::unique_ptr<ByteSource> {
            return std::make_unique<HttpSource>(input.path);
        };
    }
    QElapsedTimer timer;
    timer.start();
    QString error;
    if (merge) {
        // The first argument is the index folder and the rest are runs, so at least two are
        // needed. --site is refused rather than ignored, as it could not change what the runs
        // already hold.
        if (positional.size() < 2 || !runFile.isEmpty() || !options.sites.isEmpty())
            return usage(QStringLiteral("--merge takes an index folder and run files (the sites come from the runs)"));
        PagesStats stats;
        if (!mergeRuns(positional.mid(1), positional[0], &stats, &error)) {
            std::fprintf(stderr, "quorvane-engine pages: %s\n", qPrintable(error));
            return 1;
        }
        printSummary(stats, positional[0], double(timer.elapsed()) / 1000.0);
        return 0;
    }
    if (list) {
        if (positional.size() != 1 || !runFile.isEmpty() || (!runsFolder.isEmpty() && options.sites.isEmpty()))
            return usage(QStringLiteral("--list takes one source (and with --runs, the sites the runs are for)"));
        return listFiles(positional[0], runsFolder, options);
    }
    if (options.sites.isEmpty())
        return usage(QStringLiteral("name at least one --site"));
    if (!runFile.isEmpty()) {
        // An address cannot be tested as a local file, so the isFile() check below applies only to
        // inputs that are not streamed.
        const bool streamed = positional.size() == 1
            && (positional[0].startsWith(QLatin1String("http://"))
                || positional[0].startsWith(QLatin1String("https://")));
        if (positional.size() != 1 || (!streamed && !QFileInfo(positional[0]).isFile()))
            return usage(QStringLiteral("--run reads one WAT file (a path, or an http(s) address to stream)"));
        // A streamed file is known by its path on the host, the key a listing gives it.
        WatInput input { positional[0], QFileInfo(positional[0]).fileName() };
        if (streamed) {
            // Finds the first slash after the host by starting the search behind the "//". For an
            // address with host/a/b.gz after the scheme, the key becomes a/b.gz; if no slash
            // follows the host, the whole address serves as the key.
            const qsizetype slash
                = positional[0].indexOf(QLatin1Char('/'), positional[0].indexOf(QLatin1String("//")) + 2);
            input = WatInput { positional[0], slash < 0 ? positional[0] : positional[0].mid(slash + 1) };
        }
        // A task of a cluster names the file as its listing does, so its run is the one a build would make.
        if (!key.isEmpty())
            input.key = key;
        // Has to follow the choice of key above, since the info is made from the input. writeRun()
        // gets the same object by pointer, and its counts are printed afterwards.
        RunInfo info = runInfoFor(input, listed, options.samplePercent);
        if (!writeRun(input, runFile, options, &info, &error)) {
            std::fprintf(stderr, "quorvane-engine pages: %s\n", qPrintable(error));
            return 1;
        }
        for (const std::string &note : info.skipNotes)
            std::printf("skipped: %s %s\n", qPrintable(input.key), note.c_str());
        std::printf("kept %llu links of %llu pages into %s; %llu records skipped\n",
            static_cast<unsigned long long>(info.links), static_cast<unsigned long long>(info.pages),
            qPrintable(runFile), static_cast<unsigned long long>(info.skipped));
        return 0;
    }
    if (positional.size() != 2)
        return usage(QStringLiteral("pages takes a source (WAT file, folder or listing) and an index folder"));
    // Only a listing holds names that can be joined to a base address, so a single WAT file or a
    // folder is refused here, judged by the ending of the name.
    if (!options.base.isEmpty() && !positional[0].endsWith(QLatin1String(".paths.gz"))
        && !positional[0].endsWith(QLatin1String(".paths")))
        return usage(QStringLiteral("--base streams the files of a listing (*.paths.gz)"));
    TerminalProgress progress(stderr);
    // Progress is attached only when stderr is a terminal, which keeps it out of redirected logs.
    // The object is on this stack frame, so the pointer in options must not outlive this call.
    if (::isatty(STDERR_FILENO))
        options.progress = &progress;
    std::printf("sites matched by %s: %s\n", scopeName(options.scope),
        options.scope == SiteScope::Site        ? "the host with and without www."
            : options.scope == SiteScope::Exact ? "the host alone"
                                                : "the registrable domain and its subdomains");
    // stdout is buffered in full when it is a pipe or a file; without the flush this line could
    // stay unseen until the long build ends.
    std::fflush(stdout);
    PagesStats stats;
    // A failure while the cancel flag is set is reported as a stop, without the error text, and
    // with its own exit status so that a script can tell it from a real error. cancel may be null,
    // which means the build cannot be stopped this way.
    if (!buildPages(positional[0], positional[1], options, &stats, &error)) {
        // A stop the user asked for is no fault of the file that was being read: its whole runs stay.
        if (cancel && cancel->load()) {
            std::printf("stopped; run the same command again to go on\n");
            return 130;
        }
        std::fprintf(stderr, "quorvane-engine pages: %s\n", qPrintable(error));
        return 1;
    }
    printSummary(stats, positional[1], double(timer.elapsed()) / 1000.0);
    return 0;
}
