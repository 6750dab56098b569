#include "DemoPages.h"

#include "core/CodePage.h"

#include <QLocale>
#include <QUrl>
#include <array>

namespace DemoPages {

namespace {

const std::array<const char *, 2> Sites = { "http://www.example-garden.test/", "http://www.example-rival.test/" };
const std::array<const char *, 2> SiteHosts = { "example-garden.test", "example-rival.test" };

// FNV-1a: the same on every machine and Qt build, unlike qHash.
quint32 hashOf(const QByteArray &bytes)
{
    quint32 h = 2166136261u;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return h;
}

quint32 hashOf(int site, int index, const char *salt)
{
    return hashOf(QByteArray(salt) + ':' + QByteArray::number(site) + ':' + QByteArray::number(index));
}

template <std::size_t N> const char *pick(const std::array<const char *, N> &words, quint32 h)
{
    return words[h % N];
}

const std::array<const char *, 16> Adjectives = { "green", "sunny", "urban", "wild", "country", "secret", "little",
    "happy", "organic", "backyard", "shady", "rustic", "northern", "heirloom", "prairie", "coastal" };
const std::array<const char *, 16> Nouns = { "thumb", "patch", "acre", "meadow", "sprout", "trowel", "orchard", "bloom",
    "compost", "seedling", "hedge", "arbor", "allotment", "potting-shed", "greenhouse", "garden" };
const std::array<const char *, 3> Tlds = { "test", "example", "test" };
const std::array<const char *, 12> Topics = { "Roses", "Tomatoes", "Composting", "Raised Beds", "Herbs", "Perennials",
    "Seed Saving", "Pruning", "Garden Tools", "Lawn Care", "Water Gardens", "Bulbs" };
const std::array<const char *, 8> Phrases = {
    "Tips, links and a friendly forum for",
    "Our favourite resources on",
    "A beginner&#39;s guide to",
    "Notes from the allotment about",
    "Photos, plans &amp; advice on",
    "Everything we learned this season about",
    "Reviews and recommended sites for",
    "Caf\u00e9 talk and field notes on",
};
const std::array<const char *, 12> Months
    = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

bool specialAt(int site, int index, Kind &kind)
{
    if (site == 0 && index == 0) {
        kind = Kind::Weather;
        return true;
    }
    const quint32 h = hashOf(site, index, "special");
    if (h % 41 != 5)
        return false;
    constexpr std::array<Kind, 4> kinds = { Kind::Product, Kind::Maps, Kind::Scores, Kind::Alternate };
    kind = kinds[(h >> 8) % kinds.size()];
    return true;
}

// An ordinary linking page of `site`; the number makes every address unique.
Result pageAt(int site, int index)
{
    Result r;
    const quint32 h = hashOf(site, index, "page");
    const quint32 k = (h >> 4) % 20;
    r.kind = k < 3 ? Kind::Relative
        : k < 7    ? Kind::Dated
        : k == 7   ? Kind::Pdf
        : k == 8   ? Kind::PdfUntitled
                   : Kind::Regular;
    const QString host = QStringLiteral("www.%1-%2.%3")
                             .arg(QLatin1String(pick(Adjectives, h >> 9)), QLatin1String(pick(Nouns, h >> 13)),
                                 QLatin1String(pick(Tlds, h >> 17)));
    const QString topic = QLatin1String(pick(Topics, h >> 19));
    const int number = index * 2 + site + 1;
    QString path;
    if (r.kind == Kind::Pdf || r.kind == Kind::PdfUntitled)
        path = QStringLiteral("/docs/guide-%1.pdf").arg(number);
    else if (h % 3 == 0)
        path = QStringLiteral("/links/page%1.html").arg(number);
    else if (h % 3 == 1)
        path = QStringLiteral("/articles/%1/%2.htm").arg(2000 + int(h >> 21) % 5).arg(number);
    else
        path = QStringLiteral("/resources.php?id=%1").arg(number);
    r.url = QStringLiteral("http://") + host + path;
    r.display = host + path;
    r.title = (r.kind == Kind::PdfUntitled)
        ? QString()
        : topic + QStringLiteral(" at the ") + QLatin1String(pick(Adjectives, h >> 9)) + u' '
            + QString::fromLatin1(pick(Nouns, h >> 13)).replace(u'-', u' ');
    const char *siteName = SiteHosts[site];
    // Every third page of the first site also links to the second (see resultAt).
    const QString linksTo = (site == 0 && index % 3 == 0)
        ? QStringLiteral("<b>%1</b> and <b>%2</b>").arg(QLatin1String(SiteHosts[0]), QLatin1String(SiteHosts[1]))
        : QStringLiteral("<b>%1</b>").arg(QLatin1String(siteName));
    r.text = QString::fromUtf8(pick(Phrases, h >> 23)) + u' ' + topic.toLower() + QStringLiteral(", with a link to ")
        + linksTo + u'.';
    if (r.kind == Kind::Dated) {
        const int day = 1 + int(h >> 11) % 28;
        r.date = QStringLiteral("%1 %2, %3")
                     .arg(QLatin1String(Months[(h >> 7) % 12]))
                     .arg(day)
                     .arg(2001 + int(h >> 25) % 4);
    }
    return r;
}

QString specialUrl()
{
    return QStringLiteral("N/A");
}

QByteArray bytes(const QString &text)
{
    return CodePage::encodeLossy(text);
}

QString esc(const QString &text)
{
    return text.toHtmlEscaped();
}

QString pageHead(const QString &query)
{
    return QStringLiteral("<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=ISO-8859-1\">"
                          "<title>%1 - Google Search</title>"
                          "<style><!--body,td,div,.p,a{font-family:arial,sans-serif}.g{margin:1em 0}--></style>"
                          "</head><body bgcolor=#ffffff topmargin=3 marginheight=3>\n"
                          "<table border=0 cellpadding=0 cellspacing=0 width=100%><tr><td><font size=+2><b>Quorvane "
                          "demo engine</b></font></td><td><form name=gs method=GET action=/search>"
                          "<input type=text name=q size=41 maxlength=2048 value=\"%1\"> "
                          "<input type=submit name=btnG value=Search></form></td></tr></table>\n")
        .arg(esc(query));
}

QString pageFoot(const QString &query, qint64 start, qint64 count, qint64 links)
{
    QString nav;
    if (start + count < links)
        nav = QStringLiteral("<a href=\"/search?q=%1&amp;start=%2&amp;num=%3\">Next</a>")
                  .arg(QString::fromLatin1(QUrl::toPercentEncoding(query)), QString::number(start + count),
                      QString::number(count));
    return QStringLiteral(
        "</ol></div>\n<br clear=all><center><font size=-1>%1</font></center>\n"
        "<form method=GET action=/search><input type=hidden name=hl value=en>"
        "<input type=text name=q size=31 maxlength=2048 value=\"%2\"> <input type=submit value=Search>"
        "</form>\n<center><font size=-1>&copy;2004 Quorvane demo engine</font></center></body></html>\n")
        .arg(nav, esc(query));
}

QString pageAdHtml(int site, int k)
{
    struct Ad
    {
        const char *dest;
        const char *title;
        const char *display;
        const char *text;
        bool adurl;
    };
    static const std::array<Ad, 3> ads = { {
        { "http://www.greenhouse-kits.test/", "Greenhouse <b>Kits</b>", "www.greenhouse-kits.test",
            "Cedar &amp; polycarbonate kits. Free shipping on orders over $99.", true },
        { "http://www.seed-barn.example/spring", "Spring Seed Sale", "www.seed-barn.example",
            "Over 2,000 heirloom varieties &nbsp;-&nbsp; order today&#39;s picks.", false },
        { "http://www.tool-shed.test/pruners", "Bypass Pruners", "www.tool-shed.test/pruners",
            "Forged steel pruners with a lifetime guarantee.", true },
    } };
    const Ad &ad = ads[(site + k - 1) % ads.size()];
    // One multi-argument arg() each: chained arg() calls would read "%2" + digit as a higher placeholder.
    const QString id = QString::number(site) + QString::number(k);
    const QString href = ad.adurl
        ? QStringLiteral("href=/aclk?sa=l&ai=B%1&num=%2&adurl=%3 onmousedown=\"return ss('')\"")
              .arg(id, QString::number(k), QLatin1String(ad.dest))
        : QStringLiteral("href=\"/url?sa=L&amp;ai=B%1&amp;q=%2\"").arg(id, QLatin1String(ad.dest));
    return QStringLiteral("<li class=ta><a id=pa%1 %2>%3</a> <cite>%4</cite> %5\n")
        .arg(QString::number(k), href, QLatin1String(ad.title), QLatin1String(ad.display), QLatin1String(ad.text));
}

QString sideAdHtml(int site, int start, int k)
{
    struct Ad
    {
        const char *dest;
        const char *title;
        const char *line1;
        const char *line2;
        const char *display;
        const char *local;
    };
    static const std::array<Ad, 4> ads = { {
        { "http://www.rose-farm.test/heirloom", "Heirloom <b>Roses</b>", "Old garden roses on their own roots.",
            "Ships nationwide every spring.", "rose-farm.test/roses", "Portland, Oregon" },
        { "http://www.compost-works.example/", "Compost Bins", "Tumblers, worm bins &amp; more.",
            "Turn scraps into black gold.", "CompostWorks.example", "" },
        { "http://www.drip-line.test/kits", " ", "Drip irrigation kits for beds.", "Save water, grow more.",
            "drip-line.test", "" },
        { "http://www.mulch-direct.test/", "Bulk <b>Mulch</b>", "Bulk bark and mulch by the yard.",
            "Same-week delivery.", "mulch-direct.test/bulk", "Springfield, IL" },
    } };
    const Ad &ad = ads[(site + start / 100 + k - 1) % ads.size()];
    QString html
        = QStringLiteral("<h3><a id=an%1 href=/aclk?sa=l&ai=C%2&num=%1&adurl=%3 target=_top>"
                         "<font size=+0>%4</font></a></h3>%5<br>%6<br><cite>%7</cite>")
              .arg(QString::number(k), QString::number(site) + QString::number(k), QLatin1String(ad.dest),
                  QLatin1String(ad.title), QLatin1String(ad.line1), QLatin1String(ad.line2), QLatin1String(ad.display));
    if (*ad.local)
        html += QStringLiteral("<br>") + QLatin1String(ad.local);
    return html;
}

// "Results 1 - 100 of about 1,234 linking to ...": what the parser reads the counts from.
QString countsLine(qint64 start, qint64 shown, qint64 total, bool approximate, const QString &linkedTo, int hundredths)
{
    return QStringLiteral("<table border=0 cellpadding=0 cellspacing=0 width=100% class=t><tr><td nowrap>"
                          "<font size=+1>&nbsp;<b>Web</b></font></td><td align=right nowrap><font size=-1>"
                          "Results <b>%1</b> - <b>%2</b> of %3<b>%4</b> linking to <b>%5</b>. (<b>0.%6</b> seconds)"
                          "&nbsp;</font></td></tr></table>\n")
        .arg(QString::number(start + 1), QString::number(start + shown),
            approximate ? QStringLiteral("about ") : QString(), QLocale(QLocale::English).toString(total),
            esc(linkedTo), QStringLiteral("%1").arg(hundredths, 2, 10, QLatin1Char('0')));
}

QString onMouseDown(int j)
{
    return QStringLiteral("onmousedown=\"return clk(this.href,'','','res','%1','')\"").arg(j);
}

QString resultHtml(const Result &r, int j, const QString &mapsHost, bool firstOfSeveral)
{
    Kind kind = r.kind;
    if (kind == Kind::Weather && !firstOfSeveral)
        kind = Kind::Alternate; // the parser only reads a weather block first, with a block after it
    switch (kind) {
    case Kind::Weather:
        return QStringLiteral("<li class=g><b>Weather</b> for <b>Springfield, IL</b>"
                              "<table class=ts><tr><td>72\u00b0F</td><td>Partly cloudy<br>Wind: S at 8 mph</td></tr>"
                              "</table>\n");
    case Kind::Product:
        return QStringLiteral("<li class=g><div class=product_result_group><a href=\"/products?q=garden+tools\">"
                              "Product search results</a> for <b>garden tools</b></div>\n");
    case Kind::Maps:
        return QStringLiteral("<li class=g><a href=\"http://%1/maps?q=garden+centers&amp;hl=en\">Local results</a> "
                              "for <b>garden centers</b> near Springfield, IL\n")
            .arg(mapsHost);
    case Kind::Scores:
        return QStringLiteral("<li class=g><div class=rbt><b>Scores</b>: Springfield Growers 3, Shelbyville 1 - "
                              "Final</div>\n");
    case Kind::Alternate:
        return QStringLiteral("<li class=g><div class=med>See results for: <a href=\"/search?q=garden\">"
                              "<b>garden</b></a></div>\n");
    case Kind::Dated:
        return QStringLiteral("<li class=g><a href=\"%1\" class=l %2>%3</a><br><table border=0 cellpadding=0 "
                              "cellspacing=0><tr><td class=j><font size=-1>%4<br><span class=a>%5 - %6k - %7 - "
                              "</span><nobr><a class=fl href=\"/search?q=cache:%5\">Cached</a></nobr></font></td></tr>"
                              "</table>\n")
            .arg(esc(r.url), onMouseDown(j), esc(r.title), r.text, esc(r.display))
            .arg(3 + j % 40)
            .arg(r.date);
    case Kind::Relative:
        return QStringLiteral("<li class=g><h3 class=r><a href=\"/url?q=%1&e=%2\" class=l %3>%4</a></h3>"
                              "<div class=\"s\">%5<br><cite>%6</cite></div>\n")
            .arg(r.url)
            .arg(4000 + j)
            .arg(onMouseDown(j), esc(r.title), r.text, esc(r.display));
    case Kind::Pdf:
    case Kind::PdfUntitled:
        return QStringLiteral("<li class=g><span class=f>[PDF]</span> <a href=\"%1\" class=l %2>%3</a><br>"
                              "<font size=-1><span class=f>File Format:</span> PDF/Adobe Acrobat</font>"
                              "<div class=\"s\">%4<br><cite>%5 - </cite></div>\n")
            .arg(esc(r.url), onMouseDown(j), r.title.isEmpty() ? QStringLiteral(" ") : esc(r.title), r.text,
                esc(r.display));
    case Kind::Site:
        return QStringLiteral("<li class=g><h3 class=r><a href=\"%1\" class=l %2>%3</a></h3><div class=\"s\">%4<br>"
                              "<cite>%5</cite></div>\n")
            .arg(esc(r.url), onMouseDown(j), esc(r.title), r.text, esc(r.display));
    case Kind::Regular:
        break;
    }
    return QStringLiteral("<li class=g><h3 class=r><a href=\"%1\" class=l %2>%3</a></h3><div class=\"s\">%4<br>"
                          "<cite>%5 - %6k - </cite><nobr><a class=fl href=\"/search?q=related:%5\">Similar pages</a>"
                          "</nobr></div>\n")
        .arg(esc(r.url), onMouseDown(j), esc(r.title), r.text, esc(r.display))
        .arg(5 + j % 30);
}

} // namespace

QString knownSite(int site)
{
    return QLatin1String(Sites.at(site));
}

int siteOf(const QString &address)
{
    QString a = address.trimmed().toLower();
    for (const char *scheme : { "http://", "https://" }) {
        if (a.startsWith(QLatin1String(scheme))) {
            a.remove(0, qstrlen(scheme));
            break;
        }
    }
    if (a.startsWith(u"www."))
        a.remove(0, 4);
    if (a.endsWith(u'/'))
        a.chop(1);
    for (int i = 0; i < int(SiteHosts.size()); ++i) {
        if (a == QLatin1String(SiteHosts[i]))
            return i;
    }
    return -1;
}

bool isSpecial(Kind kind)
{
    return kind == Kind::Weather || kind == Kind::Product || kind == Kind::Maps || kind == Kind::Scores
        || kind == Kind::Alternate;
}

Result resultAt(int site, int index)
{
    Kind kind;
    if (specialAt(site, index, kind)) {
        Result r;
        r.kind = kind;
        r.url = specialUrl();
        return r;
    }
    if (site == 1 && index % 3 == 0 && !specialAt(0, index, kind))
        return pageAt(0, index);
    return pageAt(site, index);
}

int pageAdCount(int site, int start)
{
    return start == 0 ? 2 - site : 0;
}

int sideAdCount(int site, int start)
{
    return (start / 100 + site * 2) % 4;
}

QByteArray resultsPage(int site, const QString &query, int start, int count, int links, const QString &mapsHost)
{
    const int shown = qMax(0, qMin(count, links - start));
    QString html = pageHead(query);
    html += countsLine(start, shown, links, links > 100, knownSite(site).remove(QStringLiteral("http://")),
        10 + int(hashOf(site, start, "time") % 80));

    const int pageAds = pageAdCount(site, start);
    const int sideAds = sideAdCount(site, start);
    if (sideAds > 0) {
        html += QStringLiteral("<table align=right width=25% bgcolor=#ffffff border=0 cellpadding=0 cellspacing=0>"
                               "<tr><td><h2 class=sl>Sponsored Links</h2>\n");
        for (int k = 1; k <= sideAds; ++k)
            html += sideAdHtml(site, start, k) + u'\n';
        html += QStringLiteral("<p><a href=\"/select?hl=en\">See your message here...</a></td></tr></table>\n");
    }
    html += QStringLiteral("<div id=res><p>");
    if (pageAds > 0 && sideAds == 0)
        html += QStringLiteral("<h2 class=sl>Sponsored Links</h2>");
    html += QStringLiteral("<ol>\n");
    for (int k = 1; k <= pageAds; ++k)
        html += pageAdHtml(site, k);
    for (int j = 1; j <= shown; ++j)
        html += resultHtml(resultAt(site, start + j - 1), j, mapsHost, j == 1 && shown > 1);
    html += pageFoot(query, start, shown, links);
    return bytes(html);
}

QByteArray resultsPage(const Page &page)
{
    const qint64 shown = page.results.size();
    QString html = pageHead(page.query);
    html += countsLine(page.start, shown, page.total, page.approximate, page.linkedTo, 1);
    html += QStringLiteral("<div id=res><p><ol>\n");
    for (qsizetype j = 1; j <= shown; ++j)
        html += resultHtml(page.results[j - 1], int(j), QString(), j == 1 && shown > 1);
    html += pageFoot(page.query, page.start, shown, page.total);
    return bytes(html);
}

QByteArray noMatchPage(const QString &query)
{
    QString html = pageHead(query);
    html += QStringLiteral("<p>Your search - <b>%1</b> - did not match any documents.  <br><br>Suggestions:<ul>"
                           "<li>Make sure all words are spelled correctly.</li><li>Try different keywords.</li>"
                           "</ul></body></html>\n")
                .arg(esc(query));
    return bytes(html);
}

QByteArray unparseablePage()
{
    return "<html><head><title>Sorry...</title></head><body><h1>We're sorry...</h1><p>... but your computer or "
           "network may be sending automated queries. To protect our users, we can't process your request right "
           "now.</p></body></html>\n";
}

int rankOf(const QString &address)
{
    const quint32 h = hashOf(address.toUtf8());
    if (address == specialUrl() || h % 10 == 0)
        return -1;
    // Most pages rank low, a few high.
    static constexpr std::array<int, 11> cumulative = { 10, 25, 43, 61, 75, 85, 92, 96, 98, 99, 100 };
    const int roll = int((h >> 8) % 100);
    for (int r = 0; r <= 10; ++r) {
        if (roll < cumulative[r])
            return r;
    }
    return 10;
}

QByteArray rankAnswer(const QString &address)
{
    return rankAnswerOf(rankOf(address));
}

QByteArray rankAnswerOf(int rank)
{
    if (rank < 0)
        return {};
    const QByteArray digits = QByteArray::number(rank);
    return "Rank_1:" + QByteArray::number(digits.size()) + ':' + digits + "\r\n";
}

} // namespace DemoPages
