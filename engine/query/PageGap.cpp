#include "query/PageGap.h"

#include "pool/Parallel.h"
#include "query/QueryOutput.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace {

std::string relText(std::uint8_t rel)
{
    std::string out;
    for (const auto &[bit, name] :
        { std::pair { 1, "nofollow" }, std::pair { 2, "ugc" }, std::pair { 4, "sponsored" } }) {
        if (rel & bit) {
            out += out.empty() ? "" : " ";
            out += name;
        }
    }
    return out;
}

std::string relJson(std::uint8_t rel)
{
    std::string out = "[";
    for (const auto &[bit, name] :
        { std::pair { 1, "nofollow" }, std::pair { 2, "ugc" }, std::pair { 4, "sponsored" } }) {
        if (rel & bit) {
            out += out.size() > 1 ? "," : "";
            out += '"';
            out += name;
            out += '"';
        }
    }
    return out + ']';
}

std::string siteJson(const PageGapSite &site)
{
    return "{\"address\":" + jsonString(site.address.toStdString())
        + ",\"name\":" + (site.site ? jsonString(site.name) : std::string("null")) + '}';
}

std::string stringsJson(const std::vector<std::string> &items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? "," : "") + jsonString(items[i]);
    return out + ']';
}

int countedCompetitors(const PageGapAnswer &answer)
{
    int n = 0;
    for (const PageGapSite &m : answer.them)
        n += m.site && m.sameAs < 0;
    return n;
}

} // namespace

// A full answer holds a hundred thousand pages of strings, made on the threads that read them: freed on one
// thread they took longer than writing the answer did. Each competitor's are freed on a thread of its own.
PageGapAnswer::~PageGapAnswer()
{
    constexpr std::size_t kFewPages = 4096;
    const std::size_t n = them.size();
    std::size_t pages = 0;
    for (const PageGapRow &r : rows) {
        for (const std::vector<PageGapPage> &list : r.pages)
            pages += list.size();
    }
    if (pages < kFewPages || n < 2)
        return;
    try {
        parallelFor(int(n), int(n), [this](int k) {
            for (PageGapRow &r : rows) {
                if (std::size_t(k) < r.pages.size())
                    std::vector<PageGapPage>().swap(r.pages[std::size_t(k)]);
            }
        });
    } catch (...) {
        // No thread to be had: what is left is freed here, as any answer's.
    }
}

bool PageGapAnswer::anyCompetitorMatched() const
{
    return countedCompetitors(*this) > 0;
}

std::string hostOfUrl(std::string_view url)
{
    return pageHostOf(url);
}

namespace {

// A source of pages in memory given the host table an index has: each site read once, whole.
struct MemoryTables
{
    std::vector<std::string> names;
    std::map<int, PageSiteHosts> tables;
    std::map<int, std::vector<PageGapPage>> pages;

    bool read(const PageGapSource &source, const std::vector<int> &sites, QString *error)
    {
        for (const int site : sites) {
            if (pages.count(site))
                continue;
            std::vector<PageGapPage> &kept = pages[site];
            if (!source.pages(
                    site, [&kept](const PageGapPage &page) { kept.push_back(page); }, error))
                return false;
        }
        std::map<std::string, std::uint32_t> numbers;
        for (const auto &[site, kept] : pages) {
            for (const PageGapPage &page : kept)
                numbers.emplace(hostOfUrl(page.url), 0);
        }
        for (auto &[name, number] : numbers) {
            number = std::uint32_t(names.size());
            names.push_back(name);
        }
        for (const auto &[site, kept] : pages) {
            std::map<std::uint32_t, std::vector<std::uint32_t>> ordinals;
            for (std::uint32_t i = 0; i < kept.size(); ++i)
                ordinals[numbers[hostOfUrl(kept[i].url)]].push_back(i);
            PageSiteHosts &table = tables[site];
            for (const auto &[host, list] : ordinals)
                table.add(host, list);
        }
        return true;
    }

