// The page index: for each chosen site its linking pages, each with its title, capture and WARC place and
// the links it has to the site. A segment store of its own with four tables: a format record checked at open,
// every other value behind a checksum seeded with its table and key (the store's blocks have their own, seeded
// by the index).
//
//   meta    key → value bytes, u32 checksum ("format" bare): format, sites, scope, crawl, files, listed,
//           sample, skipped, and per site "site.N" = key \t pages \t links
//   pages   u16 site, u32 first ordinal (big-endian: the pages of a site in order; a block of kPagesPerBlock
//           from each multiple of it) → u32 checksum, u8 0 and the block, or u8 1, varint size and the block
//           raw-deflated. The block: varint pages, per page varint bytes its url shares with the one before,
//           then the rest of the url, title, date, WARC file (its key, or its bare name; each a varint length
//           and bytes), varint WARC offset, varint length, varint status, varint link count, per link: target,
//           kind, anchor, u8 rel flags
//   byurl   u32 first hash (the high half of the url's XXH3), u32 block (big-endian) → u32 checksum, then
//           kUrlsPerBlock pages by hash: varint count, per page varint hash less the one before (the first's
//           less the key's), varint site, varint ordinal
//   hosts   the gap's table, so that a gap reads no page but those it shows; every value behind a checksum:
//           "n" u32 block → the linking pages' hosts, numbered in byte order (meta "hosts" says how many),
//                kHostsPerBlock a block, each a varint prefix shared with the one before, varint length, bytes
//           "s" u16 site → varint entries, per entry varint host number less the one before, varint pages,
//                varint bytes of its runs; then the runs: per entry its pages' ordinals as (varint distance
//                from the end of the run before, varint length)
// Ordinals run from 0 per site in byte order of the page's address.
#pragma once

#include "store/LinkIndex.h"
#include "store/Segment.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct libdeflate_compressor;

namespace PageFormat {
inline constexpr const char *kFormatVersion = "pages-5";
inline constexpr std::uint32_t kHostsPerBlock = 64;
inline constexpr std::uint32_t kPagesPerBlock = 64;
inline constexpr std::uint32_t kUrlsPerBlock = 128;
} // namespace PageFormat

struct PageLink
{
    std::string target;
    std::string kind;
    std::string anchor;
    std::uint8_t rel = 0;
    bool operator==(const PageLink &) const = default;
};

struct PageEntry
{
    std::string url;
    std::string title;
    std::string date;
    std::string warcFile;
    std::uint64_t warcOffset = 0;
    std::uint64_t warcLength = 0;
    std::uint16_t status = 0;
    std::vector<PageLink> links;
    bool operator==(const PageEntry &) const = default;
};

// The host of an absolute http(s) address, lower case, without a port; empty when it has none. What the gap
// counts a linking page under.
std::string pageHostOf(std::string_view url);

// The linking hosts of one site, ascending by their numbers, each with its pages' ordinals.
struct PageSiteHosts
{
    std::vector<std::uint32_t> hosts;
    std::vector<std::uint32_t> pages;
    std::vector<std::uint32_t> runsAt; // where each entry's runs start in `runs`, and their end
    std::string runs;

    // `ordinals` ascending, the host above the last one added.
    void add(std::uint32_t host, const std::vector<std::uint32_t> &ordinals);
    // The entry of a host, if it has one.
    std::optional<std::size_t> find(std::uint32_t host) const;
    // The first `max` ordinals of an entry, ascending.
    std::vector<std::uint32_t> ordinals(std::size_t entry, std::size_t max) const;
};

struct PageSite
{
    std::string key;
    std::uint64_t pages = 0;
    std::uint64_t links = 0;
};

class PageIndexWriter
{
public:
    PageIndexWriter() = default;
    ~PageIndexWriter();
    PageIndexWriter(const PageIndexWriter &) = delete;
    PageIndexWriter &operator=(const PageIndexWriter &) = delete;

