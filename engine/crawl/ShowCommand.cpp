/*
 * Runs the command that prints one archived page record. The page's address is looked up in the
 * index, which yields a file, an offset and a length; those bytes are fetched and checked, then
 * printed. The source line and errors go to stderr and the record to stdout, so the output can be
 * piped. A step that fails ends the command with an exit status, so later steps can rely on an
 * open index and a record of non-zero length.
 */
#include "crawl/ShowCommand.h"

#include "crawl/ArchiveFetch.h"
#include "store/PageIndex.h"

#include <cstdio>

namespace {

// Escapes with terminalSafe() before converting from UTF-8, for addresses and fetched data that
// end up in messages.
QString shown(std::string_view text)
{
    return QString::fromStdString(terminalSafe(text));
}

} // namespace

std::vector<std::string> crawlsOf(const PageIndex &index)
{
    std::vector<std::string> crawls;
    const std::string line = index.meta("crawl").value_or("");
    // Empty entries are dropped: "a,,b" gives a and b, and an index without this entry gives an
    // empty list. After the last name, comma is the line's size, so start passes it and the loop
    // ends.
    for (std::size_t start = 0; start < line.size();) {
        const std::size_t comma = std::min(line.find(',', start), line.size());
        if (comma > start)
            crawls.push_back(line.substr(start, comma - start));
        start = comma + 1;
    }
    return crawls;
}

Result<RecordLocation> recordOfPage(const PageIndex &index, std::string_view url)
{
    ReadError damage;
    const auto places = index.findPage(url, &damage);
    for (const auto &[site, ordinal] : places) {
        PageEntry page;
        // A failed read leaves its reason in damage, which is examined after the loop, so a
        // damaged index is not reported as a page that was not found.
        if (!index.page(site, ordinal, &page, &damage))
            break;
        // The address is found by its hash: the page must be the one asked for.
        if (page.url != url)
            continue;
        // A zero length would also spoil the last byte, offset + length - 1, that showCommand()
        // prints.
        if (page.warcFile.empty() || page.warcLength == 0)
            return EngineError::make(ErrorKind::Format,
                QStringLiteral("the index does not say where the record of %1 lies").arg(shown(url)));
        return RecordLocation { page.warcFile, page.warcOffset, page.warcLength };
    }
    if (damage.failed())
        return EngineError::make(ErrorKind::Damaged, QStringLiteral("the index is damaged: %1").arg(errorText(damage)));
    return EngineError::make(
        ErrorKind::NotFound, QStringLiteral("%1 is not a linking page of this index").arg(shown(url)));
}

const CommandSpec &showSpec()
{
    // Built on the first call and kept, so the returned reference stays valid. showCommand()
    // indexes both positionals without a check and relies on the counts of 2 here.
    static const CommandSpec spec {
        .program = QStringLiteral("quorvane-engine"),
        .name = QStringLiteral("show"),
        .positional = { QStringLiteral("PAGE-INDEX"), QStringLiteral("URL") },
        .minPositional = 2,
        .maxPositional = 2,
        .countError = QStringLiteral("name the page index and the linking page's address"),
        .summary = QStringLiteral("Prints a linking page's WARC record as Common Crawl archived it: fetched by HTTP "
                                  "Range from where the\nindex says it lies, its digests checked, control characters "
                                  "shown escaped."),
        .options = {
            { .name = QStringLiteral("--archive-host"), .valueName = QStringLiteral("URL"),
                .help = QStringLiteral("where the WARC files are (default %1)").arg(QLatin1String(kDefaultArchiveHost)),
                .takes = QStringLiteral("an http(s) address"),
                .check = [](const QString &value, QString *why) { return validArchiveHost(value, why); } },
        },
    };
    return spec;
}

int showCommand(const CommandArgs &args)
{
    const QStringList &positional = args.positional();
    ArchiveSettings settings;
    settings.host = args.value(QStringLiteral("--archive-host"), settings.host);
    if (!PageIndex::isPageIndex(positional[0])) {
        std::fprintf(stderr, "quorvane-engine show: %s is not a page index (build one with quorvane-engine pages)\n",
            qPrintable(positional[0]));
        return 1;
    }
    PageIndex index;
    QString error;
    if (!index.open(positional[0], &error)) {
        std::fprintf(stderr, "quorvane-engine show: cannot open the page index %s: %s\n", qPrintable(positional[0]),
            qPrintable(error));
        return 1;
    }
    const std::string url = positional[1].toStdString();
    const Result<RecordLocation> where = recordOfPage(index, url);
    if (!where)
        return reportError(stderr, "quorvane-engine show", where.error());
    // The fetch below takes these by pointer, so they must live until it returns.
    const WarcKeys keys(settings, crawlsOf(index));
    const FetchedRecord fetched = fetchArchivedRecord(settings, *where, url, &keys);
    if (!fetched.ok()) {
        std::fprintf(stderr, "quorvane-engine show: %s\n", qPrintable(shown(errorMessage(fetched.error))));
        return exitStatus(fetched.error);
    }
    // The printed range includes its last byte: offset 1000 and length 500 print as 1000-1499.
    std::fprintf(stderr, "quorvane-engine show: %s, bytes %llu-%llu: %s; the response for this page, archived %s\n",
        qPrintable(shown(fetched.url.toStdString())), static_cast<unsigned long long>(where->offset),
        static_cast<unsigned long long>(where->offset + where->length - 1), qPrintable(checkSummary(fetched.record)),
        qPrintable(shown(fetched.record.date)));
    const std::string text = printableRecord(fetched.record);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Output is buffered, so a full disk or a closed pipe may show up only at the flush, which
    // then makes the exit status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