    PageGapSource over(const PageGapSource &source)
    {
        PageGapSource out = source;
        out.hostCount = [this] { return std::uint32_t(names.size()); };
        out.siteHosts = [this](int site, PageSiteHosts *table, QString *) {
            const auto found = tables.find(site);
            *table = found == tables.end() ? PageSiteHosts() : found->second;
            return true;
        };
        out.hostNames
            = [this](const std::vector<std::uint32_t> &ascending, std::vector<std::string> *found, QString *) {
                  found->clear();
                  for (const std::uint32_t host : ascending)
                      found->push_back(names[host]);
                  return true;
              };
        out.pagesAt = [this](int site, const std::vector<std::uint32_t> &ordinals,
                          const std::function<void(PageGapPage &)> &visit, QString *) {
            // Read from several threads at once: looked up, never inserted.
            const std::vector<PageGapPage> &kept = pages.at(site);
            for (const std::uint32_t ordinal : ordinals) {
                PageGapPage page = kept[ordinal];
                visit(page);
            }
            return true;
        };
        return out;
    }
};

struct Candidate
{
    std::uint32_t host;
    int count;
    int rank;
};

} // namespace

namespace {

// You and the competitors as chosen sites of the index; a competitor given twice points at the first.
void matchSites(const PageGapSource &source, const QString &you, const QStringList &them, PageGapAnswer &answer)
{
    const auto match = [&source](const QString &address) {
        PageGapSite m { address, source.siteOf(address), {} };
        if (m.site && source.siteName)
            m.name = source.siteName(*m.site);
        return m;
    };
    answer.you = match(you);
    for (const QString &address : them) {
        PageGapSite m = match(address);
        for (std::size_t k = 0; k < answer.them.size() && m.site; ++k) {
            if (answer.them[k].site == m.site && answer.them[k].sameAs < 0)
                m.sameAs = int(k);
        }
        answer.them.push_back(std::move(m));
    }
}

bool counted(const PageGapAnswer &answer, std::size_t k)
{
    return answer.them[k].site && answer.them[k].sameAs < 0;
}

// An index without host tables has its sites read into memory once, whole.
bool readIntoMemory(const PageGapSource &given, PageGapAnswer &answer, MemoryTables &memory)
{
    std::vector<int> sites;
    for (std::size_t k = 0; k < answer.them.size(); ++k) {
        if (counted(answer, k))
            sites.push_back(*answer.them[k].site);
    }
    if (answer.you.site)
        sites.push_back(*answer.you.site);
    return memory.read(given, sites, &answer.error);
}

// Who links to whom, by host number: each competitor's host table, and a mask a host of the competitors it
// links to.
struct LinkMasks
{
    std::vector<PageSiteHosts> tables;
    std::vector<std::uint16_t> masks;
    PageSiteHosts yours;
};

bool readMasks(const PageGapSource &source, PageGapAnswer &answer, LinkMasks &links)
{
    const std::size_t n = answer.them.size();
    links.tables.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (counted(answer, k) && !source.siteHosts(*answer.them[k].site, &links.tables[k], &answer.error))
            return false;
    }
    const std::uint32_t hosts = source.hostCount();
    links.masks.assign(hosts, 0);
    for (std::size_t k = 0; k < n; ++k) {
        for (const std::uint32_t host : links.tables[k].hosts) {
            if (host < hosts)
                links.masks[host] = std::uint16_t(links.masks[host] | (1u << k));
        }
    }
    return !answer.you.site || source.siteHosts(*answer.you.site, &links.yours, &answer.error);
}

