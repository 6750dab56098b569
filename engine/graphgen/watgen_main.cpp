// quorvane-watgen: writes a synthetic crawl's WAT files for the tests, the demo and the benchmarks.
#include "graphgen/GeneratorMain.h"
#include "graphgen/WatGen.h"

#include <cstdio>
#include <limits>

namespace {

const CommandSpec &watgenSpec()
{
    constexpr qint64 kMaxInt = std::numeric_limits<int>::max();
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    static const CommandSpec spec {
        .program = QStringLiteral("quorvane-watgen"),
        .positional = { QStringLiteral("OUT-FOLDER") },
        .minPositional = 1,
        .maxPositional = 1,
        .countError = QStringLiteral("name the folder to write the crawl into"),
        .summary = QStringLiteral(
            "Writes N WAT files of P pages each (3 metadata records a page, one gzip member a record) under\n"
            "OUT-FOLDER/crawl-data/CRAWL/segments/.../wat/, listed in OUT-FOLDER/wat.paths.gz."),
        .options = {
            numberOption("--files", "N", "WAT files (default 1)", 0, kMaxInt),
            numberOption("--pages", "P", "pages a file (default 21000)", 0, kMaxInt),
            numberOption("--links", "L", "links a page, the mean (default 150)", 0, kMaxInt),
            { .name = QStringLiteral("--external"), .valueName = QStringLiteral("SHARE"),
                .help = QStringLiteral("the share of links to other hosts (default 0.25)"),
                .takes = QStringLiteral("a share from 0 to 1"),
                .check = [](const QString &value, QString *) {
                    bool ok = false;
                    const double share = value.toDouble(&ok);
                    return ok && share >= 0 && share <= 1;
                } },
            numberOption("--hosts", "H", "the hosts pages and links are drawn from (default 200000)", 0, kMax),
            numberOption("--files-per-segment", "F", "WAT files a segment (default 1000)", 1, kMaxInt),
            { .name = QStringLiteral("--crawl"), .valueName = QStringLiteral("CC-MAIN-YYYY-WW"),
                .help = QStringLiteral("the crawl's name (default CC-MAIN-2099-01)") },
            numberOption("--seed", "S", "the seed the crawl is drawn from (default 1)", 0, kMax),
            numberOption("--threads", "T", "threads to write with (default all cores)", 0, 1024),
            numberOption("--level", "1-12", "gzip level (default 6)", 0, 12),
            siteOption(QStringLiteral("HOST:PAGES"),
                QStringLiteral("links HOST (and its www. and blog. forms) from about PAGES pages of other\n"
                               "sites over the whole crawl")),
            { .name = QStringLiteral("--record"), .valueName = QStringLiteral("FILE"),
                .help = QStringLiteral("lists every link into a chosen site's registrable domain as written") },
        },
    };
    return spec;
}

int generate(const CommandArgs &args)
{
    WatGenOptions options;
    options.files = int(args.number(QStringLiteral("--files"), options.files));
    options.pagesPerFile = int(args.number(QStringLiteral("--pages"), options.pagesPerFile));
    options.linksPerPage = int(args.number(QStringLiteral("--links"), options.linksPerPage));
    options.externalShare = args.value(QStringLiteral("--external"), QString::number(options.externalShare)).toDouble();
    options.hosts = std::uint64_t(args.number(QStringLiteral("--hosts"), qint64(options.hosts)));
    options.filesPerSegment = int(args.number(QStringLiteral("--files-per-segment"), options.filesPerSegment));
    options.crawl = args.value(QStringLiteral("--crawl"), options.crawl);
    options.seed = std::uint64_t(args.number(QStringLiteral("--seed"), qint64(options.seed)));
    options.threads = int(args.number(QStringLiteral("--threads"), options.threads));
    options.compression = int(args.number(QStringLiteral("--level"), options.compression));
    options.recordPath = args.value(QStringLiteral("--record"));
    for (const QString &value : args.values(QStringLiteral("--site"))) {
        std::pair<std::string, quint64> site;
        siteCount(value, &site);
        options.sites.push_back({ site.first, site.second });
    }
    const QString &folder = args.positional().first();
    WatGenStats stats;
    QString error;
    if (!generateWat(folder, options, &stats, &error)) {
        std::fprintf(stderr, "quorvane-watgen: %s\n", qPrintable(error));
        return 1;
    }
    // The links into the chosen sites are counted only as they are recorded.
    const QString intoSites
        = options.recordPath.isEmpty() ? QString() : QStringLiteral(" (%1 into the chosen sites)").arg(stats.siteLinks);
    std::printf("wrote %d files, %llu pages, %llu records, %llu links%s, %.1f MB (%.1f MB inflated) to %s\n",
        options.files, static_cast<unsigned long long>(stats.pages), static_cast<unsigned long long>(stats.records),
        static_cast<unsigned long long>(stats.links), qPrintable(intoSites), double(stats.compressedBytes) / 1e6,
        double(stats.inflatedBytes) / 1e6, qPrintable(folder));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return generatorMain(argc, argv, watgenSpec(), generate);
}
