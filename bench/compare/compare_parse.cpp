// Parsing a results page: ParseFromHTML beside one case-insensitive QString::indexOf pass over the
// same page (the limit) and beside a full HTML parse with libxml2 and with gumbo (what one would
// use instead), at 100 results and at 10.
#include "Measure.h"
#include "parser/GoogleSearchPage.h"
#include "resultspages/ResultsPages.h"

#include <gumbo.h>
#include <libxml/HTMLparser.h>

#include <cstdio>

namespace {

using ResultsPages::realisticPage;

// Markers the page lacks, so a pass covers the whole page. Qt's search skips ahead by up to the
// marker's length, so the pass costs less the longer the marker: the tag-sized one is the limit,
// the long one (the "no results" text) is shown beside it.
constexpr QStringView TagMarker = u"<a id=zz";
constexpr QStringView LongMarker = u"did not match any documents.";

struct ParseTimes
{
    double bytes = 0;
    double quorvane = 0;
    double pass = 0;
    double longPass = 0;
    double libxml2 = 0;
    double gumbo = 0;
};

bool measure(int results, int rounds, ParseTimes &out)
{
    const QString html = realisticPage(results);
    const QByteArray utf8 = html.toUtf8();
    const QString maps = QStringLiteral("maps.google.com");
    const QString host = QStringLiteral("www.google.com");

    GoogleSearchPage check(maps);
    if (!check.ParseFromHTML(html, host) || check.Results()->Count() != results) {
        std::fprintf(stderr, "compare_parse: the %d-result page did not parse to %d results\n", results, results);
        return false;
    }

    volatile qsizetype sink = 0;
    // Batches of a few milliseconds each, so the clock's resolution does not show.
    const int scale = results >= 100 ? 1 : 5;
    const auto times = Measure::alternate(rounds,
        {
            { [&] {
                 GoogleSearchPage page(maps);
                 page.ParseFromHTML(html, host);
                 sink = sink + page.Results()->Count();
             },
                4 * scale },
            { [&] { sink = sink + html.indexOf(TagMarker, 0, Qt::CaseInsensitive); }, 20 * scale },
            { [&] { sink = sink + html.indexOf(LongMarker, 0, Qt::CaseInsensitive); }, 40 * scale },
            { [&] {
                 htmlDocPtr doc = htmlReadMemory(utf8.constData(), int(utf8.size()), "page.html", "UTF-8",
                     HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
                 sink = sink + (doc != nullptr);
                 xmlFreeDoc(doc);
             },
                1 * scale },
            { [&] {
                 GumboOutput *output
                     = gumbo_parse_with_options(&kGumboDefaultOptions, utf8.constData(), size_t(utf8.size()));
                 sink = sink + (output->root != nullptr);
                 gumbo_destroy_output(&kGumboDefaultOptions, output);
             },
                1 * scale },
        });
    out.bytes = double(utf8.size());
    out.quorvane = Measure::median(times[0]);
    out.pass = Measure::median(times[1]);
    out.longPass = Measure::median(times[2]);
    out.libxml2 = Measure::median(times[3]);
    out.gumbo = Measure::median(times[4]);
    return true;
}

// The goals hold for the full page; the smaller one is there for the growth row.
void rows(const QString &name, const ParseTimes &t, bool goals)
{
    using namespace Measure;
    auto verdict = [goals](bool met) { return goals ? (met ? Verdict::Met : Verdict::Missed) : Verdict::Shown; };
    auto goal = [goals](const char *text) { return goals ? QString::fromLatin1(text) : QStringLiteral("-"); };
    const double passes = t.quorvane / t.pass;
    row(name, ms(t.quorvane), QStringLiteral("1 indexOf pass, 8-char marker (limit)"), ms(t.pass), times(passes),
        goal("<= 10 passes"), verdict(passes <= 10));
    row(name, ms(t.quorvane), QStringLiteral("1 indexOf pass, 28-char marker"), ms(t.longPass),
        times(t.quorvane / t.longPass), QStringLiteral("-"), Measure::Verdict::Shown);
    const double faster = std::min(t.libxml2, t.gumbo);
    row(name, ms(t.quorvane), QStringLiteral("libxml2 htmlReadMemory"), ms(t.libxml2), times(t.quorvane / t.libxml2),
        goal("< 0.5 x faster parse"), verdict(t.quorvane < 0.5 * faster));
    row(name, ms(t.quorvane), QStringLiteral("gumbo"), ms(t.gumbo), times(t.quorvane / t.gumbo),
        goal("< 0.5 x faster parse"), verdict(t.quorvane < 0.5 * faster));
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 31;
    if (argc > 1)
        rounds = std::max(1, std::atoi(argv[1]));
    xmlInitParser();

    ParseTimes large;
    ParseTimes small;
    if (!measure(100, rounds, large) || !measure(10, rounds, small))
        return 1;
    rows(QStringLiteral("Parse 100-result page (%1 KB)").arg(qRound(large.bytes / 1024)), large, true);
    rows(QStringLiteral("Parse 10-result page (%1 KB)").arg(qRound(small.bytes / 1024)), small, false);
    Measure::growthRow(
        QStringLiteral("Growth: parse, by page bytes"), small.quorvane, large.quorvane, large.bytes / small.bytes);
    xmlCleanupParser();
    return 0;
}