// The hosts that make the minimum, most competitors first, then by rank and name, up to the limit.
bool chooseCandidates(const PageGapSource &source, const LinkMasks &links, int minimum, quint64 limit,
    PageGapAnswer &answer, std::vector<Candidate> &candidates)
{
    for (std::uint32_t host = 0; host < links.masks.size(); ++host) {
        const int count = __builtin_popcount(links.masks[host]);
        if (count >= std::max(minimum, 1))
            candidates.push_back({ host, count, -1 });
    }
    if (source.rankOf && !candidates.empty()) {
        std::vector<std::uint32_t> numbers;
        numbers.reserve(candidates.size());
        for (const Candidate &c : candidates)
            numbers.push_back(c.host);
        std::vector<std::string> names;
        if (!source.hostNames(numbers, &names, &answer.error))
            return false;
        for (std::size_t i = 0; i < candidates.size(); ++i)
            candidates[i].rank = source.rankOf(names[i]);
    }
    answer.total = candidates.size();
    // Hosts are numbered in byte order of their names: the number breaks ties as the name would.
    const auto before = [](const Candidate &a, const Candidate &b) {
        if (a.count != b.count)
            return a.count > b.count;
        if (a.rank != b.rank)
            return a.rank > b.rank;
        return a.host < b.host;
    };
    const std::size_t shown = limit && candidates.size() > limit ? std::size_t(limit) : candidates.size();
    std::partial_sort(candidates.begin(), candidates.begin() + std::ptrdiff_t(shown), candidates.end(), before);
    candidates.resize(shown);
    return true;
}

bool fillRows(const PageGapSource &source, const LinkMasks &links, const std::vector<Candidate> &candidates,
    PageGapAnswer &answer)
{
    const std::size_t n = answer.them.size();
    std::vector<std::uint32_t> ascending;
    ascending.reserve(candidates.size());
    for (const Candidate &c : candidates)
        ascending.push_back(c.host);
    std::sort(ascending.begin(), ascending.end());
    std::vector<std::string> names;
    if (!source.hostNames(ascending, &names, &answer.error))
        return false;
    for (const Candidate &c : candidates) {
        PageGapRow row;
        row.site = names[std::size_t(std::lower_bound(ascending.begin(), ascending.end(), c.host) - ascending.begin())];
        row.competitors = links.masks[c.host];
        row.count = c.count;
        row.linksYou = links.yours.find(c.host).has_value();
        row.rank = c.rank;
        row.pageCounts.assign(n, 0);
        for (std::size_t k = 0; k < n; ++k) {
            if (const auto entry = links.tables[k].find(c.host))
                row.pageCounts[k] = links.tables[k].pages[*entry];
        }
        answer.rows.push_back(std::move(row));
    }
    return true;
}

// Only the pages shown are opened, each site's in the index's order; a site that gives fewer than its table
// promised empties the answer. Sites are read at once, each on its own thread: decoding their blocks is most
// of a gap's time, and each fills only its own competitor's lists.
void keepShownPages(const PageGapSource &source, const LinkMasks &links, const std::vector<Candidate> &candidates,
    std::size_t pagesPerCompetitor, PageGapAnswer &answer)
{
    const std::size_t n = answer.them.size();
    for (PageGapRow &row : answer.rows)
        row.pages.resize(n);
    std::vector<std::size_t> sites;
    for (std::size_t k = 0; k < n; ++k) {
        if (counted(answer, k))
            sites.push_back(k);
    }
    // Per site: the ordinals wanted, ascending, each with its row.
    std::vector<std::vector<std::pair<std::uint32_t, std::size_t>>> wanted(sites.size());
    std::size_t total = 0;
    for (std::size_t s = 0; s < sites.size(); ++s) {
        const std::size_t k = sites[s];
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (const auto entry = links.tables[k].find(candidates[i].host)) {
                for (const std::uint32_t ordinal : links.tables[k].ordinals(*entry, pagesPerCompetitor))
                    wanted[s].emplace_back(ordinal, i);
            }
        }
        std::sort(wanted[s].begin(), wanted[s].end());
        total += wanted[s].size();
    }
    // A few pages are read sooner than threads are started.
    constexpr std::size_t kFewPages = 1024;
    std::vector<QString> errors(n);
    std::vector<char> failed(n, 0);
    parallelFor(total < kFewPages ? 1 : int(sites.size()), int(sites.size()), [&](int s) {
        const std::size_t k = sites[std::size_t(s)];
        const std::vector<std::pair<std::uint32_t, std::size_t>> &pages = wanted[std::size_t(s)];
        if (pages.empty())
            return;
        std::vector<std::uint32_t> ordinals;
        ordinals.reserve(pages.size());
        for (const auto &[ordinal, row] : pages)
            ordinals.push_back(ordinal);
        std::size_t next = 0;
        const bool read = source.pagesAt(
            *answer.them[k].site, ordinals,
            [&](PageGapPage &page) {
                if (next < pages.size())
                    answer.rows[pages[next].second].pages[k].push_back(std::move(page));
                ++next;
            },
            &errors[k]);
        failed[k] = !read || next != pages.size();
    });
    for (std::size_t k = 0; k < n; ++k) {
        if (!failed[k])
            continue;
        answer.error = !errors[k].isEmpty() ? errors[k]
                                            : QStringLiteral("pages of site %1 are missing").arg(*answer.them[k].site);
        answer.rows.clear();
        return;
    }
}

} // namespace

