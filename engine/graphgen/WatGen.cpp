#include "graphgen/WatGen.h"

#include "graphgen/Seeded.h"
#include "pool/Parallel.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <libdeflate.h>
#include <libpsl.h>
#include <memory>
#include <optional>
#include <string_view>

namespace {

using std::string;
using std::string_view;

const char *const kSyllables[]
    = { "ka", "lo", "mi", "nu", "pe", "ra", "si", "to", "va", "ze", "bo", "di", "fu", "ga", "he", "jo" };
const char *const kTlds[] = { "com", "com", "com", "de", "net", "org", "org", "io", "fr", "nl", "co.uk", "com" };
const char *const kSubdomains[] = { "blog", "shop", "en", "forum", "news", "m", "docs" };
// Words beyond ASCII, as anchors and titles carry them (all in the Basic Multilingual Plane, so a cut at
// 128 UTF-16 units, as the producer cuts, is a cut at 128 characters).
const char *const kWideWords[] = { "Über", "café", "naïve", "Ελληνικά", "日本語", "Größe", "niño", "résumé", "Москва" };
const char *const kServers[] = { "nginx", "Apache", "cloudflare", "Microsoft-IIS/10.0", "LiteSpeed", "openresty" };
const char *const kLanguages[] = { "en", "en", "en", "de", "fr", "es", "nl", "it", "ja", "ru" };
const char *const kRels[] = { "nofollow", "ugc", "sponsored", "nofollow noopener", "noopener noreferrer",
    "ugc nofollow", "sponsored nofollow", "NoFollow", "external" };
const char *const kReasons3xx[]
    = { "Moved Permanently", "Found", "See Other", "", "", "", "", "Temporary Redirect", "Permanent Redirect" };

string word(std::uint64_t n)
{
    string out;
    do {
        out += kSyllables[n % 16];
        n /= 16;
    } while (n);
    return out;
}

void capitalize(string &s, std::size_t from)
{
    if (from < s.size() && s[from] >= 'a' && s[from] <= 'z')
        s[from] = char(s[from] - 'a' + 'A');
}

// A few words: anchors, titles, descriptions.
void words(Random &random, int count, string *out)
{
    for (int i = 0; i < count; ++i) {
        if (i)
            out->push_back(' ');
        if (random.chance(0.04))
            out->append(kWideWords[random.below(std::size(kWideWords))]);
        else
            out->append(word(random.below(4096)));
    }
}

void jsonString(string *out, string_view s)
{
    out->push_back('"');
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(c);
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out->append(escaped);
        } else {
            out->push_back(c);
        }
    }
    out->push_back('"');
}

// "key":"value", with the comma before it unless it opens its object.
void field(string *out, string_view key, string_view value)
{
    if (out->back() != '{')
        out->push_back(',');
    jsonString(out, key);
    out->push_back(':');
    jsonString(out, value);
}

void field(string *out, string_view key, std::uint64_t value)
{
    field(out, key, string_view(std::to_string(value)));
}

// "key": opening an object or array value.
void open(string *out, string_view key, char bracket)
{
    if (out->back() != '{')
        out->push_back(',');
    jsonString(out, key);
    out->push_back(':');
    out->push_back(bracket);
}

string base32(const unsigned char *bytes, std::size_t size)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    string out;
    unsigned buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        buffer = (buffer << 8) | bytes[i];
        bits += 8;
        while (bits >= 5) {
            out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    if (bits > 0)
        out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

string sha1Of(string_view data)
{
    const QByteArray digest
        = QCryptographicHash::hash(QByteArrayView(data.data(), qsizetype(data.size())), QCryptographicHash::Sha1);
    return "sha1:" + base32(reinterpret_cast<const unsigned char *>(digest.constData()), std::size_t(digest.size()));
}

// A digest of content the generator does not write (the WARC's payloads): drawn, yet shaped as real ones.
string drawnSha1(Random &random)
{
    unsigned char bytes[20];
    for (unsigned char &b : bytes)
        b = static_cast<unsigned char>(random.next());
    return "sha1:" + base32(bytes, sizeof bytes);
}

string uuid(Random &random)
{
    const std::uint64_t a = random.next(), b = random.next();
    char text[48];
    std::snprintf(text, sizeof text, "<urn:uuid:%08llx-%04llx-%04llx-%04llx-%012llx>",
        static_cast<unsigned long long>(a >> 32), static_cast<unsigned long long>((a >> 16) & 0xffff),
        static_cast<unsigned long long>(0x4000 | (a & 0x0fff)), static_cast<unsigned long long>(0x8000 | (b >> 50)),
        static_cast<unsigned long long>(b & 0xffffffffffffull));
    return text;
}

string isoDate(std::int64_t seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-ddThh:mm:ssZ"))
        .toStdString();
}

string httpDate(std::int64_t seconds)
{
    return QLocale::c()
               .toString(QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"))
               .toStdString()
        + " GMT";
}

// Strips "." and ".." segments from a path as RFC 3986 section 5.2.4 says.
string removeDots(string_view path)
{
    std::vector<string_view> kept;
    std::size_t at = 0;
    const bool absolute = !path.empty() && path[0] == '/';
    if (absolute)
        at = 1;
    bool trailing = false;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == string_view::npos)
            slash = path.size();
        const string_view segment = path.substr(at, slash - at);
        trailing = false;
        if (segment == "..") {
            if (!kept.empty())
                kept.pop_back();
            trailing = true;
        } else if (segment == ".") {
            trailing = true;
        } else {
            kept.push_back(segment);
        }
        at = slash + 1;
    }
    string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i)
            out.push_back('/');
        out.append(kept[i]);
    }
    if (trailing && !kept.empty())
        out.push_back('/');
    return out;
}

