#include "query/QueryCommand.h"

#include "error/EngineError.h"
#include "query/PageIndexGap.h"
#include "query/QueryOutput.h"
#include "store/PageIndex.h"

#include <QFileInfo>
#include <cstdio>

const char kGapUsage[]
    = "usage: quorvane-engine gap INDEX-FOLDER --you ADDRESS --them ADDRESS [--them ADDRESS]... [--min K]\n"
      "                           [--limit N] [--format table|csv|json] [--scope node|site|domain]\n"
      "                           [--graph GRAPH-INDEX] [--pages N]\n"
      "  --scope  node: the one node named; site (default): the host with and without www.;\n"
      "           domain: every host of the registrable domain\n"
      "  over a page index: the hosts of its linking pages, each with its pages to each competitor;\n"
      "  --graph   a graph index whose ranks those hosts get;  --pages  pages shown a competitor (default 10)\n";
const char kChangesUsage[]
    = "usage: quorvane-engine changes OLD-INDEX NEW-INDEX --site ADDRESS [--limit N] [--format table|csv|json]\n"
      "                               [--scope node|site|domain]\n"
      "  OLD-INDEX given newer than NEW-INDEX (by the releases' names) is swapped, and the answer says so\n";

namespace {

int usage(const char *command, const char *text, const QString &why)
{
    if (!why.isEmpty())
        std::fprintf(stderr, "quorvane-engine %s: %s\n", command, qPrintable(why));
    std::fputs(text, stderr);
    return 2;
}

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

// The options both commands share; false (with `why`) for one it does not know or a bad value.
struct CommonOptions
{
    OutputFormat format = OutputFormat::Table;
    quint64 limit = 0;
    Scope scope = kDefaultScope;
};

bool commonOption(const QStringList &args, qsizetype *i, CommonOptions *o, bool *handled, QString *why)
{
    const QString &a = args[*i];
    *handled = true;
    const bool hasValue = *i + 1 < args.size();
    if (a == u"--format") {
        if (!hasValue || !outputFormatOf(args[*i + 1].toStdString(), &o->format)) {
            *why = QStringLiteral("--format takes table, csv or json");
            return false;
        }
        ++*i;
    } else if (a == u"--scope") {
        if (!hasValue || !scopeOf(args[*i + 1].toStdString(), &o->scope)) {
            *why = QStringLiteral("--scope takes node, site or domain");
            return false;
        }
        ++*i;
    } else if (a == u"--limit") {
        bool ok = false;
        o->limit = hasValue ? args[*i + 1].toULongLong(&ok) : 0;
        if (!ok || o->limit == 0) {
            *why = QStringLiteral("--limit takes a number of rows from 1");
            return false;
        }
        ++*i;
    } else {
        *handled = false;
    }
    return true;
}

} // namespace