PageGapAnswer pageGapOf(const PageGapSource &given, const QString &you, const QStringList &them, int minimum,
    quint64 limit, std::size_t pagesPerCompetitor)
{
    PageGapAnswer answer;
    answer.minimum = minimum;
    answer.limit = limit;
    answer.pagesPerCompetitor = pagesPerCompetitor;
    answer.ranked = bool(given.rankOf);
    matchSites(given, you, them, answer);
    MemoryTables memory;
    PageGapSource withTables;
    if (!given.siteHosts) {
        if (!readIntoMemory(given, answer, memory))
            return answer;
        withTables = memory.over(given);
    }
    const PageGapSource &source = given.siteHosts ? given : withTables;
    LinkMasks links;
    std::vector<Candidate> candidates;
    if (!readMasks(source, answer, links) || !chooseCandidates(source, links, minimum, limit, answer, candidates)
        || candidates.empty() || !fillRows(source, links, candidates, answer) || pagesPerCompetitor == 0)
        return answer;
    keepShownPages(source, links, candidates, pagesPerCompetitor, answer);
    return answer;
}

std::string pageGapTable(const PageGapAnswer &answer)
{
    const auto siteLine = [](const PageGapSite &m) {
        return shownText(m.address.toStdString()) + (m.site ? "" : " (not a chosen site of this index)");
    };
    std::string out = "you:  " + siteLine(answer.you) + '\n';
    for (std::size_t k = 0; k < answer.them.size(); ++k) {
        const PageGapSite &m = answer.them[k];
        out += k ? "      " : "them: ";
        out += std::to_string(k + 1) + ' ';
        out += m.sameAs >= 0 ? shownText(m.address.toStdString()) + " (same as " + std::to_string(m.sameAs + 1) + ')'
                             : siteLine(m);
        out += '\n';
    }
    for (const PageGapRow &r : answer.rows) {
        out += '\n' + shownText(r.site);
        if (r.rank >= 0)
            out += "  rank " + std::to_string(r.rank);
        out += "  links to " + std::to_string(r.count) + " of " + std::to_string(countedCompetitors(answer));
        out += !answer.you.site ? ", to you not known\n" : r.linksYou ? ", and to you\n" : ", not to you\n";
        for (std::size_t k = 0; k < r.pages.size(); ++k) {
            if (!r.pageCounts[k])
                continue;
            out += "  to " + std::to_string(k + 1) + ' ' + shownText(answer.them[k].address.toStdString()) + ": "
                + std::to_string(r.pageCounts[k]) + (r.pageCounts[k] == 1 ? " page" : " pages") + '\n';
            for (const PageGapPage &page : r.pages[k]) {
                out += "    " + shownText(page.url);
                if (!page.title.empty())
                    out += "  \"" + shownText(page.title) + '"';
                out += '\n';
                for (const PageGapLink &link : page.links) {
                    out += "      -> " + shownText(link.target) + "  \"" + shownText(link.anchor) + "\"  "
                        + shownText(link.kind);
                    if (link.rel)
                        out += "  " + relText(link.rel);
                    out += '\n';
                }
            }
            if (r.pages[k].size() < r.pageCounts[k])
                out += "    … and " + std::to_string(r.pageCounts[k] - r.pages[k].size()) + " more\n";
        }
    }
    const int competitors = countedCompetitors(answer);
    out += '\n' + std::to_string(answer.total) + (answer.total == 1 ? " site links" : " sites link") + " to at least "
        + std::to_string(answer.minimum) + " of " + std::to_string(competitors)
        + (competitors == 1 ? " competitor" : " competitors");
    if (answer.rows.size() < answer.total)
        out += "; the first " + std::to_string(answer.rows.size()) + " shown (limit " + std::to_string(answer.limit)
            + ')';
    std::size_t gap = 0;
    for (const PageGapRow &r : answer.rows)
        gap += !r.linksYou;
    if (answer.you.site)
        out += "; " + std::to_string(gap) + " of those shown do not link to you\n";
    else
        out += "; you are not a chosen site of this index, so whether they link to you is not known\n";
    return out;
}