// The forms of reference the generator writes, resolved as a browser would; "" for what is not http(s).
string resolve(string_view base, string_view ref)
{
    auto startsWith = [](string_view s, string_view p) { return s.substr(0, p.size()) == p; };
    if (startsWith(ref, "http://") || startsWith(ref, "https://"))
        return string(ref);
    const std::size_t colon = base.find("://");
    const string_view scheme = base.substr(0, colon);
    if (startsWith(ref, "//"))
        return string(scheme) + ":" + string(ref);
    if (ref.find(':') != string_view::npos && ref.find(':') < ref.find_first_of("/?#"))
        return {};
    const std::size_t pathAt = base.find('/', colon + 3);
    const string_view authority = base.substr(0, pathAt);
    string_view rest = pathAt == string_view::npos ? string_view("/") : base.substr(pathAt);
    const std::size_t hash = rest.find('#');
    rest = rest.substr(0, hash);
    if (ref.empty())
        return string(authority) + string(rest);
    if (ref[0] == '#')
        return string(authority) + string(rest) + string(ref);
    const std::size_t query = rest.find('?');
    const string_view path = rest.substr(0, query);
    if (ref[0] == '?')
        return string(authority) + string(path) + string(ref);
    const std::size_t refEnd = ref.find_first_of("?#");
    const string_view refPath = ref.substr(0, refEnd);
    const string_view refTail = refEnd == string_view::npos ? string_view() : ref.substr(refEnd);
    string merged;
    if (refPath[0] == '/')
        merged = string(refPath);
    else
        merged = string(path.substr(0, path.rfind('/') + 1)) + string(refPath);
    return string(authority) + removeDots(merged) + string(refTail);
}

string hostOfUrl(string_view url)
{
    const std::size_t colon = url.find("://");
    if (colon == string_view::npos)
        return {};
    const std::size_t start = colon + 3;
    const std::size_t end = url.find_first_of("/?#:", start);
    return string(url.substr(start, end == string_view::npos ? string_view::npos : end - start));
}

struct Site
{
    string bare; // without a leading www.
    string domain; // registrable
    double share = 0; // chance that a page of another site links to it
};

struct Link
{
    const char *path = "A@/href";
    string url;
    string target, alt, title, rel, type, text;
    const char *urlKey = "url";
    const char *method = nullptr;
    bool head = false; // Head.Link rather than Links
};

struct Page
{
    string host, url, base, title, lang, description;
    int status = 200;
    string location;
    std::vector<Link> links;
    int linkCount = 0;
    bool html = true;
    std::uint64_t entityLength = 0;
};

struct FileNames
{
    string watKey, watName, warcName, segment;
};

// One gzip member, laid out as the producer's members are: no name, no time, OS Unix.
class MemberWriter
{
public:
    explicit MemberWriter(int level)
        : m_level(level)
        , m_compressor(libdeflate_alloc_compressor(level))
    { }
    ~MemberWriter() { libdeflate_free_compressor(m_compressor); }
    MemberWriter(const MemberWriter &) = delete;
    MemberWriter &operator=(const MemberWriter &) = delete;
    bool ok() const { return m_compressor != nullptr; }
    // Appends the member of `data` to `out`.
    void write(string_view data, string *out)
    {
        const std::size_t bound = libdeflate_deflate_compress_bound(m_compressor, data.size());
        const std::size_t start = out->size();
        out->resize(start + 10 + bound + 8);
        auto *p = reinterpret_cast<unsigned char *>(out->data() + start);
        const unsigned char header[10] = { 0x1f, 0x8b, 8, 0, 0, 0, 0, 0,
            static_cast<unsigned char>(m_level >= 9 ? 2
                    : m_level <= 1                  ? 4
                                                    : 0),
            3 };
        std::memcpy(p, header, 10);
        const std::size_t size = libdeflate_deflate_compress(m_compressor, data.data(), data.size(), p + 10, bound);
        const std::uint32_t crc = libdeflate_crc32(0, data.data(), data.size());
        const auto length = std::uint32_t(data.size());
        unsigned char *tail = p + 10 + size;
        for (int i = 0; i < 4; ++i) {
            tail[i] = static_cast<unsigned char>(crc >> (8 * i));
            tail[4 + i] = static_cast<unsigned char>(length >> (8 * i));
        }
        out->resize(start + 10 + size + 8);
    }

private:
    int m_level;
    libdeflate_compressor *m_compressor;
};

class Generator
{
public:
    Generator(const WatGenOptions &options, const std::vector<Site> &sites, std::int64_t start)
        : m_options(options)
        , m_sites(sites)
        , m_start(start)
    { }

    FileNames names(int file) const
    {
        FileNames out;
        const int segment = file / std::max(1, m_options.filesPerSegment);
        const int within = file % std::max(1, m_options.filesPerSegment);
        const std::int64_t segmentStart = m_start + std::int64_t(segment) * 2700;
        char text[64];
        std::snprintf(text, sizeof text, "%lld.%02d", static_cast<long long>(segmentStart) * 1000 + segment * 37 % 1000,
            int(mix(m_options.seed, std::uint64_t(segment)) % 100));
        out.segment = text;
        const string from = QDateTime::fromSecsSinceEpoch(segmentStart, Qt::UTC)
                                .toString(QStringLiteral("yyyyMMddhhmmss"))
                                .toStdString();
        const string to = QDateTime::fromSecsSinceEpoch(segmentStart + 10800, Qt::UTC)
                              .toString(QStringLiteral("yyyyMMddhhmmss"))
                              .toStdString();
        std::snprintf(text, sizeof text, "%05d", within);
        const string stem = "CC-MAIN-" + from + "-" + to + "-" + text;
        out.watName = stem + ".warc.wat.gz";
        out.warcName = stem + ".warc.gz";
        out.watKey = "crawl-data/" + m_options.crawl.toStdString() + "/segments/" + out.segment + "/wat/" + out.watName;
        return out;
    }