int gapCommand(const QStringList &args)
{
    QString folder, you, graphFolder;
    QStringList them;
    int minimum = 1;
    int pages = int(kPagesPerCompetitor);
    CommonOptions common;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        const bool hasValue = i + 1 < args.size();
        bool handled = false;
        QString why;
        if (!commonOption(args, &i, &common, &handled, &why))
            return usage("gap", kGapUsage, why);
        if (handled)
            continue;
        if (a == u"--help" || a == u"-h") {
            std::fputs(kGapUsage, stdout);
            return 0;
        }
        if (a == u"--you" || a == u"--them") {
            if (!hasValue || args[i + 1].trimmed().isEmpty())
                return usage("gap", kGapUsage, QStringLiteral("%1 takes an address").arg(a));
            if (a == u"--you") {
                if (!you.isEmpty())
                    return usage("gap", kGapUsage, QStringLiteral("--you is given once"));
                you = args[++i];
            } else {
                them << args[++i];
            }
        } else if (a == u"--min") {
            bool ok = false;
            minimum = hasValue ? args[++i].toInt(&ok) : 0;
            if (!ok || minimum < 1 || minimum > kMaxCompetitors)
                return usage("gap", kGapUsage, QStringLiteral("--min takes 1 to %1").arg(kMaxCompetitors));
        } else if (a == u"--graph") {
            if (!hasValue || args[i + 1].isEmpty())
                return usage("gap", kGapUsage, QStringLiteral("--graph takes a graph index folder"));
            graphFolder = args[++i];
        } else if (a == u"--pages") {
            bool ok = false;
            pages = hasValue ? args[++i].toInt(&ok) : -1;
            if (!ok || pages < 0 || pages > 1000)
                return usage("gap", kGapUsage, QStringLiteral("--pages takes 0 to 1000"));
        } else if (a.startsWith(u'-') || !folder.isEmpty()) {
            return usage("gap", kGapUsage, QStringLiteral("unexpected argument \"%1\"").arg(a));
        } else {
            folder = a;
        }
    }
    if (folder.isEmpty())
        return usage("gap", kGapUsage, QStringLiteral("name the index folder"));
    if (you.isEmpty())
        return usage("gap", kGapUsage, QStringLiteral("name your site with --you"));
    if (them.isEmpty() || them.size() > kMaxCompetitors)
        return usage("gap", kGapUsage, QStringLiteral("name 1 to %1 competitors with --them").arg(kMaxCompetitors));
    if (minimum > them.size())
        return usage("gap", kGapUsage,
            QStringLiteral("--min %1 is more than the competitors named (%2)")
                .arg(QString::number(minimum), QString::number(them.size())));

    if (PageIndex::isPageIndex(folder))
        return pageGapCommand(folder, graphFolder, you, them, minimum, common.limit, std::size_t(pages), common.format);
    if (!graphFolder.isEmpty())
        return usage(
            "gap", kGapUsage, QStringLiteral("--graph gives a page index its ranks; %1 is no page index").arg(folder));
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

int changesCommand(const QStringList &args)
{
    QStringList folders;
    QString site;
    CommonOptions common;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        bool handled = false;
        QString why;
        if (!commonOption(args, &i, &common, &handled, &why))
            return usage("changes", kChangesUsage, why);
        if (handled)
            continue;
        if (a == u"--help" || a == u"-h") {
            std::fputs(kChangesUsage, stdout);
            return 0;
        }
        if (a == u"--site") {
            if (i + 1 >= args.size() || args[i + 1].trimmed().isEmpty() || !site.isEmpty())
                return usage("changes", kChangesUsage, QStringLiteral("--site takes one address"));
            site = args[++i];
        } else if (a.startsWith(u'-') || folders.size() == 2) {
            return usage("changes", kChangesUsage, QStringLiteral("unexpected argument \"%1\"").arg(a));
        } else {
            folders << a;
        }
    }
    if (folders.size() != 2)
        return usage("changes", kChangesUsage, QStringLiteral("name the older and the newer index folder"));
    if (site.isEmpty())
        return usage("changes", kChangesUsage, QStringLiteral("name the site with --site"));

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
    const QFileInfo data(folder + QStringLiteral("/data.mdb"));
    std::printf("size: %lld bytes\n", static_cast<long long>(data.exists() ? data.size() : -1));
    return 0;
}

} // namespace

int infoCommand(const QStringList &args)
{
    const auto usage = [](const QString &why) {
        std::fprintf(stderr, "quorvane-engine info: %s\nusage: quorvane-engine info INDEX-FOLDER\n", qPrintable(why));
        return 2;
    };
    if (args.isEmpty())
        return usage(QStringLiteral("name the index folder"));
    for (const QString &arg : args) {
        if (arg.startsWith(u'-'))
            return usage(QStringLiteral("unknown option ") + arg);
    }
    if (args.size() > 1)
        return usage(QStringLiteral("unexpected argument ") + args[1]);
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
    const QFileInfo data(args[0] + QStringLiteral("/data.mdb"));
    info.bytes = data.exists() ? data.size() : -1;
    const QByteArray text = indexInfoText(info).toUtf8();
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
    return 0;
}