std::string pageGapCsv(const PageGapAnswer &answer)
{
    // What the answer could not say goes ahead of the header, as the graph gap's CSV has it.
    std::string out;
    for (const std::string &problem : pageGapProblems(answer))
        out += "# " + problem + "\r\n";
    out += "Site,Rank,Competitors,Links to you,Competitor,Page,Title,Crawled,Target,Anchor,Kind,Rel\r\n";
    for (const PageGapRow &r : answer.rows) {
        const std::string head = csvField(r.site) + ',' + (r.rank >= 0 ? std::to_string(r.rank) : std::string()) + ','
            + std::to_string(r.count) + ','
            + (!answer.you.site  ? "unknown"
                    : r.linksYou ? "yes"
                                 : "no")
            + ',';
        for (std::size_t k = 0; k < r.pages.size(); ++k) {
            for (const PageGapPage &page : r.pages[k]) {
                for (const PageGapLink &link : page.links) {
                    out += head + csvField(answer.them[k].address.toStdString()) + ',' + csvField(page.url) + ','
                        + csvField(page.title) + ',' + csvField(page.date) + ',' + csvField(link.target) + ','
                        + csvField(link.anchor) + ',' + csvField(link.kind) + ',' + csvField(relText(link.rel))
                        + "\r\n";
                }
            }
        }
    }
    return out;
}

namespace {

// One row of the JSON answer, with the comma or line break that leads it.
void appendRowJson(std::string &out, const PageGapAnswer &answer, std::size_t i)
{
    const PageGapRow &r = answer.rows[i];
    std::vector<std::string> linked;
    for (std::size_t k = 0; k < answer.them.size(); ++k) {
        if (r.competitors & (1u << k))
            linked.push_back(answer.them[k].name);
    }
    out += i ? ",\n" : "\n";
    out += "{\"name\":" + jsonString(r.site) + ",\"rank\":" + std::to_string(r.rank)
        + ",\"competitors\":" + std::to_string(r.count) + ",\"links\":" + stringsJson(linked) + ",\"linksYou\":"
        + (!answer.you.site  ? "null"
                : r.linksYou ? "true"
                             : "false")
        + ",\"pages\":[";
    bool first = true;
    for (std::size_t k = 0; k < r.pageCounts.size(); ++k) {
        if (!r.pageCounts[k])
            continue;
        out += first ? "" : ",";
        first = false;
        out += "{\"competitor\":" + jsonString(answer.them[k].name) + ",\"count\":" + std::to_string(r.pageCounts[k])
            + ",\"shown\":[";
        const std::vector<PageGapPage> none;
        const std::vector<PageGapPage> &pages = k < r.pages.size() ? r.pages[k] : none;
        for (std::size_t p = 0; p < pages.size(); ++p) {
            const PageGapPage &page = pages[p];
            out += p ? "," : "";
            // Appended piece by piece: an answer of a thousand rows is megabytes of these.
            out += "{\"url\":";
            appendJsonString(out, page.url);
            out += ",\"title\":";
            appendJsonString(out, page.title);
            out += ",\"date\":";
            appendJsonString(out, page.date);
            out += ",\"links\":[";
            for (std::size_t l = 0; l < page.links.size(); ++l) {
                const PageGapLink &link = page.links[l];
                out += l ? ",{\"target\":" : "{\"target\":";
                appendJsonString(out, link.target);
                out += ",\"anchor\":";
                appendJsonString(out, link.anchor);
                out += ",\"kind\":";
                appendJsonString(out, link.kind);
                out += ",\"rel\":";
                out += relJson(link.rel);
                out += '}';
            }
            out += "]}";
        }
        out += "]}";
    }
    out += "]}";
}

// Pages ahead of a row, the row included: how the rows are cut into pieces of like size.
std::vector<std::size_t> pagesUpTo(const PageGapAnswer &answer)
{
    std::vector<std::size_t> upTo;
    upTo.reserve(answer.rows.size());
    std::size_t pages = 0;
    for (const PageGapRow &r : answer.rows) {
        for (const std::vector<PageGapPage> &list : r.pages)
            pages += list.size();
        upTo.push_back(pages);
    }
    return upTo;
}

} // namespace

