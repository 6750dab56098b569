// ParseFromHTML on a realistic 100-result page (about 150 KB), beside the cost of one
// case-insensitive QString::indexOf pass over the same page. The parse's "passes" counter gives
// its time in such passes, so the ratio is read from one run.
#include "parser/GoogleSearchPage.h"
#include "resultspages/ResultsPages.h"

#include <benchmark/benchmark.h>
#include <chrono>

namespace {

const QString &thePage()
{
    static const QString html = ResultsPages::realisticPage(100);
    return html;
}

// A marker the parse looks for and this page lacks: the pass covers the whole page.
constexpr QStringView BaselineNeedle = u"did not match any documents.";

double baselineSeconds()
{
    const QString &html = thePage();
    const int rounds = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        benchmark::DoNotOptimize(html.indexOf(BaselineNeedle, 0, Qt::CaseInsensitive));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void BM_ParseFromHTML(benchmark::State &state)
{
    const QString &html = thePage();
    const QString host = QStringLiteral("www.google.com");
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        GoogleSearchPage page(QStringLiteral("maps.google.com"));
        if (!page.ParseFromHTML(html, host) || page.Results()->Count() != 100) {
            state.SkipWithError("the benchmark page did not parse to 100 results");
            break;
        }
        benchmark::DoNotOptimize(page.Results()->Items(100));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(state.iterations() * html.size() * qint64(sizeof(QChar)));
    state.counters["page_kb"] = double(html.size()) / 1024;
    if (state.iterations() > 0)
        state.counters["passes"] = (seconds / double(state.iterations())) / baselineSeconds();
}
BENCHMARK(BM_ParseFromHTML)->Unit(benchmark::kMicrosecond);

void BM_BaselineIndexOfNoCase(benchmark::State &state)
{
    const QString &html = thePage();
    for (auto _ : state)
        benchmark::DoNotOptimize(html.indexOf(BaselineNeedle, 0, Qt::CaseInsensitive));
    state.SetBytesProcessed(state.iterations() * html.size() * qint64(sizeof(QChar)));
}
BENCHMARK(BM_BaselineIndexOfNoCase)->Unit(benchmark::kMicrosecond);

// A short marker, for comparison: Qt's search skips less with it.
void BM_BaselineIndexOfNoCaseShort(benchmark::State &state)
{
    const QString &html = thePage();
    for (auto _ : state)
        benchmark::DoNotOptimize(html.indexOf(u"<a id=xx", 0, Qt::CaseInsensitive));
}
BENCHMARK(BM_BaselineIndexOfNoCaseShort)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
