/*
 * Generates the demo engine's results, ads and ranks from hashes of the site number, position or
 * address, with no random source and no stored state. resultsPage() gathers a page's results
 * through resultAt() and its ads through the two ad counts, then hands the filled structure to
 * ResultsPages to be written out. resultAt() chooses between a special block, a page shared by
 * both sites and an ordinary page from pageAt(). Because different bits of one hash pick the
 * different parts, changing a shift, a salt or the length of a word list changes the generated
 * pages and what tests can expect of them.
 */
#include "DemoPages.h"

#include "resultspages/ResultsPages.h"

#include <array>

namespace DemoPages {

namespace {

// Both arrays are indexed by site number and must stay in the same order. The first holds full
// addresses, the second the bare form that siteOf() compares with.
const std::array<const char *, 2> Sites = { "http://www.example-garden.test/", "http://www.example-rival.test/" };
const std::array<const char *, 2> SiteHosts = { "example-garden.test", "example-rival.test" };

// FNV-1a: the same on every machine and Qt build, unlike qHash.
quint32 hashOf(const QByteArray &bytes)
{
    quint32 h = 2166136261u;
    for (char c : bytes) {
        // The cast keeps bytes above 127 from being sign-extended where char is signed, which
        // would give other hashes on other machines.
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    // These steps fold the high bits into the low ones, since callers take remainders and small
    // shifts of the result.
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return h;
}

quint32 hashOf(int site, int index, const char *salt)
{
    // The salt gives separate draws for the same result, as in "page:0:5" and "special:0:5". The
    // colons keep the two numbers from running together.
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

// `kind` is written only when the return is true. The first result of site 0 is fixed as the
// weather block; elsewhere about one position in 41 is special.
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
    // The shift takes other bits than the test above, so the choice among the four kinds is not
    // tied to the remainder that let this position through.
    kind = kinds[(h >> 8) % kinds.size()];
    return true;
}

// An ordinary linking page of `site`; the number makes every address unique.
Result pageAt(int site, int index)
{
    Result r;
    const quint32 h = hashOf(site, index, "page");
    // Out of 20 values, 0 to 2 are relative, 3 to 6 dated, 7 and 8 the two PDF kinds, and the
    // remaining 11 regular.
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
    // Site 0 gets odd numbers and site 1 even ones, so their addresses cannot clash: index 4 gives
    // 9 for site 0 and 10 for site 1.
    const int number = index * 2 + site + 1;
    QString path;
    // The PDF kinds come first because their address must end in ".pdf"; other pages take one of
    // three address styles.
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
    const char *siteName = SiteHosts[std::size_t(site)];
    // Every third page of the first site also links to the second (see resultAt).
    const QString linksTo = (site == 0 && index % 3 == 0)
        ? QStringLiteral("<b>%1</b> and <b>%2</b>").arg(QLatin1String(SiteHosts[0]), QLatin1String(SiteHosts[1]))
        : QStringLiteral("<b>%1</b>").arg(QLatin1String(siteName));
    // The phrases hold a non-ASCII character and are read as UTF-8, unlike the plain ASCII word
    // lists. They already contain HTML entities, and the host names carry their own bold tags.
    r.text = QString::fromUtf8(pick(Phrases, h >> 23)) + u' ' + topic.toLower() + QStringLiteral(", with a link to ")
        + linksTo + u'.';
    if (r.kind == Kind::Dated) {
        // Days stop at 28, so the date exists in every month, February included.
        const int day = 1 + int(h >> 11) % 28;
        r.date = QStringLiteral("%1 %2, %3")
                     .arg(QLatin1String(Months[(h >> 7) % 12]))
                     .arg(day)
                     .arg(2001 + int(h >> 25) % 4);
    }
    return r;
}

// Special blocks have no address of their own. rankOf() checks for this same text and gives them
// no rank.
QString specialUrl()
{
    return QStringLiteral("N/A");
}

ResultsPages::PageAd pageAd(int site, int k)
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
    // `k` counts from 1, hence the minus one. Site 0 shows entries 0 and 1, and site 1 starts at
    // entry 1.
    const Ad &ad = ads[std::size_t(site + k - 1) % ads.size()];
    return { QString::number(site) + QString::number(k), QLatin1String(ad.dest), QLatin1String(ad.title),
        QLatin1String(ad.display), QLatin1String(ad.text), ad.adurl };
}

ResultsPages::SideAd sideAd(int site, int start, int k)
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
    // The list turns by one entry for every 100 results, so later pages start with another ad:
    // site 0 at start 200 begins with entry 2. The id is built from site and `k` alone and
    // therefore repeats from page to page.
    const Ad &ad = ads[std::size_t(site + start / 100 + k - 1) % ads.size()];
    return { QString::number(site) + QString::number(k), QLatin1String(ad.dest), QLatin1String(ad.title),
        QLatin1String(ad.line1), QLatin1String(ad.line2), QLatin1String(ad.display), QLatin1String(ad.local) };
}

} // namespace