    // Writes one WAT file; false only when it cannot be written.
    bool writeFile(int file, const QString &folder, WatGenStats *stats, string *recordOut, QString *error)
    {
        const FileNames fileNames = names(file);
        const QString path = QDir(folder).filePath(QString::fromStdString(fileNames.watKey));
        if (!QDir().mkpath(QFileInfo(path).path())) {
            *error = QStringLiteral("%1: cannot create the folder").arg(QFileInfo(path).path());
            return false;
        }
        const QString partial = path + QStringLiteral(".partial");
        std::FILE *out = std::fopen(QFile::encodeName(partial).constData(), "wb");
        if (!out) {
            *error = QStringLiteral("%1: cannot write").arg(partial);
            return false;
        }
        MemberWriter members(m_options.compression);
        if (!members.ok()) {
            std::fclose(out);
            *error = QStringLiteral("compression level %1 is not one libdeflate has").arg(m_options.compression);
            return false;
        }
        Random random(mix(m_options.seed ^ 0x7a70000000u, static_cast<std::uint64_t>(file)));
        m_file = fileNames;
        m_extracted = m_start + 86400 * 16 + file * 97;
        m_warcInfoId = uuid(random);
        m_warcOffset = 0;
        string compressed;
        std::uint64_t inflated = 0, records = 0, links = 0;
        bool written = true;
        auto put = [&](string_view record) {
            members.write(record, &compressed);
            inflated += record.size();
            ++records;
            if (compressed.size() >= (1u << 20)) {
                written = written && std::fwrite(compressed.data(), 1, compressed.size(), out) == compressed.size();
                stats->compressedBytes += compressed.size();
                compressed.clear();
            }
        };
        string json, record;
        warcinfo(random, &record);
        put(record);
        warcinfoMetadata(random, &json);
        wrap(random, json, m_warcInfoTarget, m_warcInfoSource, &record);
        put(record);

        Page page;
        std::uint64_t hostRun = 0;
        int runLeft = 0;
        for (int i = 0; i < m_options.pagesPerFile; ++i) {
            Random pageRandom(mix(m_options.seed, (std::uint64_t(file) << 32) | std::uint64_t(i)));
            if (runLeft == 0) {
                hostRun = pageRandom.next();
                runLeft = 1 + int(pageRandom.below(12));
            }
            --runLeft;
            makePage(pageRandom, hostRun,
                std::uint64_t(file) * std::uint64_t(m_options.pagesPerFile) + std::uint64_t(i), &page);
            const std::int64_t crawled = m_start + std::int64_t(mix(hostRun, std::uint64_t(i)) % (86400 * 14));
            links += std::uint64_t(page.linkCount);
            writePage(pageRandom, page, crawled, put, &json, &record, recordOut);
        }
        written = written && std::fwrite(compressed.data(), 1, compressed.size(), out) == compressed.size();
        stats->compressedBytes += compressed.size();
        written = std::fflush(out) == 0 && written;
        written = std::fclose(out) == 0 && written;
        if (!written || !(QFile::remove(path), QFile::rename(partial, path))) {
            *error = QStringLiteral("%1: cannot write").arg(path);
            return false;
        }
        stats->pages += std::uint64_t(m_options.pagesPerFile);
        stats->records += records;
        stats->links += links;
        stats->inflatedBytes += inflated;
        return true;
    }

private:
    string hostName(std::uint64_t h) const
    {
        const std::uint64_t domain = h - h / 5;
        string name = word(domain) + "." + kTlds[mix(m_options.seed, domain) % std::size(kTlds)];
        if (!m_sites.empty()) {
            for (const Site &site : m_sites) {
                if (site.domain == name) {
                    name.insert(name.find('.'), "x"); // no syllable has an x: never a chosen site
                    break;
                }
            }
        }
        if (h % 5 == 4)
            return string(kSubdomains[mix(m_options.seed + 1, h) % std::size(kSubdomains)]) + "." + name;
        return mix(m_options.seed + 2, domain) % 2 ? "www." + name : name;
    }

    bool https(string_view host) const { return std::hash<string_view>()(host) % 5 != 0; }

    string scheme(string_view host) const { return https(host) ? "https://" : "http://"; }

    // A path; with `unique`, one no other page of the crawl has.
    void pathOf(Random &random, string *out, std::optional<std::uint64_t> unique = std::nullopt) const
    {
        out->push_back('/');
        const int depth = int(random.below(4));
        for (int d = 0; d < depth; ++d) {
            out->append(word(random.below(d == 0 ? 24 : 600)));
            out->push_back('/');
        }
        const int kind = int(random.below(10));
        const std::uint64_t name = unique ? *unique : random.below(100000);
        if (kind < 5) {
            out->append(word(name));
            out->append(kind < 3 ? ".html" : "-" + std::to_string(random.below(10000)));
        } else if (kind == 5) {
            out->append(
                "index.php?id=" + std::to_string(name) + "&lang=" + kLanguages[random.below(std::size(kLanguages))]);
        } else if (kind == 6) {
            out->append(word(unique ? name : random.below(5000)) + "?page=" + std::to_string(1 + random.below(20)));
        } else if (kind == 7) {
            out->append(word(unique ? name : random.below(3000)) + "-%C3%BC" + word(random.below(300)));
        } else if (unique) {
            out->append(word(name) + "/");
        }
    }

    // An internal reference in one of the forms pages write: absolute, root-relative, relative, dot-dot,
    // query or fragment only.
    string internalRef(Random &random, const Page &page) const
    {
        string path;
        pathOf(random, &path);
        const int form = int(random.below(20));
        if (form < 6)
            return scheme(page.host) + page.host + path;
        if (form < 14)
            return path;
        if (form < 17)
            return path.substr(1);
        if (form == 17)
            return "../" + path.substr(1);
        if (form == 18)
            return "?page=" + std::to_string(random.below(30));
        return random.chance(0.5) ? "#" : "#" + word(random.below(50));
    }

    void anchor(Random &random, Link *link) const
    {
        const double u = random.uniform();
        if (u < 0.08)
            return; // an image or an icon only: no text
        if (u < 0.10) {
            // Longer than the producer keeps: cut at 128 characters.
            string text;
            while (text.size() < 140) {
                text.append(word(random.below(65536)));
                text.push_back(' ');
            }
            text.resize(128);
            if (text.back() == ' ')
                text.back() = 'x';
            link->text = std::move(text);
            return;
        }
        words(random, 1 + int(random.below(5)), &link->text);
        capitalize(link->text, 0);
        if (u < 0.12)
            link->text.append(" \"quoted\" & <more>");
        else if (u < 0.13)
            link->text.append(" C:\\path");
    }

