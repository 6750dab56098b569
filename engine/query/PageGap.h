// The link gap over a page index: the prospect sites (the hosts of linking pages) that link to at least K of up
// to ten competitors, each with its linking pages to each competitor and their anchors, and whether it links
// to you too. Read from the index one chosen site at a time; only the pages of the rows shown are kept whole.
#pragma once

#include "query/Gap.h"
#include "store/PageIndex.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct PageGapLink
{
    std::string target;
    std::string anchor;
    std::string kind;
    std::uint8_t rel = 0; // bits: 1 nofollow, 2 ugc, 4 sponsored
};

struct PageGapPage
{
    std::string url;
    std::string title;
    std::string date;
    std::vector<PageGapLink> links;
};

// What the gap reads of a page index; a source over the index, or over pages in memory in tests.
struct PageGapSource
{
    // The index's table of linking hosts, so that a gap opens only the pages it shows; a source without
    // `siteHosts` is read whole through `pages` instead. Hosts are numbered in byte order of their names.
    std::function<std::uint32_t()> hostCount;
    std::function<bool(int site, PageSiteHosts *out, QString *error)> siteHosts;
    std::function<bool(const std::vector<std::uint32_t> &ascending, std::vector<std::string> *out, QString *error)>
        hostNames;
    // The pages of a site at these ordinals, visited in their order, each the visitor's to move from. Called
    // for several sites at once, from as many threads.
    std::function<bool(int site, const std::vector<std::uint32_t> &ordinals,
        const std::function<void(PageGapPage &)> &visit, QString *error)>
        pagesAt;

    // The chosen site an address belongs to, if any.
    std::function<std::optional<int>(const QString &address)> siteOf;
    // The key a chosen site is matched by (its host, or its registrable domain).
    std::function<std::string(int site)> siteName;
    // Every linking page of a site, in the index's order; false with *error when a read fails.
    std::function<bool(int site, const std::function<void(const PageGapPage &)> &visit, QString *error)> pages;
    // The rank (0-10) of a host in a graph given beside the index; empty, or -1, for none.
    std::function<int(std::string_view host)> rankOf;
};

struct PageGapSite
{
    QString address;
    std::optional<int> site; // the chosen site it matched
    std::string name; // that site's key
    int sameAs = -1; // a competitor given twice: the first one
};

struct PageGapRow
{
    std::string site; // the prospect: a linking page's host
    int rank = -1;
    std::uint16_t competitors = 0; // bit i: links to them[i]
    int count = 0;
    bool linksYou = false;
    // Per competitor (them order): its linking pages from this site, the first `pagesPerCompetitor` of
    // them, and how many there are.
    std::vector<std::vector<PageGapPage>> pages;
    std::vector<quint64> pageCounts;
};

struct PageGapAnswer
{
    PageGapSite you;
    std::vector<PageGapSite> them;
    int minimum = 1;
    quint64 limit = 0; // 0: every row
    std::size_t pagesPerCompetitor = 0;
    quint64 total = 0; // rows before the limit
    bool ranked = false; // ranks came from a graph
    std::vector<PageGapRow> rows;
    QString error; // a read of the index failed: the answer is not to be shown

    PageGapAnswer() = default;
    PageGapAnswer(const PageGapAnswer &) = default;
    PageGapAnswer(PageGapAnswer &&) = default;
    PageGapAnswer &operator=(const PageGapAnswer &) = default;
    PageGapAnswer &operator=(PageGapAnswer &&) = default;
    ~PageGapAnswer();

    bool anyCompetitorMatched() const;
};

inline constexpr std::size_t kPagesPerCompetitor = 10;

// The host of an absolute http(s) address, lower case, without a port; empty when it has none.
std::string hostOfUrl(std::string_view url);

PageGapAnswer pageGapOf(const PageGapSource &source, const QString &you, const QStringList &them, int minimum,
    quint64 limit, std::size_t pagesPerCompetitor = kPagesPerCompetitor);

// The answer written out as the graph gap's is: a table, CSV (one line a linking page) and JSON.
std::string pageGapTable(const PageGapAnswer &answer);
std::string pageGapCsv(const PageGapAnswer &answer);
// JSON in the graph gap's shape (what serve's page reads), each row with its pages; `index` the JSON object
// that describes the index.
std::string pageGapJson(const PageGapAnswer &answer, const std::string &index);
// The addresses that matched no chosen site (or repeated another), one line each, to tell the user.
std::vector<std::string> pageGapProblems(const PageGapAnswer &answer);
