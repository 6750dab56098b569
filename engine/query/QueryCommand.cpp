#include "query/QueryCommand.h"

#include "error/EngineError.h"
#include "query/PageIndexGap.h"
#include "query/QueryOutput.h"
#include "store/PageIndex.h"
#include "store/Segment.h"

#include <QDir>
#include <QFileInfo>
#include <cstdio>

namespace {

bool openIndex(const char *command, const QString &folder, LinkIndex *index)
{
    QString error;
    if (index->open(folder, &error))
        return true;
    std::fprintf(stderr, "quorvane-engine %s: cannot open the index %s\n", command, qPrintable(error));
    return false;
}

// A damaged read ends the question: a result missing what could not be read is not shown as whole.
bool damaged(const char *command, const char *folder, const CheckedIndex &index)
{
    const ReadError damage = index.failure();
    if (!damage.failed())
        return false;
    EngineError error = EngineError::make(damage.kind,
        QStringLiteral("the index %1 is damaged: %2").arg(QString::fromLocal8Bit(folder), errorText(damage)),
        QStringLiteral("build the index again"));
    reportError(stderr, std::string("quorvane-engine ") + command, error);
    return true;
}

void write(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

const QString kProgram = QStringLiteral("quorvane-engine");

// The options both commands share; `limitHelp` says which rows --limit counts.
std::vector<OptionSpec> commonOptions(const QString &limitHelp)
{
    return {
        { .name = QStringLiteral("--limit"),
            .valueName = QStringLiteral("N"),
            .help = limitHelp,
            .kind = OptionKind::Number,
            .low = 1,
            .takes = QStringLiteral("a number of rows from 1") },
        { .name = QStringLiteral("--format"),
            .valueName = QStringLiteral("F"),
            .help = QStringLiteral("table (default), csv or json"),
            .takes = QStringLiteral("table, csv or json"),
            .check =
                [](const QString &value, QString *) {
                    OutputFormat format {};
                    return outputFormatOf(value.toStdString(), &format);
                } },
        { .name = QStringLiteral("--scope"),
            .valueName = QStringLiteral("S"),
            .help = QStringLiteral("what an address means: node (the one node named), site (the host with and without\n"
                                   "www., the default) or domain (every host of the registrable domain)"),
            .takes = QStringLiteral("node, site or domain"),
            .check =
                [](const QString &value, QString *) {
                    Scope scope {};
                    return scopeOf(value.toStdString(), &scope);
                } },
    };
}

struct CommonOptions
{
    OutputFormat format = OutputFormat::Table;
    quint64 limit = 0;
    Scope scope = kDefaultScope;
};

CommonOptions commonOf(const CommandArgs &args)
{
    CommonOptions o;
    o.limit = quint64(args.number(QStringLiteral("--limit"), 0));
    if (args.has(QStringLiteral("--format")))
        outputFormatOf(args.value(QStringLiteral("--format")).toStdString(), &o.format);
    if (args.has(QStringLiteral("--scope")))
        scopeOf(args.value(QStringLiteral("--scope")).toStdString(), &o.scope);
    return o;
}

} // namespace

const CommandSpec &gapSpec()
{
    static const CommandSpec spec = [] {
        CommandSpec gap {
            .program = kProgram,
            .name = QStringLiteral("gap"),
            .positional = { QStringLiteral("INDEX-FOLDER") },
            .minPositional = 1,
            .maxPositional = 1,
            .countError = QStringLiteral("name the index folder"),
            .summary = QStringLiteral("The sites that link to at least K of one to %1 competitors, and whether they "
                                      "link to you.")
                           .arg(kMaxCompetitors),
            .options = {
                { .name = QStringLiteral("--you"), .valueName = QStringLiteral("ADDRESS"),
                    .help = QStringLiteral("your site"), .takes = QStringLiteral("an address"), .once = true,
                    .missing = QStringLiteral("name your site with --you") },
                { .name = QStringLiteral("--them"), .valueName = QStringLiteral("ADDRESS"),
                    .help = QStringLiteral("a competitor; one to %1 of them").arg(kMaxCompetitors),
                    .kind = OptionKind::Repeated, .takes = QStringLiteral("an address"),
                    .missing = QStringLiteral("name 1 to %1 competitors with --them").arg(kMaxCompetitors) },
                { .name = QStringLiteral("--min"), .valueName = QStringLiteral("K"),
                    .help = QStringLiteral("competitors a site must link to (default 1)"), .kind = OptionKind::Number,
                    .low = 1, .high = kMaxCompetitors },
            },
            .notes = QStringLiteral("Over a page index: the hosts of its linking pages, each with its pages and "
                                    "anchors to each competitor."),
        };
        for (OptionSpec &option :
            commonOptions(QStringLiteral("rows shown, most competitors and best rank first (default all)")))
            gap.options.push_back(std::move(option));
        gap.options.push_back({ .name = QStringLiteral("--graph"),
            .valueName = QStringLiteral("GRAPH-INDEX"),
            .help = QStringLiteral("for a page index: a graph index whose ranks those hosts get"),
            .takes = QStringLiteral("a graph index folder") });
        gap.options.push_back({ .name = QStringLiteral("--pages"),
            .valueName = QStringLiteral("N"),
            .help = QStringLiteral("for a page index: pages shown a competitor (default %1)").arg(kPagesPerCompetitor),
            .kind = OptionKind::Number,
            .low = 0,
            .high = 1000 });
        return gap;
    }();
    return spec;
}

int gapCommand(const CommandArgs &args)
{
    const QString folder = args.positional().first();
    const QString you = args.value(QStringLiteral("--you"));
    const QString graphFolder = args.value(QStringLiteral("--graph"));
    const QStringList them = args.values(QStringLiteral("--them"));
    const int minimum = int(args.number(QStringLiteral("--min"), 1));
    const int pages = int(args.number(QStringLiteral("--pages"), qint64(kPagesPerCompetitor)));
    const CommonOptions common = commonOf(args);
    if (them.size() > kMaxCompetitors)
        return usageError(gapSpec(), QStringLiteral("name 1 to %1 competitors with --them").arg(kMaxCompetitors));
    if (minimum > them.size())
        return usageError(gapSpec(),
            QStringLiteral("--min %1 is more than the competitors named (%2)")
                .arg(QString::number(minimum), QString::number(them.size())));

    if (PageIndex::isPageIndex(folder))
        return pageGapCommand(folder, graphFolder, you, them, minimum, common.limit, std::size_t(pages), common.format,
            args.has(QStringLiteral("--scope")) ? std::optional<Scope>(common.scope) : std::nullopt);
    if (!graphFolder.isEmpty())
        return usageError(
            gapSpec(), QStringLiteral("--graph gives a page index its ranks; %1 is no page index").arg(folder));
    LinkIndex index;
    if (!openIndex("gap", folder, &index))
        return 1;
    const NameMatcher names;
    const CheckedIndex checked(index);
    const GapAnswer answer = gapOf(checked, names, you, them, minimum, common.limit, common.scope);
    if (damaged("gap", qPrintable(folder), checked))
        return 1;
    for (const std::string &problem : gapProblems(answer, index.level()))
        std::fprintf(stderr, "quorvane-engine gap: %s\n", shownText(problem).c_str());
    const IndexInfo info = indexInfo(index);
    switch (common.format) {
    case OutputFormat::Table:
        write(gapTable(answer, index.level()));
        break;
    case OutputFormat::Csv:
        write(gapCsv(answer, index.level()));
        break;
    case OutputFormat::Json:
        write(gapJson(answer, info));
        break;
    }
    if (!answer.anyCompetitorMatched()) {
        std::fputs("quorvane-engine gap: no competitor matches a node, so there is no gap to show\n", stderr);
        return 1;
    }
    return 0;
}

const CommandSpec &changesSpec()
{
    static const CommandSpec spec = [] {
        CommandSpec changes {
            .program = kProgram,
            .name = QStringLiteral("changes"),
            .positional = { QStringLiteral("OLD-INDEX"), QStringLiteral("NEW-INDEX") },
            .minPositional = 2,
            .maxPositional = 2,
            .countError = QStringLiteral("name the older and the newer index folder"),
            .summary = QStringLiteral("The sites that link to ADDRESS in the newer release and not in the older, and "
                                      "the reverse."),
            .options = {
                { .name = QStringLiteral("--site"), .valueName = QStringLiteral("ADDRESS"),
                    .help = QStringLiteral("the site"), .takes = QStringLiteral("one address"), .once = true,
                    .missing = QStringLiteral("name the site with --site") },
            },
            .notes = QStringLiteral("OLD-INDEX given newer than NEW-INDEX (by the releases' names) is swapped, and the "
                                    "answer says so."),
        };
        for (OptionSpec &option : commonOptions(QStringLiteral("rows shown of each of the two lists (default all)")))
            changes.options.push_back(std::move(option));
        return changes;
    }();
    return spec;
}

int changesCommand(const CommandArgs &args)
{
    QStringList folders = args.positional();
    const QString site = args.value(QStringLiteral("--site"));
    const CommonOptions common = commonOf(args);

    LinkIndex first, second;
    if (!openIndex("changes", folders[0], &first) || !openIndex("changes", folders[1], &second))
        return 1;
    IndexInfo before = indexInfo(first), after = indexInfo(second);
    const QString refusal = comparisonRefusal(before, after);
    if (!refusal.isEmpty()) {
        std::fprintf(stderr, "quorvane-engine changes: cannot compare %s with %s: %s\n", qPrintable(folders[0]),
            qPrintable(folders[1]), qPrintable(refusal));
        return 1;
    }
    const bool swapped = newerRelease(before, after);
    if (swapped) {
        std::swap(before, after);
        folders.swapItemsAt(0, 1);
    }
    const LinkIndex &older = swapped ? second : first;
    const LinkIndex &newer = swapped ? first : second;
    const NameMatcher names;
    const CheckedIndex checkedOlder(older), checkedNewer(newer);
    ChangesAnswer answer = changesOf(checkedOlder, checkedNewer, names, site, common.limit, 8, common.scope);
    answer.notes = comparisonNotes(before, after, swapped);
    if (damaged("changes", qPrintable(folders[0]), checkedOlder)
        || damaged("changes", qPrintable(folders[1]), checkedNewer))
        return 1;
    for (const std::string &problem : changesProblems(answer, after.level))
        std::fprintf(stderr, "quorvane-engine changes: %s\n", shownText(problem).c_str());
    switch (common.format) {
    case OutputFormat::Table:
        write(changesTable(answer, after.level));
        break;
    case OutputFormat::Csv:
        write(changesCsv(answer, after.level));
        break;
    case OutputFormat::Json:
        write(changesJson(answer, before, after));
        break;
    }
    if (!answer.before.id && !answer.after.id) {
        std::fputs("quorvane-engine changes: the site is in neither release\n", stderr);
        return 1;
    }
    return 0;
}

namespace {

// A page index says what it was built from: the crawl, the files read of how many, the sample, the sites.
int pageIndexInfo(const QString &folder)
{
    PageIndex index;
    QString error;
    if (!index.open(folder, &error)) {
        std::fprintf(
            stderr, "quorvane-engine info: cannot open the page index %s: %s\n", qPrintable(folder), qPrintable(error));
        return 1;
    }
    const auto meta = [&index](const char *key) { return index.meta(key).value_or(""); };
    std::printf("page index: %s\nformat: %s\ncrawl: %s\nfiles: %s of %s (sample %s%%)\nscope: %s\n", qPrintable(folder),
        meta("format").c_str(), meta("crawl").c_str(), meta("files").c_str(), meta("listed").c_str(),
        meta("sample").c_str(), index.scope().c_str());
    for (const PageSite &site : index.sites())
        std::printf("site: %s, %llu linking pages, %llu links\n", site.key.c_str(),
            static_cast<unsigned long long>(site.pages), static_cast<unsigned long long>(site.links));
    std::printf("read: %s records, %s pages; skipped %s\n", meta("records").c_str(), meta("pages").c_str(),
        meta("skipped").c_str());
    // The store's files: its table of contents and its segments.
    long long bytes = 0;
    const QDir dir(folder);
    for (const QFileInfo &file : dir.entryInfoList(
             { QLatin1String(SegmentFormat::kTocName), QStringLiteral("*.seg") }, QDir::Files | QDir::NoSymLinks))
        bytes += file.size();
    std::printf("size: %lld bytes\n", bytes);
    return 0;
}

} // namespace

const CommandSpec &infoSpec()
{
    static const CommandSpec spec {
        .program = kProgram,
        .name = QStringLiteral("info"),
        .positional = { QStringLiteral("INDEX-FOLDER") },
        .minPositional = 1,
        .maxPositional = 1,
        .countError = QStringLiteral("name the index folder"),
        .summary = QStringLiteral("What the index holds and how it was built: its release, level, nodes, links, how "
                                  "the release names\nwww hosts and why, its format, size and build time. Reads the "
                                  "index without changing it."),
    };
    return spec;
}

int infoCommand(const CommandArgs &parsed)
{
    const QStringList &args = parsed.positional();
    // The reader opens the store read-only: looking changes nothing in the folder.
    if (PageIndex::isPageIndex(args[0]))
        return pageIndexInfo(args[0]);
    LinkIndex index;
    QString error;
    if (!index.open(args[0], &error)) {
        std::fprintf(stderr, "quorvane-engine info: cannot open the index %s\n", qPrintable(error));
        return 1;
    }
    IndexInfo info = indexInfo(index);
    // The store's files: its table of contents and segments.
    info.bytes = 0;
    for (const QFileInfo &file :
        QDir(args[0]).entryInfoList({ QLatin1String(SegmentFormat::kTocName), QStringLiteral("*.seg") }, QDir::Files))
        info.bytes += file.size();
    const QByteArray text = indexInfoText(info).toUtf8();
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
    return 0;
}