    // `unique`: the page's place in the crawl, in its address, since a crawl fetches an address once.
    void makePage(Random &random, std::uint64_t hostRun, std::uint64_t unique, Page *page) const
    {
        const double pick = Random(hostRun).uniform();
        const Site *own = nullptr;
        // A few pages of the chosen sites themselves: their links to themselves are internal.
        if (!m_sites.empty() && pick < 0.01) {
            own = &m_sites[hostRun % m_sites.size()];
            const int variant = int((hostRun >> 8) % 3);
            page->host = variant == 0 ? own->bare : variant == 1 ? "www." + own->bare : "blog." + own->bare;
        } else {
            // Skewed: a few hosts hold many of the pages.
            const double u = Random(hostRun ^ 0x9e37).uniform();
            page->host = hostName(std::uint64_t(double(m_options.hosts) * u * u));
        }
        page->url = scheme(page->host) + page->host;
        pathOf(random, &page->url, unique);
        page->base.clear();
        page->location.clear();
        page->links.clear();
        page->lang = kLanguages[std::hash<string>()(page->host) % std::size(kLanguages)];
        page->status = 200;
        page->html = true;
        const double kind = random.uniform();
        if (kind < 0.035) {
            page->status = 301 + int(random.below(2)) * (random.chance(0.2) ? 7 : 1);
            page->html = false;
            // Most move to the secure or the canonical address of the same site.
            const string path = page->url.substr(page->url.find('/', page->url.find("://") + 3));
            page->location = https(page->host) ? "/" + word(random.below(50)) + path : "https://" + page->host + path;
        } else if (kind < 0.045) {
            page->status = 404;
        }
        page->title.clear();
        if (page->html && !random.chance(0.03)) {
            words(random, 2 + int(random.below(6)), &page->title);
            capitalize(page->title, 0);
            if (random.chance(0.02))
                page->title.append(" & \"more\"");
            page->title.append(" | ");
            const std::size_t nameAt = page->title.size();
            page->title.append(page->host.substr(0, page->host.find('.')) == "www"
                    ? page->host.substr(4, page->host.find('.', 4) - 4)
                    : page->host.substr(0, page->host.find('.')));
            capitalize(page->title, nameAt);
        }
        page->description.clear();
        words(random, 8 + int(random.below(16)), &page->description);
        capitalize(page->description, 0);

        if (page->html) {
            if (random.chance(0.05)) {
                page->base = scheme(page->host) + page->host + "/";
                if (random.chance(0.5))
                    page->base += word(random.below(40)) + "/";
            }
            const int count = page->status == 404
                ? 5 + int(random.below(20))
                : m_options.linksPerPage / 2 + int(random.below(std::uint64_t(std::max(1, m_options.linksPerPage))));
            addHeadLinks(random, page);
            for (int i = 0; i < count; ++i) {
                Link &link = next(page);
                const double u = random.uniform();
                if (u < m_options.externalShare) {
                    const double v = random.uniform();
                    const string host = hostName(std::uint64_t(double(m_options.hosts) * v * v * v * v));
                    string path;
                    pathOf(random, &path);
                    link.url = random.chance(0.08) ? "//" : scheme(host);
                    link.url.append(host).append(path);
                    anchor(random, &link);
                    if (random.chance(0.2))
                        link.target = "_blank";
                    if (random.chance(0.12))
                        link.rel = kRels[random.below(std::size(kRels))];
                } else if (u < m_options.externalShare + 0.05) {
                    link.path = "IMG@/src";
                    link.url
                        = random.chance(0.04) ? "data:image/png;base64," : "/img/" + word(random.below(900)) + ".jpg";
                    if (random.chance(0.7))
                        words(random, 1 + int(random.below(4)), &link.alt);
                } else if (u < m_options.externalShare + 0.06) {
                    const int odd = int(random.below(5));
                    if (odd == 0) {
                        link.url = "javascript:void(0)";
                        link.text = "Menu";
                    } else if (odd == 1) {
                        link.url = "mailto:info@" + page->host;
                        link.text = "Contact";
                    } else if (odd == 2) {
                        link.path = "FORM@/action";
                        link.url = "/search";
                        link.method = "get";
                    } else if (odd == 3) {
                        link.path = "STYLE/#text";
                        link.urlKey = "href";
                        link.url = "/css/bg-" + word(random.below(20)) + ".png";
                    } else {
                        link.path = "IFRAME@/src";
                        link.url = "https://www.youtube.com/embed/" + word(random.below(1000000));
                    }
                } else {
                    link.url = internalRef(random, *page);
                    anchor(random, &link);
                    if (random.chance(0.05))
                        link.title = link.text.empty() ? "More" : link.text;
                }
            }
        }
        if (own == nullptr && page->status != 404)
            addSiteLinks(random, page);
        page->linkCount = int(page->links.size());
        std::uint64_t html = 6000 + std::uint64_t(page->linkCount) * 95 + random.below(20000);
        page->entityLength = page->html ? html : page->status == 404 ? 1200 + random.below(4000) : random.below(300);
    }

    Link &next(Page *page) const
    {
        page->links.emplace_back();
        return page->links.back();
    }

    void addHeadLinks(Random &random, Page *page) const
    {
        Link &css = next(page);
        css.head = true;
        css.path = "LINK@/href";
        css.url = "/css/" + word(random.below(30)) + ".css";
        css.rel = "stylesheet";
        css.type = "text/css";
        if (random.chance(0.6)) {
            Link &canonical = next(page);
            canonical.head = true;
            canonical.path = "LINK@/href";
            canonical.url = page->url;
            canonical.rel = "canonical";
        }
        Link &icon = next(page);
        icon.head = true;
        icon.path = "LINK@/href";
        icon.url = "/favicon.ico";
        icon.rel = "icon";
    }