    // A new index in a folder (made if missing; an index already there is replaced once finish() succeeds). The
    // last argument is no longer used: the store has no map to size.
    bool create(const QString &folder, QString *error, std::size_t unused = 0);
    // Pages in ascending (site, ordinal) order, ordinals from 0 without gaps.
    bool addPage(std::uint16_t site, std::uint32_t ordinal, const PageEntry &page, QString *error);
    bool setMeta(std::string_view key, std::string_view value, QString *error);
    // Writes the tables and then the store's table of contents, so an index without one was never finished.
    bool finish(QString *error);

private:
    struct HostRuns
    {
        std::uint32_t host = 0; // its number in m_hostNames
        std::vector<std::uint32_t> ordinals;
    };
    bool put(std::unique_ptr<SegmentWriter> &out, std::string_view key, std::string_view value, QString *error);
    void closeSite();
    bool flushBlock(QString *error);
    bool putUrls(QString *error);
    bool putHosts(QString *error);

    std::unique_ptr<SegmentStoreWriter> m_store;
    std::unique_ptr<SegmentWriter> m_pagesOut;
    std::map<std::string, std::string> m_meta; // written last, in key order
    // The gap's table as the pages come: hosts by first sight, each site's entries once the site is done.
    std::unordered_map<std::string, std::uint32_t> m_hostNumbers;
    std::vector<const std::string *> m_hostNames; // the keys of m_hostNumbers
    std::unordered_map<std::uint32_t, std::size_t> m_siteEntry;
    std::vector<HostRuns> m_siteRuns;
    std::map<std::uint16_t, std::vector<HostRuns>> m_doneSites;
    std::optional<std::pair<std::uint16_t, std::uint32_t>> m_last;
    // The pages of the block being filled, of one site from an ordinal that is a multiple of kPagesPerBlock.
    std::vector<PageEntry> m_block;
    libdeflate_compressor *m_compressor = nullptr;
    // Every page by the hash of its address, sorted and written at the end: 12 bytes a page meanwhile.
    struct Url
    {
        std::uint32_t hash;
        std::uint16_t site;
        std::uint32_t ordinal;
    };
    std::vector<Url> m_urls;
};

class PageIndex
{
public:
    PageIndex() = default;
    ~PageIndex();
    PageIndex(const PageIndex &) = delete;
    PageIndex &operator=(const PageIndex &) = delete;

    // Whether a folder holds a page index (by its format record), without opening it for reading.
    static bool isPageIndex(const QString &folder);

    bool open(const QString &folder, QString *error);
    std::optional<std::string> meta(std::string_view key) const;
    const std::vector<PageSite> &sites() const { return m_sites; }
    std::string scope() const { return m_scope; }

    // Page `ordinal` of `site`; false when there is none or it is damaged (then error says so).
    bool page(std::uint16_t site, std::uint32_t ordinal, PageEntry *out, ReadError *error) const;
    // The pages of a site at these ordinals, in their order, read with a block once for the
    // pages in a row); each visited in place, for the visitor to move from. False at the first one missing or
    // damaged.
    bool pages(std::uint16_t site, const std::vector<std::uint32_t> &ordinals,
        const std::function<void(PageEntry &)> &visit, ReadError *error) const;
    // The (site, ordinal) of every page with this address.
    std::vector<std::pair<std::uint16_t, std::uint32_t>> findPage(std::string_view url, ReadError *error) const;
    // Reads every value and calls `damage` for each one that fails its checksum or does not decode, and for a
    // site whose pages are not numbered 0..N-1 as its meta says; returns how many were found.
    quint64 check(const std::function<void(const std::string &)> &damage) const;
    // The gap's table: how many linking hosts the index numbers, a site's hosts, and the names of hosts by
    // their numbers (`ascending`; out in that order).
    std::uint32_t hostCount() const { return m_hostCount; }
    bool siteHosts(std::uint16_t site, PageSiteHosts *out, ReadError *error) const;
    bool hostNames(const std::vector<std::uint32_t> &ascending, std::vector<std::string> *out, ReadError *error) const;
    // Every key and value as text, for comparing two indexes.
    bool dump(std::string *out, QString *error) const;

private:
    bool hostValue(std::string_view key, std::string *payload, ReadError *error) const;
    void checkHosts(const std::vector<std::map<std::string, std::vector<std::uint32_t>>> &expected,
        const std::vector<bool> &unread, const std::function<void(const std::string &)> &fault) const;

    SegmentStore m_store;
    int m_meta = -1, m_pages = -1, m_byUrl = -1, m_hosts = -1;
    std::uint32_t m_hostCount = 0;
    std::map<std::string, std::string, std::less<>> m_metaValues;
    std::vector<PageSite> m_sites;
    std::string m_scope;
};
