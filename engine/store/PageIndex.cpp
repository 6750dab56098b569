#include "store/PageIndex.h"

#include "store/IndexFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <libdeflate.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <tuple>

namespace {

constexpr const char *kMetaDb = "meta";
constexpr const char *kPagesDb = "pages";
constexpr const char *kByUrlDb = "byurl";
constexpr const char *kHostsDb = "hosts";
// The tables' numbers in the store, in the order create() names them.
constexpr std::uint32_t kMetaTable = 0;
constexpr std::uint32_t kPagesTable = 1;
constexpr std::uint32_t kByUrlTable = 2;
constexpr std::uint32_t kHostsTable = 3;
// Seeds of the checksums, apart from the graph index's.
constexpr auto kMetaSeed = IndexFormat::Db(17);
constexpr auto kPagesSeed = IndexFormat::Db(18);
constexpr auto kByUrlSeed = IndexFormat::Db(19);
constexpr auto kHostsSeed = IndexFormat::Db(20);

std::string hostBlockKey(std::uint32_t block)
{
    std::string key(5, 'n');
    for (int i = 0; i < 4; ++i)
        key[1 + std::size_t(i)] = char(block >> (24 - 8 * i));
    return key;
}

std::string siteHostsKey(std::uint16_t site)
{
    return { 's', char(site >> 8), char(site) };
}

std::string encodeSiteHosts(const PageSiteHosts &table)
{
    std::string out;
    IndexFormat::appendVarint(out, table.hosts.size());
    for (std::size_t i = 0; i < table.hosts.size(); ++i) {
        IndexFormat::appendVarint(out, table.hosts[i] - (i ? table.hosts[i - 1] : 0));
        IndexFormat::appendVarint(out, table.pages[i]);
        IndexFormat::appendVarint(out, table.runsAt[i + 1] - table.runsAt[i]);
    }
    return out + table.runs;
}

// Also checks what the gap relies on: hosts ascending and below `hostCount`, runs that hold the pages counted.
bool decodeSiteHosts(std::string_view bytes, std::uint32_t hostCount, PageSiteHosts *table)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    std::uint64_t count = 0;
    if (!IndexFormat::readVarint(&p, end, &count) || count > bytes.size())
        return false;
    *table = {};
    table->hosts.reserve(std::size_t(count));
    table->pages.reserve(std::size_t(count));
    table->runsAt.reserve(std::size_t(count) + 1);
    table->runsAt.push_back(0);
    std::uint64_t host = 0, runs = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t delta = 0, pages = 0, size = 0;
        if (!IndexFormat::readVarint(&p, end, &delta) || !IndexFormat::readVarint(&p, end, &pages)
            || !IndexFormat::readVarint(&p, end, &size) || (i && delta == 0) || pages == 0 || pages > 0xffffffffu)
            return false;
        host += delta;
        runs += size;
        if (host >= hostCount || runs > bytes.size())
            return false;
        table->hosts.push_back(std::uint32_t(host));
        table->pages.push_back(std::uint32_t(pages));
        table->runsAt.push_back(std::uint32_t(runs));
    }
    if (runs != std::uint64_t(end - p))
        return false;
    // The runs are read only for the rows shown (ordinals() stops at a bad one); check compares them all.
    table->runs.assign(reinterpret_cast<const char *>(p), std::size_t(runs));
    return true;
}

std::string pageKey(std::uint16_t site, std::uint32_t ordinal)
{
    std::string key(6, '\0');
    key[0] = char(site >> 8);
    key[1] = char(site);
    for (int i = 0; i < 4; ++i)
        key[2 + std::size_t(i)] = char(ordinal >> (24 - 8 * i));
    return key;
}

std::uint32_t urlHash(std::string_view url)
{
    return std::uint32_t(XXH3_64bits(url.data(), url.size()) >> 32);
}

std::string urlBlockKey(std::uint32_t hash, std::uint32_t block)
{
    std::string key(8, '\0');
    for (int i = 0; i < 4; ++i) {
        key[std::size_t(i)] = char(hash >> (24 - 8 * i));
        key[4 + std::size_t(i)] = char(block >> (24 - 8 * i));
    }
    return key;
}

struct UrlEntry
{
    std::uint32_t hash;
    std::uint16_t site;
    std::uint32_t ordinal;
};

// A block of address entries: varint count, each entry's hash less the one before (the first's less the key's),
// its site and its ordinal.
bool decodeUrlBlock(std::string_view key, std::string_view bytes, std::vector<UrlEntry> *out)
{
    if (key.size() != 8)
        return false;
    const auto *k = reinterpret_cast<const unsigned char *>(key.data());
    std::uint64_t hash = std::uint64_t(k[0]) << 24 | std::uint64_t(k[1]) << 16 | std::uint64_t(k[2]) << 8 | k[3];
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    std::uint64_t count = 0;
    if (!IndexFormat::readVarint(&p, end, &count) || count == 0 || count > bytes.size())
        return false;
    out->clear();
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t delta = 0, site = 0, ordinal = 0;
        if (!IndexFormat::readVarint(&p, end, &delta) || !IndexFormat::readVarint(&p, end, &site)
            || !IndexFormat::readVarint(&p, end, &ordinal) || site > 0xffff || ordinal > 0xffffffffu
            || (hash += delta) > 0xffffffffu)
            return false;
        out->push_back({ std::uint32_t(hash), std::uint16_t(site), std::uint32_t(ordinal) });
    }
    return p == end;
}