    // Links to the chosen sites, each from about its share of the pages of other sites.
    void addSiteLinks(Random &random, Page *page) const
    {
        for (const Site &site : m_sites) {
            const string &own = page->host;
            if (own == site.domain || (own.size() > site.domain.size() && own.ends_with("." + site.domain)))
                continue;
            if (!random.chance(site.share))
                continue;
            string path;
            pathOf(random, &path);
            const int variant = int(random.below(10));
            const string host = variant < 5 ? "www." + site.bare : variant < 9 ? site.bare : "blog." + site.bare;
            if (!page->html) {
                page->location = scheme(host);
                page->location.append(host).append(path);
                continue;
            }
            const int count = 1 + int(random.below(3));
            for (int i = 0; i < count; ++i) {
                Link &link = next(page);
                const double form = random.uniform();
                if (form < 0.6) {
                    link.url = scheme(host);
                    link.url.append(host).append(path);
                    anchor(random, &link);
                } else if (form < 0.7) {
                    link.url = "//";
                    link.url.append(host).append(path);
                    anchor(random, &link);
                } else if (form < 0.85) {
                    link.path = "IMG@/src";
                    link.url = scheme(host) + host + "/banner/" + word(random.below(50)) + ".png";
                    words(random, 1 + int(random.below(3)), &link.alt);
                    if (random.chance(0.3))
                        link.title = link.alt;
                } else if (form < 0.92) {
                    link.head = true;
                    link.path = "LINK@/href";
                    link.url = scheme(host) + host + "/";
                    link.rel = random.chance(0.5) ? "preconnect" : "alternate";
                } else {
                    link.url = scheme(host);
                    link.url.append(host).append(path).append("#").append(word(random.below(9)));
                    anchor(random, &link);
                    link.title = "Visit " + site.bare;
                }
                if (!link.head && random.chance(0.3))
                    link.rel = kRels[random.below(std::size(kRels))];
                path.clear();
                pathOf(random, &path);
            }
            // Now and then the site's address is the page's base, so its relative links point there.
            if (random.chance(0.01) && page->base.empty()) {
                page->base = "https://www." + site.bare + "/";
                Link &relative = next(page);
                relative.url = "about/" + word(random.below(10)) + ".html";
                relative.text = "About";
            }
        }
    }

    void warcinfo(Random &random, string *record)
    {
        const string fields
            = "Software-Info: ia-web-commons.1.1.10-SNAPSHOT-20240513074037\r\nExtracted-Date: " + httpDate(m_extracted)
            + "\r\nip: 10.67." + std::to_string(random.below(256)) + "." + std::to_string(random.below(256))
            + "\r\nhostname: ip-10-67-67-159.ec2.internal\r\nformat: WARC File Format 1.0\r\nconformsTo: "
              "http://bibnum.bnf.fr/WARC/WARC_ISO_28500_version1_latestdraft.pdf\r\n\r\n";
        record->assign("WARC/1.0\r\nWARC-Type: warcinfo\r\nWARC-Date: ");
        record->append(isoDate(m_extracted));
        record->append("\r\nWARC-Filename: " + m_file.watName);
        record->append("\r\nWARC-Record-ID: " + uuid(random));
        record->append("\r\nContent-Type: application/warc-fields\r\nContent-Length: ");
        record->append(std::to_string(fields.size()));
        record->append("\r\nWARC-Block-Digest: " + sha1Of(fields));
        record->append("\r\n\r\n");
        record->append(fields);
        record->append("\r\n\r\n");
    }

    // The Container of the WARC record a metadata record describes, at the next offset of the WARC file.
    void container(Random &random, std::uint64_t inflatedLength, string *json)
    {
        const std::uint64_t deflated = inflatedLength / 3 + 200 + random.below(inflatedLength / 8 + 1);
        open(json, "Container", '{');
        field(json, "Filename", m_file.warcName);
        json->append(",\"Compressed\":true");
        field(json, "Offset", m_warcOffset);
        open(json, "Gzip-Metadata", '{');
        field(json, "Deflate-Length", deflated);
        field(json, "Header-Length", "10");
        field(json, "Footer-Length", "8");
        // Java's int: signed.
        field(json, "Inflated-CRC", std::to_string(std::int32_t(std::uint32_t(random.next()))));
        field(json, "Inflated-Length", inflatedLength);
        json->append("}}");
        // As the producer writes it, Deflate-Length is the whole member: the next record starts that far on.
        m_lastLength = deflated;
        m_warcOffset += m_lastLength;
    }

    void warcinfoMetadata(Random &random, string *json)
    {
        m_warcInfoSource = m_warcInfoId;
        m_warcInfoTarget = m_file.warcName;
        const std::uint64_t contentLength = 480 + random.below(20);
        json->assign("{");
        container(random, contentLength + 300, json);
        open(json, "Envelope", '{');
        open(json, "Payload-Metadata", '{');
        field(json, "Actual-Content-Type", "application/warc-fields");
        open(json, "WARC-Info-Metadata", '{');
        field(json, "isPartOf", m_options.crawl.toStdString());
        field(json, "publisher", "Common Crawl");
        field(json, "description", "Synthetic crawl for tests and benchmarks");
        field(json, "operator", "Common Crawl Admin (info@commoncrawl.org)");
        field(json, "hostname", "ip-10-67-67-211");
        field(json, "software", "Apache Nutch 1.19 (modified, https://github.com/commoncrawl/nutch/)");
        field(json, "robots",
            "checked via crawler-commons 1.5-SNAPSHOT (https://github.com/crawler-commons/crawler-commons)");
        field(json, "format", "WARC File Format 1.1");
        field(json, "conformsTo", "https://iipc.github.io/warc-specifications/specifications/warc-format/warc-1.1/");
        json->append("}");
        field(json, "Actual-Content-Length", contentLength);
        field(json, "Trailing-Slop-Length", "0");
        json->append("}");
        field(json, "Format", "WARC/1.0");
        field(json, "WARC-Header-Length", 290 + random.below(10));
        open(json, "WARC-Header-Metadata", '{');
        field(json, "WARC-Type", "warcinfo");
        field(json, "WARC-Date", isoDate(m_start));
        field(json, "WARC-Record-ID", m_warcInfoId);
        field(json, "Content-Length", contentLength);
        field(json, "Content-Type", "application/warc-fields");
        field(json, "WARC-Filename", m_file.warcName);
        json->append("}}}");
    }

    // The WAT record around one JSON document.
    void wrap(Random &random, string_view json, string_view target, string_view refersTo, string *record) const
    {
        const string digest = sha1Of(json);
        record->assign("WARC/1.0\r\nWARC-Type: metadata\r\nWARC-Target-URI: ");
        record->append(target);
        record->append("\r\nWARC-Date: " + isoDate(m_extracted));
        record->append("\r\nWARC-Record-ID: " + uuid(random));
        record->append("\r\nWARC-Refers-To: ");
        record->append(refersTo);
        record->append("\r\nContent-Type: application/json\r\nContent-Length: ");
        record->append(std::to_string(json.size()));
        record->append("\r\nWARC-Payload-Digest: " + digest);
        record->append("\r\nWARC-Block-Digest: " + digest);
        record->append("\r\n\r\n");
        record->append(json);
        record->append("\r\n\r\n");
    }

