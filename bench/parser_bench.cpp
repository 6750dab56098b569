// ParseFromHTML on a realistic 100-result page (about 150 KB), beside the cost of one
// case-insensitive QString::indexOf pass over the same page. The parse's "passes" counter gives
// its time in such passes, so the ratio is read from one run.
#include "parser/GoogleSearchPage.h"
#include "tests/parser/PageBuilder.h"

#include <QDir>
#include <benchmark/benchmark.h>
#include <chrono>

namespace {

using namespace PageBuilder;

// Styles and scripts as a real results page carries them ahead of its content.
QString pageHead()
{
    QString head = title(QStringLiteral("link:www.example.com"));
    head.insert(head.indexOf(u"</head>"),
        QStringLiteral("<style>")
            + QStringLiteral(".g{margin:1em 0}.a{color:#008000}.fl{color:#77c}td.j{font-size:small} ").repeated(200)
            + QStringLiteral("</style><script>function clk(u,a,b,c,d){var e=encodeURIComponent||escape;")
            + QStringLiteral("if(document.images){new Image().src='/url?sa=T&ct='+e(c)+'&cd='+e(d)+'&url='+e(u)};")
                  .repeated(60)
            + QStringLiteral("return true}</script>"));
    return head + counts(1, 100, QStringLiteral("12,400"));
}

QString ads()
{
    QString html = QStringLiteral("<div id=tads>");
    for (int k = 1; k <= 2; ++k)
        html += QStringLiteral("<a id=pa%1 href=\"/aclk?sa=l&ai=Bx%1&num=%1&adurl=http://ad%1.example.com/landing "
                               "x\">Top <b>offer</b> %1</a><br><span class=a>ad%1.example.com</span><cite></cite> "
                               "Quality goods &amp; fast shipping, order today<li>")
                    .arg(k);
    html += QStringLiteral("</div><table align=right><tr><td><h2>Sponsored Links</h2>");
    for (int k = 1; k <= 8; ++k)
        html += QStringLiteral("<a id=an%1 href=\"/aclk?sa=l&ai=By%1&adurl=http://side%1.example.net/ x\">"
                               "<font size=+0>Side offer %1</font></a></h3>Great prices on everything<br>"
                               "Free delivery&nbsp;this week<br><cite>www.Side%1-Shop.net</cite><br>Springfield, IL")
                    .arg(k);
    return html + QStringLiteral("<a href=/select>See your message here...</a></td></tr></table>\n");
}

QString realisticPage()
{
    QStringList blocks;
    const QString words = QStringLiteral("links and <b>reviews</b> of the best example pages, with news, articles ");
    for (int i = 1; i <= 100; ++i) {
        const QString host = QStringLiteral("www.site%1.example.org").arg(i);
        blocks << tableResult(QStringLiteral("http://%1/articles/page%2.html").arg(host).arg(i),
                      QStringLiteral("Example <b>page</b> number %1 - Site %1").arg(i),
                      words.repeated(9) + QStringLiteral("<br>") + words.repeated(3),
                      QStringLiteral("%1/articles/page%2.html - %3k - Jan %4, 2004 - ")
                          .arg(host)
                          .arg(i)
                          .arg(10 + i % 40)
                          .arg(1 + i % 28))
                + QStringLiteral("<nobr><a class=fl href=\"/search?q=related:%1/\">Similar&nbsp;pages</a>"
                                 "</nobr>\n")
                      .arg(host);
    }
    return page(pageHead(), ads(), blocks);
}

const QString &thePage()
{
    static const QString html = realisticPage();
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
    const QString folder = QDir::tempPath();
    const QString host = QStringLiteral("www.google.com");
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        GoogleSearchPage page(folder);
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