std::uint64_t keySeed(std::string_view key)
{
    return IndexFormat::keyOf(key);
}

std::string sealed(IndexFormat::Db db, std::string_view key, std::string_view payload)
{
    std::string value;
    IndexFormat::appendU32(value, IndexFormat::checksum(db, keySeed(key), payload.data(), payload.size()));
    value.append(payload);
    return value;
}

// The payload of a checksummed value; nullopt when it fails its checksum.
std::optional<std::string_view> opened(IndexFormat::Db db, std::string_view key, std::string_view value)
{
    if (value.size() < 4)
        return std::nullopt;
    const auto *p = reinterpret_cast<const unsigned char *>(value.data());
    const std::string_view payload(value.data() + 4, value.size() - 4);
    if (IndexFormat::readU32(p) != IndexFormat::checksum(db, keySeed(key), payload.data(), payload.size()))
        return std::nullopt;
    return payload;
}

std::string encodePage(const PageEntry &page)
{
    std::string out;
    IndexFormat::appendBytes(out, page.url);
    IndexFormat::appendBytes(out, page.title);
    IndexFormat::appendBytes(out, page.date);
    IndexFormat::appendBytes(out, page.warcFile);
    IndexFormat::appendVarint(out, page.warcOffset);
    IndexFormat::appendVarint(out, page.warcLength);
    IndexFormat::appendVarint(out, page.status);
    IndexFormat::appendVarint(out, page.links.size());
    for (const PageLink &link : page.links) {
        IndexFormat::appendBytes(out, link.target);
        IndexFormat::appendBytes(out, link.kind);
        IndexFormat::appendBytes(out, link.anchor);
        out.push_back(char(link.rel));
    }
    return out;
}

// One page from *p on; *p is left after it.
bool readPage(const unsigned char **p, const unsigned char *end, PageEntry *page)
{
    std::uint64_t status = 0, count = 0;
    if (!IndexFormat::readBytes(p, end, &page->url) || !IndexFormat::readBytes(p, end, &page->title)
        || !IndexFormat::readBytes(p, end, &page->date) || !IndexFormat::readBytes(p, end, &page->warcFile)
        || !IndexFormat::readVarint(p, end, &page->warcOffset) || !IndexFormat::readVarint(p, end, &page->warcLength)
        || !IndexFormat::readVarint(p, end, &status) || status > 0xffff || !IndexFormat::readVarint(p, end, &count)
        || count > std::uint64_t(end - *p))
        return false;
    page->status = std::uint16_t(status);
    page->links.resize(std::size_t(count));
    for (PageLink &link : page->links) {
        if (!IndexFormat::readBytes(p, end, &link.target) || !IndexFormat::readBytes(p, end, &link.kind)
            || !IndexFormat::readBytes(p, end, &link.anchor) || *p >= end)
            return false;
        link.rel = *(*p)++;
    }
    return true;
}

// A block of a site's pages: varint count, then each page as encodePage writes it, its address as the bytes it
// shares with the one before and the rest. Stored behind a flag byte: 0 as is, 1 raw-deflated after a varint
// of its size.
constexpr unsigned char kDeflated = 1;
constexpr std::size_t kMaxBlockBytes = std::size_t(64) << 20;

std::string encodeBlock(const std::vector<PageEntry> &pages)
{
    std::string out;
    IndexFormat::appendVarint(out, pages.size());
    std::string_view before;
    for (const PageEntry &page : pages) {
        std::size_t shared = 0;
        while (shared < before.size() && shared < page.url.size() && before[shared] == page.url[shared])
            ++shared;
        IndexFormat::appendVarint(out, shared);
        PageEntry rest = page;
        rest.url.erase(0, shared);
        out += encodePage(rest);
        before = page.url;
    }
    return out;
}

bool decodeBlock(std::string_view bytes, std::vector<PageEntry> *pages)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    std::uint64_t count = 0;
    if (!IndexFormat::readVarint(&p, end, &count) || count == 0 || count > PageFormat::kPagesPerBlock)
        return false;
    pages->resize(std::size_t(count));
    const std::string *before = nullptr;
    for (PageEntry &page : *pages) {
        std::uint64_t shared = 0;
        if (!IndexFormat::readVarint(&p, end, &shared) || shared > (before ? before->size() : 0)
            || !readPage(&p, end, &page))
            return false;
        if (shared)
            page.url.insert(0, *before, 0, std::size_t(shared));
        before = &page.url;
    }
    return p == end;
}