    void warcHeaders(string *json, const char *type, std::int64_t crawled, const string &id, std::uint64_t length,
        const string &concurrent, const Page &page, const char *contentType) const
    {
        open(json, "WARC-Header-Metadata", '{');
        field(json, "WARC-Type", type);
        field(json, "WARC-Date", isoDate(crawled));
        field(json, "WARC-Record-ID", id);
        field(json, "Content-Length", length);
        field(json, "Content-Type", contentType);
        field(json, "WARC-Warcinfo-ID", m_warcInfoId);
        if (!concurrent.empty())
            field(json, "WARC-Concurrent-To", concurrent);
        if (std::strcmp(type, "metadata") != 0) {
            const std::size_t h = std::hash<string>()(page.host);
            field(json, "WARC-IP-Address",
                std::to_string(h % 223 + 1) + "." + std::to_string((h >> 8) % 256) + "."
                    + std::to_string((h >> 16) % 256) + "." + std::to_string((h >> 24) % 256));
        }
        field(json, "WARC-Target-URI", page.url);
        if (std::strcmp(type, "response") == 0)
            field(json, "WARC-Identified-Payload-Type", page.html ? "text/html" : "");
        json->append("}");
    }

    template <typename Put>
    void writePage(Random &random, const Page &page, std::int64_t crawled, Put &put, string *json, string *record,
        string *recordOut)
    {
        const string requestId = uuid(random), responseId = uuid(random), metadataId = uuid(random);
        const string hostHeader = page.host;
        const std::size_t pathAt = page.url.find('/', page.url.find("://") + 3);
        const string requestPath = page.url.substr(pathAt);

        // The request.
        const std::uint64_t requestHeaders = 220 + requestPath.size() + hostHeader.size();
        json->assign("{");
        container(random, requestHeaders + 360 + page.url.size(), json);
        open(json, "Envelope", '{');
        open(json, "Payload-Metadata", '{');
        field(json, "Actual-Content-Type", "application/http; msgtype=request");
        open(json, "HTTP-Request-Metadata", '{');
        open(json, "Request-Message", '{');
        field(json, "Method", "GET");
        field(json, "Path", requestPath);
        field(json, "Version", "HTTP/1.1");
        json->append("}");
        field(json, "Headers-Length", requestHeaders);
        open(json, "Headers", '{');
        field(json, "User-Agent", "CCBot/2.0 (https://commoncrawl.org/faq/)");
        field(json, "Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
        field(json, "Accept-Language", "en-US,en;q=0.5");
        field(json, "Accept-Encoding", "br,gzip");
        field(json, "Host", hostHeader);
        field(json, "Connection", "Keep-Alive");
        json->append("}");
        field(json, "Entity-Length", "0");
        field(json, "Entity-Digest", "sha1:3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ");
        field(json, "Entity-Trailing-Slop-Length", "0");
        json->append("}");
        field(json, "Actual-Content-Length", requestHeaders + 2);
        field(json, "Trailing-Slop-Length", "4");
        field(json, "Block-Digest", drawnSha1(random));
        json->append("}");
        field(json, "Format", "WARC/1.0");
        field(json, "WARC-Header-Length", 330 + page.url.size());
        warcHeaders(
            json, "request", crawled, requestId, requestHeaders + 2, {}, page, "application/http; msgtype=request");
        json->append("}}");
        wrap(random, *json, page.url, requestId, record);
        put(*record);

        // The response: where the page's record lies in the WARC file is what a backlink points to.
        const std::uint64_t responseHeaders = 300 + random.below(400) + page.location.size();
        const std::uint64_t contentLength = responseHeaders + page.entityLength;
        json->assign("{");
        container(random, contentLength + 560 + page.url.size(), json);
        const std::uint64_t warcOffset = m_warcOffset - m_lastLength, warcLength = m_lastLength;
        open(json, "Envelope", '{');
        open(json, "Payload-Metadata", '{');
        field(json, "Actual-Content-Type", "application/http; msgtype=response");
        open(json, "HTTP-Response-Metadata", '{');
        open(json, "Response-Message", '{');
        field(json, "Status", std::to_string(page.status));
        field(json, "Version", "HTTP/1.1");
        field(json, "Reason",
            page.status == 200       ? "OK"
                : page.status == 404 ? "Not Found"
                                     : kReasons3xx[std::min(8, page.status - 300)]);
        json->append("}");
        field(json, "Headers-Length", responseHeaders);
        open(json, "Headers", '{');
        field(json, "Date", httpDate(crawled));
        field(json, "Server", kServers[std::hash<string>()(page.host) % std::size(kServers)]);
        field(json, "Content-Type", page.html || page.status == 404 ? "text/html; charset=UTF-8" : "text/html");
        if (!page.location.empty())
            field(json, "Location", page.location);
        if (page.html && random.chance(0.6)) {
            field(json, "X-Crawler-Content-Encoding", "gzip");
            field(json, "X-Crawler-Content-Length", page.entityLength / 4);
        }
        field(json, "Content-Length", page.entityLength);
        field(json, "Connection", "keep-alive");
        if (random.chance(0.3)) {
            // A repeated header: a list, as the producer writes it since CC-MAIN-2024-51.
            open(json, "Set-Cookie", '[');
            jsonString(json, "session=" + word(random.below(1u << 30)) + "; Path=/; HttpOnly");
            json->push_back(',');
            jsonString(json, "consent=0; Path=/; Max-Age=31536000");
            json->push_back(']');
        }
        field(json, "Cache-Control", random.chance(0.5) ? "max-age=600" : "no-cache, private");
        field(json, "Vary", "Accept-Encoding");
        json->append("}");
        if (page.html || page.status == 404)
            htmlMetadata(page, json);
        field(json, "Entity-Length", page.entityLength);
        field(json, "Entity-Digest", drawnSha1(random));
        field(json, "Entity-Trailing-Slop-Length", "0");
        json->append("}");
        field(json, "Actual-Content-Length", contentLength);
        field(json, "Trailing-Slop-Length", "4");
        field(json, "Block-Digest", drawnSha1(random));
        json->append("}");
        field(json, "Format", "WARC/1.0");
        field(json, "WARC-Header-Length", 560 + page.url.size());
        warcHeaders(json, "response", crawled, responseId, contentLength, requestId, page,
            "application/http; msgtype=response");
        json->append("}}");
        wrap(random, *json, page.url, responseId, record);
        put(*record);
        if (recordOut)
            recordLinks(page, crawled, warcOffset, warcLength, recordOut);

        // The crawler's metadata.
        json->assign("{");
        const string fetchTime = std::to_string(50 + random.below(3000));
        container(random, 600 + page.url.size(), json);
        open(json, "Envelope", '{');
        open(json, "Payload-Metadata", '{');
        field(json, "Actual-Content-Type", "application/metadata-fields");
        open(json, "WARC-Metadata-Metadata", '{');
        open(json, "Metadata-Records", '[');
        json->append("{\"Name\":\"fetchTimeMs\",\"Value\":");
        jsonString(json, fetchTime);
        json->append("}");
        if (page.html) {
            json->append(
                ",{\"Name\":\"charset-detected\",\"Value\":\"UTF-8\"},{\"Name\":\"languages-cld2\",\"Value\":");
            jsonString(json,
                "{\"reliable\":true,\"text-bytes\":" + std::to_string(page.entityLength / 3)
                    + ",\"languages\":[{\"code\":\"" + page.lang
                    + "\",\"text-covered\":0.98,\"score\":" + std::to_string(500 + random.below(500)) + ".0}]}");
            json->append("}");
        }
        json->append("]");
        field(json, "Actual-Content-Length", 200 + random.below(60));
        field(json, "Trailing-Slop-Length", "0");
        json->append("}");
        field(json, "Actual-Content-Length", 200 + random.below(60));
        field(json, "Trailing-Slop-Length", "4");
        field(json, "Block-Digest", drawnSha1(random));
        json->append("}");
        field(json, "Format", "WARC/1.0");
        field(json, "WARC-Header-Length", 420 + page.url.size());
        warcHeaders(
            json, "metadata", crawled, metadataId, 200 + random.below(60), responseId, page, "application/warc-fields");
        json->append("}}");
        wrap(random, *json, page.url, metadataId, record);
        put(*record);
    }

    static void linkObject(const Link &link, string *json)
    {
        json->push_back('{');
        field(json, "path", link.path);
        field(json, link.urlKey, link.url);
        if (!link.target.empty())
            field(json, "target", link.target);
        if (!link.alt.empty())
            field(json, "alt", link.alt);
        if (!link.title.empty())
            field(json, "title", link.title);
        if (!link.rel.empty())
            field(json, "rel", link.rel);
        if (!link.type.empty())
            field(json, "type", link.type);
        if (link.method)
            field(json, "method", link.method);
        if (!link.text.empty())
            field(json, "text", link.text);
        json->push_back('}');
    }

    void htmlMetadata(const Page &page, string *json) const
    {
        open(json, "HTML-Metadata", '{');
        open(json, "Head", '{');
        open(json, "Metas", '[');
        json->append("{\"name\":\"HTML@/lang\",\"content\":");
        jsonString(json, page.lang);
        json->append("},{\"name\":\"viewport\",\"content\":\"width=device-width, initial-scale=1\"},");
        json->append("{\"name\":\"description\",\"content\":");
        jsonString(json, page.description);
        json->append("}]");
        if (!page.title.empty())
            field(json, "Title", page.title);
        if (!page.base.empty())
            field(json, "Base", page.base);
        open(json, "Link", '[');
        bool first = true;
        for (const Link &link : page.links) {
            if (!link.head)
                continue;
            if (!first)
                json->push_back(',');
            first = false;
            linkObject(link, json);
        }
        json->append("]");
        json->append(",\"Scripts\":[{\"path\":\"SCRIPT@/src\",\"url\":\"/js/app.js\",\"type\":\"text/javascript\"}]}");
        open(json, "Links", '[');
        first = true;
        for (const Link &link : page.links) {
            if (link.head)
                continue;
            if (!first)
                json->push_back(',');
            first = false;
            linkObject(link, json);
        }
        json->append("]}");
    }

    bool inSiteDomain(string_view host) const
    {
        for (const Site &site : m_sites) {
            if (host == site.domain
                || (host.size() > site.domain.size() && host.ends_with(site.domain)
                    && host[host.size() - site.domain.size() - 1] == '.'))
                return true;
        }
        return false;
    }

    void recordLinks(
        const Page &page, std::int64_t crawled, std::uint64_t offset, std::uint64_t length, string *out) const
    {
        const string base = page.base.empty() ? page.url : page.base;
        auto line = [&](string_view path, string_view written, string_view resolved, string_view text,
                        string_view rel) {
            out->append(
                m_file.watKey + "\t" + page.url + "\t" + std::to_string(page.status) + "\t" + isoDate(crawled) + "\t");
            out->append(path);
            out->push_back('\t');
            out->append(written);
            out->push_back('\t');
            out->append(resolved);
            out->push_back('\t');
            out->append(text);
            out->push_back('\t');
            out->append(rel);
            out->append("\t" + m_file.warcName + "\t" + std::to_string(offset) + "\t" + std::to_string(length) + "\t");
            out->append(page.title);
            out->push_back('\n');
        };
        if (!page.location.empty()) {
            const string resolved = resolve(page.url, page.location);
            if (inSiteDomain(hostOfUrl(resolved)))
                line("Location", page.location, resolved, {}, {});
        }
        for (const Link &link : page.links) {
            if (std::strcmp(link.urlKey, "url") != 0)
                continue;
            const string resolved = resolve(base, link.url);
            if (resolved.empty() || !inSiteDomain(hostOfUrl(resolved)))
                continue;
            line(link.path, link.url, resolved, link.path[0] == 'I' ? link.alt : link.text, link.rel);
        }
    }

    const WatGenOptions &m_options;
    const std::vector<Site> &m_sites;
    std::int64_t m_start;
    FileNames m_file;
    std::int64_t m_extracted = 0;
    string m_warcInfoId, m_warcInfoSource, m_warcInfoTarget;
    std::uint64_t m_warcOffset = 0, m_lastLength = 0;
};

bool gzipText(const QString &path, const string &text, int level)
{
    MemberWriter members(level);
    string out;
    members.write(text, &out);
    QFile file(path + QStringLiteral(".partial"));
    if (!file.open(QIODevice::WriteOnly) || file.write(out.data(), qint64(out.size())) != qint64(out.size())
        || !file.flush())
        return false;
    file.close();
    QFile::remove(path);
    return file.rename(path);
}

} // namespace

