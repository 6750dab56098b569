// quorvane-graphgen: writes a synthetic web-graph release for the tests, the demo and the benchmarks.
#include "graphgen/GeneratorMain.h"
#include "graphgen/GraphGen.h"

#include <cstdio>
#include <limits>

namespace {

const CommandSpec &graphgenSpec()
{
    constexpr qint64 kMaxInt = std::numeric_limits<int>::max();
    static const CommandSpec spec {
        .program = QStringLiteral("quorvane-graphgen"),
        .positional = { QStringLiteral("OUT-FOLDER") },
        .minPositional = 1,
        .maxPositional = 1,
        .countError = QStringLiteral("name the folder to write the release into"),
        .summary = QStringLiteral("Writes a synthetic web-graph release in the published layout."),
        .options = {
            { .name = QStringLiteral("--level"), .valueName = QStringLiteral("host|domain"),
                .help = QStringLiteral("the graph's level (default domain)"), .takes = QStringLiteral("host or domain"),
                .check = [](const QString &value, QString *) {
                    return value == QLatin1String("host") || value == QLatin1String("domain");
                } },
            numberOption("--nodes", "N", "nodes (default 1000)", 0, std::numeric_limits<qint64>::max()),
            numberOption("--edges", "M", "edges, about: duplicates drawn for one node are dropped (default 10000)", 0,
                std::numeric_limits<qint64>::max()),
            numberOption("--parts", "P", "vertex files of the host level; gzip members of the domain level's files "
                   "(default 4)", 0, kMaxInt),
            numberOption("--edge-parts", "Q", "edge files of the host level (default three for every vertex file)", 1,
                kMaxInt),
            { .name = QStringLiteral("--www-kept"), .help = QStringLiteral("host names keep a leading www."),
                .kind = OptionKind::Flag },
            numberOption("--seed", "S", "the seed the graph is drawn from (default 1)", 0,
                std::numeric_limits<qint64>::max()),
            { .name = QStringLiteral("--name"), .valueName = QStringLiteral("NAME"),
                .help = QStringLiteral("the release's name (default cc-main-synthetic)") },
            numberOption("--threads", "T", "threads to write with (default all cores)", 0, 1024),
            numberOption("--gzip-level", "0-9", "gzip level (default 6)", 0, 9),
            siteOption(QStringLiteral("REVERSED-NAME:LINKS"), QStringLiteral("a node given about LINKS in-links")),
        },
    };
    return spec;
}

int generate(const CommandArgs &args)
{
    GraphGenOptions options;
    if (args.has(QStringLiteral("--level")))
        options.level
            = args.value(QStringLiteral("--level")) == QLatin1String("host") ? GraphLevel::Host : GraphLevel::Domain;
    options.nodes = quint64(args.number(QStringLiteral("--nodes"), qint64(options.nodes)));
    options.edges = quint64(args.number(QStringLiteral("--edges"), qint64(options.edges)));
    options.parts = int(args.number(QStringLiteral("--parts"), options.parts));
    options.edgeParts = int(args.number(QStringLiteral("--edge-parts"), options.edgeParts));
    options.keepWww = args.has(QStringLiteral("--www-kept"));
    options.seed = quint64(args.number(QStringLiteral("--seed"), qint64(options.seed)));
    options.name = args.value(QStringLiteral("--name"), options.name);
    options.threads = int(args.number(QStringLiteral("--threads"), options.threads));
    options.compression = int(args.number(QStringLiteral("--gzip-level"), options.compression));
    for (const QString &value : args.values(QStringLiteral("--site"))) {
        std::pair<std::string, quint64> site;
        siteCount(value, &site);
        options.sites.push_back(site);
    }
    const QString &folder = args.positional().first();
    GraphGenStats stats;
    QString error;
    if (!generateGraph(folder, options, &stats, &error)) {
        std::fprintf(stderr, "quorvane-graphgen: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("wrote %llu nodes and %llu edges to %s\n", static_cast<unsigned long long>(stats.nodes),
        static_cast<unsigned long long>(stats.edges), qPrintable(folder));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return generatorMain(argc, argv, graphgenSpec(), generate);
}