// A block's stored bytes: deflated when that is smaller.
std::string packBlock(libdeflate_compressor *compressor, const std::string &raw)
{
    std::string packed(1, char(kDeflated));
    IndexFormat::appendVarint(packed, raw.size());
    const std::size_t head = packed.size();
    packed.resize(head + libdeflate_deflate_compress_bound(compressor, raw.size()));
    const std::size_t size
        = libdeflate_deflate_compress(compressor, raw.data(), raw.size(), packed.data() + head, packed.size() - head);
    if (size == 0 || head + size >= raw.size() + 1)
        return char(0) + raw;
    packed.resize(head + size);
    return packed;
}

bool unpackBlock(std::string_view stored, std::string *raw)
{
    if (stored.empty())
        return false;
    if (stored[0] == 0) {
        raw->assign(stored.substr(1));
        return true;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(stored.data()) + 1;
    const auto *end = reinterpret_cast<const unsigned char *>(stored.data()) + stored.size();
    std::uint64_t size = 0;
    if (stored[0] != char(kDeflated) || !IndexFormat::readVarint(&p, end, &size) || size > kMaxBlockBytes)
        return false;
    raw->resize(std::size_t(size));
    thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor *)> decompressor(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    std::size_t out = 0;
    return decompressor
        && libdeflate_deflate_decompress(decompressor.get(), p, std::size_t(end - p), raw->data(), raw->size(), &out)
        == LIBDEFLATE_SUCCESS
        && out == size;
}

} // namespace

std::string pageHostOf(std::string_view url)
{
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    std::string_view authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        authority = authority.substr(0, authority.find(']') + 1);
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        authority = authority.substr(0, colon);
    }
    while (!authority.empty() && authority.back() == '.')
        authority.remove_suffix(1);
    std::string host(authority);
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return host;
}

// --- The gap's table

void PageSiteHosts::add(std::uint32_t host, const std::vector<std::uint32_t> &ordinals)
{
    if (runsAt.empty())
        runsAt.push_back(0);
    hosts.push_back(host);
    pages.push_back(std::uint32_t(ordinals.size()));
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < ordinals.size();) {
        std::size_t j = i + 1;
        while (j < ordinals.size() && ordinals[j] == ordinals[j - 1] + 1)
            ++j;
        IndexFormat::appendVarint(runs, ordinals[i] - end);
        IndexFormat::appendVarint(runs, j - i);
        end = std::uint64_t(ordinals[j - 1]) + 1;
        i = j;
    }
    runsAt.push_back(std::uint32_t(runs.size()));
}

std::optional<std::size_t> PageSiteHosts::find(std::uint32_t host) const
{
    const auto it = std::lower_bound(hosts.begin(), hosts.end(), host);
    if (it == hosts.end() || *it != host)
        return std::nullopt;
    return std::size_t(it - hosts.begin());
}

std::vector<std::uint32_t> PageSiteHosts::ordinals(std::size_t entry, std::size_t max) const
{
    std::vector<std::uint32_t> out;
    const auto *p = reinterpret_cast<const unsigned char *>(runs.data()) + runsAt[entry];
    const auto *end = reinterpret_cast<const unsigned char *>(runs.data()) + runsAt[entry + 1];
    std::uint64_t at = 0;
    while (out.size() < max && p < end) {
        std::uint64_t gap = 0, length = 0;
        if (!IndexFormat::readVarint(&p, end, &gap) || !IndexFormat::readVarint(&p, end, &length) || length == 0
            || at + gap + length > 0x100000000u)
            break;
        at += gap;
        for (std::uint64_t i = 0; i < length && out.size() < max; ++i)
            out.push_back(std::uint32_t(at + i));
        at += length;
    }
    return out;
}

// --- Writing

PageIndexWriter::~PageIndexWriter()
{
    if (m_compressor)
        libdeflate_free_compressor(m_compressor);
}

bool PageIndexWriter::create(const QString &folder, QString *error, std::size_t)
{
    // The pages go in already deflated a block at a time; the other tables are small enough to stay plain.
    m_store = std::make_unique<SegmentStoreWriter>();
    if (!m_store->create(
            folder, { { kMetaDb, false }, { kPagesDb, false }, { kByUrlDb, false }, { kHostsDb, false } }, error))
        return false;
    m_pagesOut = m_store->segment(kPagesTable, 0);
    if (!m_pagesOut) {
        *error = QStringLiteral("the page index cannot be written (%1)").arg(m_store->errorString());
        return false;
    }
    return true;
}

bool PageIndexWriter::put(
    std::unique_ptr<SegmentWriter> &out, std::string_view key, std::string_view value, QString *error)
{
    if (out->add(key, value))
        return true;
    *error = QStringLiteral("the page index cannot be written (%1)").arg(out->errorString());
    return false;
}