namespace {

bool validOptions(const WatGenOptions &options, QString *error)
{
    if (options.files < 1 || options.pagesPerFile < 1 || options.filesPerSegment < 1 || options.linksPerPage < 1
        || options.hosts < 10 || options.externalShare < 0 || options.externalShare > 0.9) {
        *error = QStringLiteral("files, pages, links and files a segment must be at least 1, hosts at least 10 and the "
                                "external share 0 to 0.9");
        return false;
    }
    if (options.compression < 1 || options.compression > 12) {
        *error = QStringLiteral("the gzip level must be 1 to 12");
        return false;
    }
    return true;
}

// The first second of the crawl's week (CC-MAIN-YYYY-WW), or nothing for a name not of that form.
std::optional<std::int64_t> crawlStart(const QString &crawl, QString *error)
{
    const QDate year(crawl.mid(8, 4).toInt(), 1, 1);
    const int week = crawl.mid(13, 2).toInt();
    if (!crawl.startsWith(QLatin1String("CC-MAIN-")) || crawl.size() != 15 || !year.isValid() || week < 1
        || week > 53) {
        *error = QStringLiteral("%1: a crawl is named CC-MAIN-YYYY-WW").arg(crawl);
        return std::nullopt;
    }
    return QDateTime(year.addDays(7 * (week - 1)), QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
}

bool chooseSites(const WatGenOptions &options, std::vector<Site> *sites, QString *error)
{
    const psl_ctx_t *psl = psl_builtin();
    const double totalPages = double(options.files) * double(options.pagesPerFile);
    for (const WatGenSite &wanted : options.sites) {
        Site site;
        const string host = QString::fromStdString(wanted.host).toLower().toStdString();
        site.bare = host.starts_with("www.") ? host.substr(4) : host;
        const char *domain = psl_registrable_domain(psl, site.bare.c_str());
        if (site.bare.find('.') == string::npos || domain == nullptr) {
            *error = QStringLiteral("%1: not a site name").arg(QString::fromStdString(wanted.host));
            return false;
        }
        site.domain = domain;
        // Pages of the chosen sites themselves and redirects link to none.
        site.share = std::min(1.0, double(wanted.pages) / (totalPages * 0.985));
        sites->push_back(std::move(site));
    }
    return true;
}

// Every WAT file on the threads, each with its own generator; what a file links to the chosen sites into a
// record part of its own.
bool writeFiles(const QString &folder, const WatGenOptions &options, const std::vector<Site> &sites, std::int64_t start,
    std::vector<WatGenStats> &perFile, QString *error)
{
    const bool recording = !options.recordPath.isEmpty();
    std::vector<QString> errors(std::size_t(options.files));
    std::atomic<bool> failed { false };
    const QString recordParts = options.recordPath + QStringLiteral(".part-");
    parallelFor(threadsOr(options.threads), options.files, [&](int file) {
        if (failed)
            return;
        Generator generator(options, sites, start);
        string record;
        if (!generator.writeFile(
                file, folder, &perFile[std::size_t(file)], recording ? &record : nullptr, &errors[std::size_t(file)])) {
            failed = true;
            return;
        }
        if (recording) {
            QFile part(recordParts + QString::number(file));
            if (!part.open(QIODevice::WriteOnly)
                || part.write(record.data(), qint64(record.size())) != qint64(record.size())) {
                errors[std::size_t(file)] = QStringLiteral("%1: cannot write").arg(part.fileName());
                failed = true;
            }
            perFile[std::size_t(file)].siteLinks = std::uint64_t(std::count(record.begin(), record.end(), '\n'));
        }
    });
    for (const QString &message : errors) {
        if (!message.isEmpty()) {
            *error = message;
            return false;
        }
    }
    return true;
}

// wat.paths.gz names the files as a crawl's listing does; the totals are the files' summed.
bool writeListing(const QString &folder, const WatGenOptions &options, const std::vector<Site> &sites,
    std::int64_t start, const std::vector<WatGenStats> &perFile, WatGenStats *stats, QString *error)
{
    string listing;
    Generator names(options, sites, start);
    for (int file = 0; file < options.files; ++file) {
        listing += names.names(file).watKey + "\n";
        const WatGenStats &s = perFile[std::size_t(file)];
        stats->pages += s.pages;
        stats->records += s.records;
        stats->links += s.links;
        stats->siteLinks += s.siteLinks;
        stats->compressedBytes += s.compressedBytes;
        stats->inflatedBytes += s.inflatedBytes;
    }
    if (!gzipText(QDir(folder).filePath(QStringLiteral("wat.paths.gz")), listing, options.compression)) {
        *error = QStringLiteral("%1: cannot write wat.paths.gz").arg(folder);
        return false;
    }
    return true;
}

// The record of every link to a chosen site: its columns, then the files' parts in file order.
bool joinRecord(const WatGenOptions &options, QString *error)
{
    const QString recordParts = options.recordPath + QStringLiteral(".part-");
    QFile out(options.recordPath);
    if (!out.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("%1: cannot write").arg(options.recordPath);
        return false;
    }
    out.write(kWatRecordColumns);
    out.write("\n");
    for (int file = 0; file < options.files; ++file) {
        QFile part(recordParts + QString::number(file));
        if (!part.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("%1: cannot read").arg(part.fileName());
            return false;
        }
        while (!part.atEnd())
            out.write(part.read(1 << 20));
        part.remove();
    }
    if (!out.flush()) {
        *error = QStringLiteral("%1: cannot write").arg(options.recordPath);
        return false;
    }
    return true;
}

} // namespace

bool generateWat(const QString &folder, const WatGenOptions &options, WatGenStats *stats, QString *error)
{
    *stats = WatGenStats();
    if (!validOptions(options, error))
        return false;
    const std::optional<std::int64_t> start = crawlStart(options.crawl, error);
    if (!start)
        return false;
    std::vector<Site> sites;
    if (!chooseSites(options, &sites, error))
        return false;
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("%1: cannot create the folder").arg(folder);
        return false;
    }
    std::vector<WatGenStats> perFile(std::size_t(options.files));
    return writeFiles(folder, options, sites, *start, perFile, error)
        && writeListing(folder, options, sites, *start, perFile, stats, error)
        && (options.recordPath.isEmpty() || joinRecord(options, error));
}