QString knownSite(int site)
{
    // at() checks the range, so a site other than 0 or 1 throws instead of reading past the array.
    return QLatin1String(Sites.at(std::size_t(site)));
}

int siteOf(const QString &address)
{
    QString a = address.trimmed().toLower();
    for (const char *scheme : { "http://", "https://" }) {
        if (a.startsWith(QLatin1String(scheme))) {
            a.remove(0, qsizetype(qstrlen(scheme)));
            break;
        }
    }
    if (a.startsWith(u"www."))
        a.remove(0, 4);
    if (a.endsWith(u'/'))
        a.chop(1);
    for (int i = 0; i < int(SiteHosts.size()); ++i) {
        if (a == QLatin1String(SiteHosts[std::size_t(i)]))
            return i;
    }
    return -1;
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
    // A page is shared only if site 0 really lists it at this index. At index 0 site 0 has its
    // weather block, so site 1 shows a page of its own there. `kind` is just scratch space in this
    // call.
    if (site == 1 && index % 3 == 0 && !specialAt(0, index, kind))
        return pageAt(0, index);
    return pageAt(site, index);
}

int pageAdCount(int site, int start)
{
    // Top ads appear on the first page alone: two for site 0, one for site 1.
    return start == 0 ? 2 - site : 0;
}

int sideAdCount(int site, int start)
{
    // Cycles through 0 to 3 side ads as start grows by hundreds. Site 0 begins with none and site
    // 1 with two.
    return (start / 100 + site * 2) % 4;
}

QByteArray resultsPage(int site, const QString &query, int start, int count, int links, const QString &mapsHost)
{
    ResultsPages::ResultsPage page;
    page.query = query;
    page.linkedSite = QString(knownSite(site)).remove(QStringLiteral("http://"));
    page.start = start;
    page.links = links;
    // A made-up search time of 10 to 89 hundredths, the same whenever this page is asked for
    // again.
    page.hundredths = 10 + int(hashOf(site, start, "time") % 80);
    page.mapsHost = mapsHost;
    // With 250 links, start 200 and count 100, 50 results are shown. A start past the end gives
    // zero, not a negative number.
    const int shown = qMax(0, qMin(count, links - start));
    for (int j = 0; j < shown; ++j)
        page.results.append(resultAt(site, start + j));
    for (int k = 1; k <= pageAdCount(site, start); ++k)
        page.pageAds.append(pageAd(site, k));
    for (int k = 1; k <= sideAdCount(site, start); ++k)
        page.sideAds.append(sideAd(site, start, k));
    return ResultsPages::resultsPage(page);
}

int rankOf(const QString &address)
{
    // The address is hashed exactly as given, so spellings that differ in case or a final "/" can
    // rank differently. About one address in ten has no rank.
    const quint32 h = hashOf(address.toUtf8());
    if (address == specialUrl() || h % 10 == 0)
        return -1;
    // Most pages rank low, a few high.
    static constexpr std::array<int, 11> cumulative = { 10, 25, 43, 61, 75, 85, 92, 96, 98, 99, 100 };
    // The roll is 0 to 99 and the first limit above it is the rank: 43 is not below 43 but is
    // below 61, so it gives rank 3. Rank 0 takes ten rolls, rank 10 takes one.
    const int roll = int((h >> 8) % 100);
    for (int r = 0; r <= 10; ++r) {
        if (roll < cumulative[std::size_t(r)])
            return r;
    }
    // Not reached while the last limit is 100, since no roll is that high.
    return 10;
}

QByteArray rankAnswer(const QString &address)
{
    return ResultsPages::rankAnswer(rankOf(address));
}

} // namespace DemoPages