bool PageIndexWriter::addPage(std::uint16_t site, std::uint32_t ordinal, const PageEntry &page, QString *error)
{
    if (!m_pagesOut) {
        *error = QStringLiteral("the page index cannot be written (not created)");
        return false;
    }
    const std::pair<std::uint16_t, std::uint32_t> at { site, ordinal };
    // A page's block is found from its ordinal: the ordinals of a site run from 0 without gaps.
    if (m_last ? (m_last->first == site ? ordinal != m_last->second + 1 : site < m_last->first || ordinal != 0)
               : ordinal != 0) {
        *error = QStringLiteral("pages out of order");
        return false;
    }
    if (m_last && m_last->first != site) {
        if (!flushBlock(error))
            return false;
        closeSite();
    }
    m_last = at;
    std::string host = pageHostOf(page.url);
    const auto [number, added] = m_hostNumbers.try_emplace(std::move(host), std::uint32_t(m_hostNames.size()));
    if (added)
        m_hostNames.push_back(&number->first);
    const auto [entry, first] = m_siteEntry.try_emplace(number->second, m_siteRuns.size());
    if (first)
        m_siteRuns.push_back({ number->second, {} });
    m_siteRuns[entry->second].ordinals.push_back(ordinal);
    m_urls.push_back({ urlHash(page.url), site, ordinal });
    m_block.push_back(page);
    return m_block.size() < PageFormat::kPagesPerBlock || flushBlock(error);
}

bool PageIndexWriter::flushBlock(QString *error)
{
    if (m_block.empty())
        return true;
    if (!m_compressor && !(m_compressor = libdeflate_alloc_compressor(6))) {
        *error = QStringLiteral("the page index cannot be written (no compressor)");
        return false;
    }
    const std::string key = pageKey(m_last->first, m_last->second + 1 - std::uint32_t(m_block.size()));
    const std::string value = sealed(kPagesSeed, key, packBlock(m_compressor, encodeBlock(m_block)));
    m_block.clear();
    return put(m_pagesOut, key, value, error);
}

bool PageIndexWriter::setMeta(std::string_view key, std::string_view value, QString *error)
{
    if (!m_store) {
        *error = QStringLiteral("the page index cannot be written (not created)");
        return false;
    }
    // Written in key order at the end, as the store wants.
    m_meta[std::string(key)] = key == "format" ? std::string(value) : sealed(kMetaSeed, key, value);
    return true;
}

void PageIndexWriter::closeSite()
{
    if (m_last && !m_siteRuns.empty())
        m_doneSites[m_last->first] = std::move(m_siteRuns);
    m_siteRuns.clear();
    m_siteEntry.clear();
}