std::string pageGapJson(const PageGapAnswer &answer, const std::string &index)
{
    const std::vector<std::size_t> upTo = pagesUpTo(answer);
    const std::size_t shownPages = upTo.empty() ? 0 : upTo.back();
    std::string out;
    out += "{\"index\":" + index + ",\"you\":" + siteJson(answer.you) + ",\"them\":[";
    for (std::size_t k = 0; k < answer.them.size(); ++k)
        out += (k ? "," : "") + siteJson(answer.them[k]);
    out += "],\"min\":" + std::to_string(answer.minimum)
        + ",\"limit\":" + (answer.limit ? std::to_string(answer.limit) : std::string("null"))
        + ",\"total\":" + std::to_string(answer.total) + ",\"shown\":" + std::to_string(answer.rows.size())
        + ",\"ranked\":" + (answer.ranked ? "true" : "false") + ",\"pagesPerCompetitor\":"
        + std::to_string(answer.pagesPerCompetitor) + ",\"youMatched\":" + (answer.you.site ? "true" : "false")
        + ",\"scopeText\":\"the hosts of the linking pages of a page index\""
        + ",\"problems\":" + stringsJson(pageGapProblems(answer)) + ",\"rows\":[";
    // An answer of a thousand rows runs to megabytes: written in pieces on several threads, then joined.
    constexpr std::size_t kPiecePages = 4096;
    const std::size_t pieces = std::min<std::size_t>(8, std::max<std::size_t>(1, shownPages / kPiecePages));
    std::vector<std::size_t> cuts { 0 };
    for (std::size_t p = 1, i = 0; p < pieces; ++p) {
        const std::size_t wanted = shownPages * p / pieces;
        while (i < answer.rows.size() && upTo[i] < wanted)
            ++i;
        cuts.push_back(std::max(cuts.back(), i));
    }
    cuts.push_back(answer.rows.size());
    std::vector<std::string> written(pieces);
    parallelFor(int(pieces), int(pieces), [&](int p) {
        std::string &piece = written[std::size_t(p)];
        const std::size_t from = cuts[std::size_t(p)], to = cuts[std::size_t(p) + 1];
        piece.reserve((to - from) * 256 + ((to ? upTo[to - 1] : 0) - (from ? upTo[from - 1] : 0)) * 320);
        for (std::size_t i = from; i < to; ++i)
            appendRowJson(piece, answer, i);
    });
    std::size_t size = out.size() + 3;
    for (const std::string &piece : written)
        size += piece.size();
    out.reserve(size);
    for (const std::string &piece : written)
        out += piece;
    out += "]}\n";
    return out;
}

std::vector<std::string> pageGapProblems(const PageGapAnswer &answer)
{
    std::vector<std::string> out;
    if (!answer.you.site)
        out.push_back(shownText(answer.you.address.toStdString())
            + " is not a chosen site of this page index: whether a site links to you is not known");
    for (std::size_t k = 0; k < answer.them.size(); ++k) {
        const PageGapSite &m = answer.them[k];
        if (!m.site)
            out.push_back(shownText(m.address.toStdString())
                + " is not a chosen site of this page index: build it with --site for it");
        else if (m.sameAs >= 0)
            out.push_back(shownText(m.address.toStdString()) + " is the same site as competitor "
                + std::to_string(m.sameAs + 1) + ", counted once");
    }
    return out;
}
