// Times a whole search on the main window against the local engine, then a bare client making
// the same requests one after another, and prints both and their ratio.
// Run by bench/search-bench.sh, which builds this with all three hosts set to the engine.
#include "BuildSettings.h"
#include "bench/search/SearchTiming.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

namespace {

using namespace SearchTiming;

// Takes its list by value, so sorting leaves the caller's in run order. The list must not be
// empty; main ensures that by making at least one run.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    // The middle element by integer division: index 1 of 3 values, but index 2 of 4, so an even
    // count gives the upper of the two middle values, not their mean.
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    // Must exist before runWholeSearch creates its window, and it supplies the arguments parsed
    // below.
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Times a search against the local engine beside a bare client."));
    parser.addHelpOption();
    const QCommandLineOption yoursOption(
        QStringLiteral("yours"), QStringLiteral("Own address."), QStringLiteral("URL"));
    const QCommandLineOption theirsOption(
        QStringLiteral("theirs"), QStringLiteral("Competitor's address."), QStringLiteral("URL"));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Runs of each; the median is shown."),
        QStringLiteral("N"), QStringLiteral("3"));
    const QCommandLineOption linksOption(QStringLiteral("expect-links"),
        QStringLiteral("Pages each site must yield (0: do not check)."), QStringLiteral("N"), QStringLiteral("0"));
    parser.addOptions({ yoursOption, theirsOption, runsOption, linksOption });
    // Exits the program itself on --help or an unknown option, so the code below sees only
    // well-formed options.
    parser.process(app);
    if (!parser.isSet(yoursOption) || !parser.isSet(theirsOption)) {
        std::fprintf(stderr, "search_timing: --yours and --theirs are required\n");
        return 2;
    }
    // Text that is not a number converts to 0, which qMax raises to one run.
    const int runs = qMax(1, parser.value(runsOption).toInt());
    // Doubled because the record count covers both sites together: --expect-links 50 requires 100
    // pages. The default 0 stays 0 and turns the check below off.
    const size_t expected = size_t(parser.value(linksOption).toInt()) * 2;

    const SearchHosts hosts = { QString::fromUtf8(BuildSettings::SearchEngineHost),
        QString::fromUtf8(BuildSettings::SearchEngineMapsHost) };
    QList<double> searchTimes;
    QList<double> bareTimes;
    QStringList requests;
    for (int i = 0; i < runs; ++i) {
        const WholeSearch run = runWholeSearch(hosts, parser.value(yoursOption), parser.value(theirsOption));
        if (!run.messages.isEmpty()) {
            std::fprintf(stderr, "search_timing: the search ended with a message after %lld requests: %s\n",
                qlonglong(run.requests.size()), qPrintable(run.messages.join(QStringLiteral("; "))));
            return 1;
        }
        if (expected && run.records != expected) {
            std::fprintf(stderr, "search_timing: %zu pages found, %zu expected\n", run.records, expected);
            return 1;
        }
        // The first run has nothing to compare with. Later runs must ask for the same addresses in
        // the same order, or the medians would mix different work.
        if (i > 0 && run.requests != requests) {
            std::fprintf(stderr, "search_timing: the runs made different requests\n");
            return 1;
        }
        requests = run.requests;
        searchTimes.append(run.ms);

        QString error;
        QElapsedTimer bare;
        bare.start();
        // Replays the list this run's search has just recorded, so both times cover the same
        // addresses.
        fetchOneByOne(requests, error);
        bareTimes.append(double(bare.nsecsElapsed()) / 1e6);
        if (!error.isEmpty()) {
            std::fprintf(stderr, "search_timing: bare client: %s\n", qPrintable(error));
            return 1;
        }
    }

    const double search = median(searchTimes);
    const double bare = median(bareTimes);
    std::printf("requests per search:  %lld (median of %d runs)\n", qlonglong(requests.size()), runs);
    std::printf("search:               %10.1f ms  (%.3f ms a request)\n", search, search / double(requests.size()));
    std::printf("bare client:          %10.1f ms  (%.3f ms a request)\n", bare, bare / double(requests.size()));
    // Above 1 the search took longer than its bare requests: 300 ms against 200 ms prints 1.50.
    std::printf("ratio search / bare:  %10.2f\n", search / bare);
    return 0;
}