// The hosts numbered in byte order, then each site's entries by those numbers.
bool PageIndexWriter::putHosts(QString *error)
{
    closeSite();
    auto out = m_store->segment(kHostsTable, 0);
    if (!out) {
        *error = QStringLiteral("the page index cannot be written (%1)").arg(m_store->errorString());
        return false;
    }
    std::vector<std::uint32_t> order(m_hostNames.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
        [this](std::uint32_t a, std::uint32_t b) { return *m_hostNames[a] < *m_hostNames[b]; });
    std::vector<std::uint32_t> numberOf(order.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        numberOf[order[i]] = i;
    // "n" blocks sort before "s" sites: one segment in key order.
    for (std::uint32_t block = 0; std::size_t(block) * PageFormat::kHostsPerBlock < order.size(); ++block) {
        std::string payload;
        std::string_view before;
        for (std::size_t i = std::size_t(block) * PageFormat::kHostsPerBlock;
             i < order.size() && i < std::size_t(block + 1) * PageFormat::kHostsPerBlock; ++i) {
            const std::string_view name = *m_hostNames[order[i]];
            std::size_t shared = 0;
            while (shared < before.size() && shared < name.size() && before[shared] == name[shared])
                ++shared;
            IndexFormat::appendVarint(payload, shared);
            IndexFormat::appendBytes(payload, name.substr(shared));
            before = name;
        }
        const std::string key = hostBlockKey(block);
        if (!put(out, key, sealed(kHostsSeed, key, payload), error))
            return false;
    }
    for (auto &[site, entries] : m_doneSites) {
        for (HostRuns &e : entries)
            e.host = numberOf[e.host];
        std::sort(entries.begin(), entries.end(), [](const HostRuns &a, const HostRuns &b) { return a.host < b.host; });
        PageSiteHosts table;
        for (const HostRuns &e : entries)
            table.add(e.host, e.ordinals);
        const std::string key = siteHostsKey(site);
        if (!put(out, key, sealed(kHostsSeed, key, encodeSiteHosts(table)), error))
            return false;
    }
    m_doneSites.clear();
    if (!out->finish()) {
        *error = QStringLiteral("the page index cannot be written (%1)").arg(out->errorString());
        return false;
    }
    return setMeta("hosts", std::to_string(order.size()), error);
}

// The address entries by hash, kUrlsPerBlock a value.
bool PageIndexWriter::putUrls(QString *error)
{
    auto out = m_store->segment(kByUrlTable, 0);
    if (!out) {
        *error = QStringLiteral("the page index cannot be written (%1)").arg(m_store->errorString());
        return false;
    }
    std::sort(m_urls.begin(), m_urls.end(), [](const Url &a, const Url &b) {
        return std::tie(a.hash, a.site, a.ordinal) < std::tie(b.hash, b.site, b.ordinal);
    });
    for (std::size_t at = 0; at < m_urls.size(); at += PageFormat::kUrlsPerBlock) {
        const std::size_t end = std::min(m_urls.size(), at + PageFormat::kUrlsPerBlock);
        std::string payload;
        IndexFormat::appendVarint(payload, end - at);
        for (std::size_t i = at; i < end; ++i) {
            IndexFormat::appendVarint(payload, m_urls[i].hash - m_urls[i == at ? at : i - 1].hash);
            IndexFormat::appendVarint(payload, m_urls[i].site);
            IndexFormat::appendVarint(payload, m_urls[i].ordinal);
        }
        const std::string key = urlBlockKey(m_urls[at].hash, std::uint32_t(at / PageFormat::kUrlsPerBlock));
        if (!put(out, key, sealed(kByUrlSeed, key, payload), error))
            return false;
    }
    m_urls.clear();
    m_urls.shrink_to_fit();
    if (!out->finish()) {
        *error = QStringLiteral("the page index cannot be written (%1)").arg(out->errorString());
        return false;
    }
    return true;
}

bool PageIndexWriter::finish(QString *error)
{
    if (!m_store || !m_pagesOut) {
        *error = QStringLiteral("the page index cannot be written (not created)");
        return false;
    }
    if (!flushBlock(error))
        return false;
    if (!m_pagesOut->finish()) {
        *error = QStringLiteral("the page index cannot be written (%1)").arg(m_pagesOut->errorString());
        return false;
    }
    if (!putUrls(error) || !putHosts(error) || !setMeta("format", PageFormat::kFormatVersion, error))
        return false;
    auto out = m_store->segment(kMetaTable, 0);
    if (!out) {
        *error = QStringLiteral("the page index cannot be written (%1)").arg(m_store->errorString());
        return false;
    }
    for (const auto &[key, value] : m_meta) {
        if (!put(out, key, value, error))
            return false;
    }
    if (!out->finish()) {
        *error = QStringLiteral("the page index cannot be written (%1)").arg(out->errorString());
        return false;
    }
    // The table of contents goes last, so an index without one was never finished.
    if (!m_store->finish(error))
        return false;
    m_pagesOut.reset();
    m_store.reset();
    return true;
}
// --- Reading

PageIndex::~PageIndex() = default;

bool PageIndex::isPageIndex(const QString &folder)
{
    struct stat st
    {
    };
    // An index of the older format is no page index here: the graph index's open refuses it, asking for a build.
    if (::lstat(QFile::encodeName(QDir(folder).filePath(QLatin1String(SegmentFormat::kTocName))).constData(), &st) != 0
        || !S_ISREG(st.st_mode))
        return false;
    SegmentStore store;
    QString error;
    if (!store.open(folder, &error))
        return false;
    const int meta = store.table(kMetaDb);
    std::string value;
    StoreError e;
    return meta >= 0 && store.table(kPagesDb) >= 0 && store.get(meta, "format", &value, &e)
        && value.substr(0, 6) == "pages-";
}

bool PageIndex::open(const QString &folder, QString *error)
{
    const auto fail = [&](const QString &why) {
        *error = why;
        m_store.close();
        m_metaValues.clear();
        m_sites.clear();
        return false;
    };
    if (!QFileInfo::exists(QDir(folder).filePath(QLatin1String(SegmentFormat::kTocName)))
        && QFileInfo::exists(QDir(folder).filePath(QStringLiteral("data.mdb"))))
        return fail(QStringLiteral("an index of an older format (data.mdb), which this program no longer reads; "
                                   "build the index again"));
    QString why;
    if (!m_store.open(folder, &why))
        return fail(why);
    m_meta = m_store.table(kMetaDb);
    m_pages = m_store.table(kPagesDb);
    m_byUrl = m_store.table(kByUrlDb);
    m_hosts = m_store.table(kHostsDb);
    if (m_meta < 0 || m_pages < 0 || m_byUrl < 0)
        return fail(QStringLiteral("not a page index"));
    StoreError e;
    auto cursor = m_store.cursor(m_meta);
    for (cursor.seek("", &e); why.isEmpty() && cursor.valid(); cursor.next(&e)) {
        const std::string_view key = cursor.key();
        if (key == "format") {
            m_metaValues.emplace(key, cursor.value());
            continue;
        }
        const auto payload = opened(kMetaSeed, key, cursor.value());
        if (!payload)
            why = QStringLiteral("damaged: meta value \"%1\"")
                      .arg(QString::fromUtf8(key.data(), qsizetype(key.size())));
        else
            m_metaValues.emplace(key, *payload);
    }
    if (why.isEmpty() && e.failed())
        why = QStringLiteral("damaged: %1").arg(QString::fromStdString(e.what));
    if (!why.isEmpty())
        return fail(why);
    const auto format = meta("format");
    if (!format)
        return fail(QStringLiteral("not an index (no format)"));
    if (*format != PageFormat::kFormatVersion)
        return fail(QStringLiteral("page index format %1, this program reads format %2 (as quorvane-engine pages "
                                   "writes it): build the index again")
                        .arg(QString::fromStdString(format->substr(0, 16)), QLatin1String(PageFormat::kFormatVersion)));
    m_scope = meta("scope").value_or("site");
    const std::string hosts = meta("hosts").value_or("");
    if (m_hosts < 0
        || std::from_chars(hosts.data(), hosts.data() + hosts.size(), m_hostCount).ptr != hosts.data() + hosts.size()
        || hosts.empty())
        return fail(QStringLiteral("damaged: the table of linking hosts is missing"));
    std::uint64_t count = 0;
    const std::string sites = meta("sites").value_or("0");
    std::from_chars(sites.data(), sites.data() + sites.size(), count);
    for (std::uint64_t i = 0; i < count && i < 0x10000; ++i) {
        const auto line = meta("site." + std::to_string(i));
        if (!line)
            return fail(QStringLiteral("damaged: site %1 is missing").arg(i));
        PageSite site;
        const std::string_view text(*line);
        const std::size_t a = text.find('\t'), b = text.find('\t', a + 1);
        site.key = text.substr(0, a);
        if (a != std::string_view::npos && b != std::string_view::npos) {
            std::from_chars(text.data() + a + 1, text.data() + b, site.pages);
            std::from_chars(text.data() + b + 1, text.data() + text.size(), site.links);
        }
        m_sites.push_back(std::move(site));
    }
    return true;
}

std::optional<std::string> PageIndex::meta(std::string_view key) const
{
    const auto it = m_metaValues.find(key);
    if (it == m_metaValues.end())
        return std::nullopt;
    return it->second;
}

namespace {

// The block that holds page `ordinal` of `site`, decoded; false (and *error, unless it is simply not there) when it
// is missing, damaged or does not hold that page.
bool readBlock(const SegmentStore &store, int table, std::uint16_t site, std::uint32_t ordinal,
    std::vector<PageEntry> *block, ReadError *error)
{
    const std::uint32_t first = ordinal - ordinal % PageFormat::kPagesPerBlock;
    const std::string key = pageKey(site, first);
    std::string value;
    StoreError e;
    if (!store.get(table, key, &value, &e)) {
        if (e.failed() && !error->failed())
            error->what = e.what;
        return false;
    }
    const auto payload = opened(kPagesSeed, key, value);
    std::string raw;
    if (!payload || !unpackBlock(*payload, &raw) || !decodeBlock(raw, block)) {
        if (!error->failed())
            error->what = "damaged: page " + std::to_string(ordinal) + " of site " + std::to_string(site);
        return false;
    }
    return ordinal - first < block->size();
}

} // namespace

bool PageIndex::page(std::uint16_t site, std::uint32_t ordinal, PageEntry *out, ReadError *error) const
{
    std::vector<PageEntry> block;
    const bool ok = readBlock(m_store, m_pages, site, ordinal, &block, error);
    if (ok)
        *out = std::move(block[ordinal % PageFormat::kPagesPerBlock]);
    return ok;
}

bool PageIndex::pages(std::uint16_t site, const std::vector<std::uint32_t> &ordinals,
    const std::function<void(PageEntry &)> &visit, ReadError *error) const
{
    // Ordinals in a row mostly share a block: it is read and decoded once.
    std::vector<PageEntry> block;
    std::optional<std::uint32_t> loaded;
    std::set<std::uint32_t> visited; // of the block loaded
    for (const std::uint32_t ordinal : ordinals) {
        const std::uint32_t first = ordinal - ordinal % PageFormat::kPagesPerBlock;
        if (loaded != first || visited.count(ordinal)) {
            visited.clear();
            loaded.reset();
            if (!readBlock(m_store, m_pages, site, ordinal, &block, error)) {
                if (!error->failed())
                    error->what = "missing: page " + std::to_string(ordinal) + " of site " + std::to_string(site);
                return false;
            }
            loaded = first;
        }
        if (ordinal - first >= block.size()) {
            error->what = "missing: page " + std::to_string(ordinal) + " of site " + std::to_string(site);
            return false;
        }
        // Visited in place, to be moved from: a block with a page visited is read again for it.
        visit(block[ordinal - first]);
        visited.insert(ordinal);
    }
    return true;
}

std::vector<std::pair<std::uint16_t, std::uint32_t>> PageIndex::findPage(std::string_view url, ReadError *error) const
{
    std::vector<std::pair<std::uint16_t, std::uint32_t>> found;
    const std::uint32_t hash = urlHash(url);
    const std::string from = urlBlockKey(hash, 0);
    std::vector<std::pair<std::uint16_t, std::uint32_t>> candidates;
    // The block before the first that begins at this hash may end with it.
    StoreError e;
    std::string start, value;
    if (!m_store.floor(m_byUrl, from, &start, &value, &e))
        start.clear();
    auto cursor = m_store.cursor(m_byUrl);
    std::vector<UrlEntry> entries;
    for (cursor.seek(e.failed() ? std::string_view() : start, &e); !e.failed() && cursor.valid(); cursor.next(&e)) {
        const std::string_view key = cursor.key();
        if (key.size() == 8 && key.substr(0, 4) > std::string_view(from).substr(0, 4))
            break;
        const auto payload = opened(kByUrlSeed, key, cursor.value());
        if (!payload || !decodeUrlBlock(key, *payload, &entries)) {
            error->what = "damaged: an address entry";
            break;
        }
        for (const UrlEntry &u : entries) {
            if (u.hash == hash)
                candidates.emplace_back(u.site, u.ordinal);
        }
    }
    if (e.failed() && !error->failed())
        error->what = e.what;
    // Another address with the same hash is told apart by the page itself.
    for (const auto &[site, ordinal] : candidates) {
        PageEntry entry;
        if (page(site, ordinal, &entry, error) && entry.url == url)
            found.emplace_back(site, ordinal);
    }
    return found;
}

bool PageIndex::hostValue(std::string_view key, std::string *payload, ReadError *error) const
{
    std::string value;
    StoreError e;
    if (m_store.get(m_hosts, key, &value, &e)) {
        const auto opened_ = opened(kHostsSeed, key, value);
        if (!opened_)
            return false;
        payload->assign(*opened_);
        return true;
    }
    if (e.failed()) {
        if (!error->failed())
            error->what = e.what;
        return false;
    }
    payload->clear();
    return key.front() == 's'; // a site no page links to has no entries
}

bool PageIndex::siteHosts(std::uint16_t site, PageSiteHosts *out, ReadError *error) const
{
    std::string payload;
    const bool ok = hostValue(siteHostsKey(site), &payload, error)
        && (payload.empty() ? (*out = {}, true) : decodeSiteHosts(payload, m_hostCount, out));
    if (!ok && !error->failed())
        error->what = "damaged: the linking hosts of site " + std::to_string(site);
    return ok;
}

bool PageIndex::hostNames(
    const std::vector<std::uint32_t> &ascending, std::vector<std::string> *out, ReadError *error) const
{
    out->clear();
    out->reserve(ascending.size());
    std::vector<std::string> block;
    std::uint32_t loaded = 0xffffffffu;
    for (const std::uint32_t host : ascending) {
        const std::uint32_t want = host / PageFormat::kHostsPerBlock;
        if (want != loaded) {
            std::string payload;
            const std::uint32_t size = std::min(
                PageFormat::kHostsPerBlock, m_hostCount - std::min(m_hostCount, want * PageFormat::kHostsPerBlock));
            bool ok = host < m_hostCount && hostValue(hostBlockKey(want), &payload, error);
            block.clear();
            const auto *p = reinterpret_cast<const unsigned char *>(payload.data());
            const auto *end = p + payload.size();
            std::string name, suffix;
            while (ok && p < end) {
                std::uint64_t shared = 0;
                ok = IndexFormat::readVarint(&p, end, &shared) && shared <= name.size()
                    && IndexFormat::readBytes(&p, end, &suffix);
                if (ok) {
                    name.resize(std::size_t(shared));
                    block.push_back(name += suffix);
                }
            }
            if (!ok || block.size() != size) {
                if (!error->failed())
                    error->what = "damaged: the names of linking hosts, block " + std::to_string(want);
                return false;
            }
            loaded = want;
        }
        out->push_back(block[host % PageFormat::kHostsPerBlock]);
    }
    return true;
}

quint64 PageIndex::check(const std::function<void(const std::string &)> &damage) const
{
    quint64 found = 0;
    const auto fault = [&](const std::string &what) {
        ++found;
        damage(what);
    };
    std::vector<std::uint64_t> pagesOf(m_sites.size(), 0);
    // The gap's table as the pages say it should be: per site, each host's ordinals.
    std::vector<std::map<std::string, std::vector<std::uint32_t>>> hostsOf(m_sites.size());
    std::vector<bool> unreadSites(m_sites.size(), false); // a damaged page, already counted, says nothing of them
    StoreError e;
    auto cursor = m_store.cursor(m_pages);
    for (cursor.seek("", &e); cursor.valid(); cursor.next(&e)) {
        const std::string_view key = cursor.key();
        const auto *b = reinterpret_cast<const unsigned char *>(key.data());
        if (key.size() != 6) {
            fault("a page under a key of " + std::to_string(key.size()) + " bytes");
            continue;
        }
        const std::size_t site = std::size_t(b[0] << 8 | b[1]);
        const std::uint32_t ordinal
            = std::uint32_t(b[2]) << 24 | std::uint32_t(b[3]) << 16 | std::uint32_t(b[4]) << 8 | b[5];
        const auto payload = opened(kPagesSeed, key, cursor.value());
        std::string raw;
        std::vector<PageEntry> block;
        const bool good = payload && unpackBlock(*payload, &raw) && decodeBlock(raw, &block);
        if (!good)
            fault(
                "page " + std::to_string(ordinal) + " of site " + std::to_string(site) + " and the rest of its block");
        // A damaged block still holds its place, as a whole one; only a gap or a stray key is out of place.
        if (site >= pagesOf.size() || ordinal != pagesOf[site])
            fault("page " + std::to_string(ordinal) + " of site " + std::to_string(site) + " out of its place");
        if (site < pagesOf.size()) {
            pagesOf[site] = std::uint64_t(ordinal) + (good ? block.size() : PageFormat::kPagesPerBlock);
            for (std::size_t i = 0; i < block.size(); ++i)
                hostsOf[site][pageHostOf(block[i].url)].push_back(ordinal + std::uint32_t(i));
            if (!good)
                unreadSites[site] = true;
        }
    }
    // A damaged block of the store ends the walk: what it held is unread.
    if (e.failed()) {
        fault(e.what);
        unreadSites.assign(m_sites.size(), true);
    }
    for (std::size_t i = 0; i < m_sites.size(); ++i) {
        if (!e.failed() && pagesOf[i] != m_sites[i].pages && !(unreadSites[i] && pagesOf[i] >= m_sites[i].pages))
            fault("site " + std::to_string(i) + " has " + std::to_string(pagesOf[i]) + " pages, its meta says "
                + std::to_string(m_sites[i].pages));
    }
    {
        StoreError u;
        std::vector<UrlEntry> entries;
        std::uint64_t addresses = 0, pages = 0;
        auto urls = m_store.cursor(m_byUrl);
        for (urls.seek("", &u); urls.valid(); urls.next(&u)) {
            const auto payload = opened(kByUrlSeed, urls.key(), urls.value());
            if (!payload || !decodeUrlBlock(urls.key(), *payload, &entries))
                fault("an address entry");
            else
                addresses += entries.size();
        }
        if (u.failed())
            fault(u.what);
        for (const PageSite &site : m_sites)
            pages += site.pages;
        if (addresses != pages && found == 0)
            fault(std::to_string(addresses) + " address entries for " + std::to_string(pages) + " pages");
    }
    checkHosts(hostsOf, unreadSites, fault);
    return found;
}

void PageIndex::checkHosts(const std::vector<std::map<std::string, std::vector<std::uint32_t>>> &expected,
    const std::vector<bool> &unread, const std::function<void(const std::string &)> &fault) const
{
    std::vector<std::uint32_t> all(m_hostCount);
    for (std::uint32_t i = 0; i < m_hostCount; ++i)
        all[i] = i;
    std::vector<std::string> names;
    ReadError error;
    if (!hostNames(all, &names, &error)) {
        fault(error.what);
        return;
    }
    for (std::size_t i = 1; i < names.size(); ++i) {
        if (!(names[i - 1] < names[i])) {
            fault("the linking hosts are out of order at " + std::to_string(i));
            return;
        }
    }
    for (std::size_t site = 0; site < expected.size(); ++site) {
        PageSiteHosts table;
        ReadError read;
        if (!siteHosts(std::uint16_t(site), &table, &read)) {
            fault(read.what);
            continue;
        }
        std::map<std::string, std::vector<std::uint32_t>> found;
        for (std::size_t e = 0; e < table.hosts.size(); ++e)
            found[names[table.hosts[e]]] = table.ordinals(e, table.pages[e]);
        if (!unread[site] && found != expected[site])
            fault("the linking hosts of site " + std::to_string(site) + " do not match its pages");
    }
}

bool PageIndex::dump(std::string *out, QString *error) const
{
    for (const auto &[name, table] :
        { std::pair { "meta", m_meta }, { "pages", m_pages }, { "byurl", m_byUrl }, { "hosts", m_hosts } }) {
        if (table < 0)
            continue;
        StoreError e;
        auto cursor = m_store.cursor(table);
        for (cursor.seek("", &e); cursor.valid(); cursor.next(&e)) {
            out->append(name).append(" ");
            for (const std::string_view bytes : { cursor.key(), cursor.value() }) {
                static const char hex[] = "0123456789abcdef";
                for (const char ch : bytes) {
                    const auto c = static_cast<unsigned char>(ch);
                    out->push_back(hex[c >> 4]);
                    out->push_back(hex[c & 15]);
                }
                out->push_back(' ');
            }
            out->push_back('\n');
        }
        if (e.failed()) {
            *error = QStringLiteral("the page index cannot be read (%1)").arg(QString::fromStdString(e.what));
            return false;
        }
    }
    return true;
}
