#include "graphgen/GraphGen.h"

#include "graphgen/Seeded.h"
#include "pool/Parallel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <zlib.h>

namespace {

// The syllables all differ and have two letters each, so two numbers cannot give the same word().
const char *const kSyllables[]
    = { "ka", "lo", "mi", "nu", "pe", "ra", "si", "to", "va", "ze", "bo", "di", "fu", "ga", "he", "jo" };
// Repeated entries are weights: "com" comes up three times in ten, "org" twice. The % 10 in
// makeNames() must match the length.
const char *const kTlds[] = { "com", "com", "com", "de", "net", "org", "org", "io", "fr", "nl" };
const char *const kSubdomains[] = { "blog", "shop", "en", "forum", "news", "m", "docs" };

// A different word for every number: its digits in base 16, one syllable a digit.
std::string word(std::uint64_t n)
{
    std::string out;
    do {
        // The lowest digit comes first: 1 gives "lo" and 16 gives "kalo". The do loop lets 0 give
        // "ka" rather than an empty word.
        out += kSyllables[n % 16];
        n /= 16;
    } while (n);
    return out;
}

// Word order of the numbers below a limit, one number a call: a walk of the trie of their words, whose
// letters are digits from the least significant one, so no list of names is ever held.
class WordOrder
{
public:
    explicit WordOrder(std::uint64_t limit)
        : m_limit(limit)
    {
        for (int d = 0; d < 16; ++d)
            m_byRank[d] = d;
        std::sort(m_byRank, m_byRank + 16,
            [](int a, int b) { return std::string_view(kSyllables[a]) < std::string_view(kSyllables[b]); });
    }
    bool next(std::uint64_t *out)
    {
        for (;;) {
            if (!step())
                return false;
            // A node whose last digit is a zero above the first is a prefix, not a number's word.
            if (m_depth == 1 || digitAt(m_depth - 1) != 0) {
                if (m_value < m_limit) {
                    *out = m_value;
                    return true;
                }
            }
        }
    }

private:
    static std::uint64_t scale(int depth) { return std::uint64_t(1) << (4 * depth); }
    int digitAt(int depth) const { return m_byRank[m_rank[depth]]; }
    // Whether the subtree below the node (value, depth) holds a number under the limit.
    bool holds(std::uint64_t value, int depth) const
    {
        const bool isNumber = depth == 1 || value >= scale(depth - 1);
        const std::uint64_t least = isNumber ? value : value + scale(depth);
        return least < m_limit;
    }
    bool step()
    {
        // Down to the first child that holds a number, else to the next such sibling of a node on the path.
        if (m_depth < kMaxDepth) {
            for (int r = 0; r < 16; ++r) {
                const std::uint64_t child = m_value + std::uint64_t(m_byRank[r]) * scale(m_depth);
                if (holds(child, m_depth + 1)) {
                    m_rank[m_depth] = r;
                    m_value = child;
                    ++m_depth;
                    return true;
                }
            }
        }
        while (m_depth > 0) {
            --m_depth;
            const std::uint64_t parent = m_value - std::uint64_t(digitAt(m_depth)) * scale(m_depth);
            for (int r = m_rank[m_depth] + 1; r < 16; ++r) {
                const std::uint64_t sibling = parent + std::uint64_t(m_byRank[r]) * scale(m_depth);
                if (holds(sibling, m_depth + 1)) {
                    m_rank[m_depth] = r;
                    m_value = sibling;
                    ++m_depth;
                    return true;
                }
            }
            m_value = parent;
        }
        return false;
    }

    static constexpr int kMaxDepth = 12;
    std::uint64_t m_limit;
    std::uint64_t m_value = 0;
    int m_depth = 0;
    int m_rank[kMaxDepth] = {};
    int m_byRank[16] = {};
};

// The generated names in sorted order: by top-level domain, then the word; at the host level a sub-domain
// right after its domain (a dot sorts before any letter of a longer word).
class GeneratedNames
{
public:
    GeneratedNames(const GraphGenOptions &options, std::uint64_t generated)
        : m_options(&options)
        , m_host(options.level == GraphLevel::Host)
        , m_generated(generated)
        , m_order(0)
    {
        for (const char *tld : kTlds) {
            if (std::find(m_tlds.begin(), m_tlds.end(), tld) == m_tlds.end())
                m_tlds.emplace_back(tld);
        }
        std::sort(m_tlds.begin(), m_tlds.end());
        // Host i belongs to domain i - i / 3, so the domains are 0 to that of the last host.
        m_limit = !generated ? 0 : m_host ? (generated - 1) - (generated - 1) / 3 + 1 : generated;
        m_order = WordOrder(m_limit);
    }
    bool next(std::string *name)
    {
        for (;;) {
            if (m_host && m_subPending) {
                m_subPending = false;
                *name = plain(m_current) + '.' + subdomain(m_subHost);
                return true;
            }
            std::uint64_t value = 0;
            while (m_segment < m_tlds.size() && !m_order.next(&value)) {
                ++m_segment;
                m_order = WordOrder(m_limit);
            }
            if (m_segment >= m_tlds.size())
                return false;
            if (kTlds[mix(m_options->seed, value) % 10] != m_tlds[m_segment])
                continue;
            if (!m_host) {
                *name = plain(value);
                return true;
            }
            // Domain d is host 3d/2 (even d) or (3d-1)/2 (odd d); an even d > 0 also has sub-domain 3d/2 - 1.
            const std::uint64_t plainHost = value % 2 == 0 ? 3 * value / 2 : (3 * value - 1) / 2;
            m_current = value;
            m_subHost = 3 * value / 2 - 1;
            m_subPending = value % 2 == 0 && value > 0 && m_subHost < m_generated;
            if (plainHost < m_generated) {
                *name = plain(value);
                return true;
            }
        }
    }

private:
    std::string plain(std::uint64_t value) const
    {
        return std::string(kTlds[mix(m_options->seed, value) % 10]) + '.' + word(value);
    }
    std::string subdomain(std::uint64_t host) const
    {
        return m_options->keepWww && (host / 3) % 2 == 0 ? "www" : kSubdomains[mix(m_options->seed + 1, host) % 7];
    }

    const GraphGenOptions *m_options;
    bool m_host;
    std::uint64_t m_generated;
    std::uint64_t m_limit = 0;
    std::vector<std::string_view> m_tlds;
    std::size_t m_segment = 0;
    WordOrder m_order;
    std::uint64_t m_current = 0, m_subHost = 0;
    bool m_subPending = false;
};

// Every name in id order, the given sites merged among the generated ones, read from any id on: one walk
// keeps where the names stood every few thousand ids, and a cursor starts from the nearest of those.
class NameList
{
public:
    bool build(const GraphGenOptions &options, QString *error)
    {
        m_sites.clear();
        for (const auto &site : options.sites)
            m_sites.push_back(site.first);
        std::sort(m_sites.begin(), m_sites.end());
        const auto twice = std::adjacent_find(m_sites.begin(), m_sites.end());
        if (twice != m_sites.end()) {
            *error = QStringLiteral("the name %1 twice").arg(QString::fromStdString(*twice));
            return false;
        }
        const std::uint64_t generated = options.nodes - std::min<std::uint64_t>(options.nodes, m_sites.size());
        Cursor cursor(this, GeneratedNames(options, generated));
        m_marks.clear();
        m_siteIds.assign(m_sites.size(), 0);
        std::string name;
        std::uint64_t id = 0;
        for (;;) {
            if (id % kMarkEvery == 0)
                m_marks.push_back(cursor);
            if (cursor.m_generatedReady && cursor.m_site < m_sites.size()
                && cursor.m_pending == m_sites[cursor.m_site]) {
                *error = QStringLiteral("the name %1 twice").arg(QString::fromStdString(cursor.m_pending));
                return false;
            }
            const std::size_t site = cursor.m_site;
            if (!cursor.next(&name))
                break;
            if (cursor.m_site != site)
                m_siteIds[site] = std::uint32_t(id);
            ++id;
        }
        m_count = id;
        return true;
    }
    std::uint64_t size() const { return m_count; }
    // The sites' ids, in the order the options give them.
    std::uint32_t siteId(const std::string &site) const
    {
        return m_siteIds[std::size_t(std::lower_bound(m_sites.begin(), m_sites.end(), site) - m_sites.begin())];
    }

    class Cursor
    {
    public:
        bool next(std::string *name)
        {
            const bool site
                = m_site < m_list->m_sites.size() && (!m_generatedReady || m_list->m_sites[m_site] < m_pending);
            if (site) {
                *name = m_list->m_sites[m_site++];
                return true;
            }
            if (!m_generatedReady)
                return false;
            *name = std::move(m_pending);
            m_generatedReady = m_generated.next(&m_pending);
            return true;
        }

    private:
        friend class NameList;
        Cursor(const NameList *list, GeneratedNames generated)
            : m_list(list)
            , m_generated(std::move(generated))
        {
            m_generatedReady = m_generated.next(&m_pending);
        }
        const NameList *m_list;
        GeneratedNames m_generated;
        std::string m_pending;
        bool m_generatedReady = false;
        std::size_t m_site = 0;
    };

    // A cursor whose next name is that of `id`.
    Cursor from(std::uint64_t id) const
    {
        Cursor cursor = m_marks[std::size_t(id / kMarkEvery)];
        std::string skipped;
        for (std::uint64_t i = id / kMarkEvery * kMarkEvery; i < id; ++i)
            cursor.next(&skipped);
        return cursor;
    }

private:
    static constexpr std::uint64_t kMarkEvery = 4096;
    std::vector<std::string> m_sites;
    std::vector<std::uint32_t> m_siteIds;
    std::vector<Cursor> m_marks;
    std::uint64_t m_count = 0;
};

// Buffers text and writes it to a gzip file in large pieces.
class GzipWriter
{
public:
    // `buffer`: bytes gathered before a write; many writers open at once take less.
    bool open(const QString &path, int level, std::size_t buffer = 1 << 20)
    {
        m_path = path;
        m_limit = buffer;
        // zlib reads the compression level from the mode string, as in "wb6".
        m_file = gzopen(QFile::encodeName(path).constData(), QStringLiteral("wb%1").arg(level).toLatin1().constData());
        // zlib takes a buffer size only before the first write. It gets a quarter of ours, at most
        // 256 KB: 16 KB for a 64 KB buffer.
        if (m_file)
            gzbuffer(m_file, unsigned(std::min<std::size_t>(buffer / 4, 1 << 18)));
        return m_file != nullptr;
    }
    // A failure found here is lost, so callers that need the result call close() themselves.
    ~GzipWriter() { close(); }
    void text(std::string_view s)
    {
        m_buffer.append(s);
        if (m_buffer.size() >= m_limit)
            flush();
    }
    void number(std::uint64_t n)
    {
        // The largest 64-bit number has 20 digits. to_chars writes no ending zero, so the length
        // comes from the returned pointer.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        text(std::string_view(digits, std::size_t(end - digits)));
    }
    // Does not check the limit; the next text(), number() or close() writes the buffer out.
    void byte(char c) { m_buffer.push_back(c); }
    // Can be called again: later calls return the result of the first.
    bool close()
    {
        if (!m_file)
            return m_ok;
        flush();
        // gzclose stands first in the condition so that the file is closed even after a failed
        // write.
        m_ok = (gzclose(m_file) == Z_OK) && m_ok;
        m_file = nullptr;
        return m_ok;
    }
    QString path() const { return m_path; }

private:
    void flush()
    {
        // gzwrite returns the bytes taken, so anything but the full size is a failure. The buffer
        // is emptied all the same, and m_ok keeps the failure until close() reports it.
        if (!m_buffer.empty() && gzwrite(m_file, m_buffer.data(), unsigned(m_buffer.size())) != int(m_buffer.size()))
            m_ok = false;
        m_buffer.clear();
    }
    gzFile m_file = nullptr;
    QString m_path;
    std::size_t m_limit = 1 << 20;
    std::string m_buffer;
    bool m_ok = true;
};

// Joins the pieces byte for byte in list order and deletes each once it is copied. On failure the
// pieces not yet copied stay, as does the unfinished output.
bool concatenate(const QStringList &pieces, const QString &path)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    for (const QString &piece : pieces) {
        QFile in(piece);
        if (!in.open(QIODevice::ReadOnly))
            return false;
        while (!in.atEnd()) {
            const QByteArray chunk = in.read(1 << 20);
            if (out.write(chunk) != chunk.size())
                return false;
        }
        // Closed before the removal, since Windows does not delete a file that is open.
        in.close();
        QFile::remove(piece);
    }
    // The last bytes may still be buffered, and the destructor could not report that writing them
    // failed.
    return out.flush();
}

// The job's id in a part's name, as the writing job names every part of one output: from the seed, so that
// a graph written again has the same names.
QString jobId(std::uint64_t seed, std::uint64_t salt)
{
    const std::uint64_t a = mix(seed, salt), b = mix(seed, salt + 1);
    auto hex = [](quint64 value, int width) { return QString::number(value, 16).rightJustified(width, u'0'); };
    return QStringLiteral("%1-%2-%3-%4-%5")
        .arg(hex(a >> 32, 8), hex((a >> 16) & 0xffff, 4), hex(0x4000 | (a & 0x0fff), 4), hex(0x8000 | (b >> 50), 4),
            hex(b & 0xffffffffffffull, 12));
}

} // namespace

namespace {

// A template, because the shortest digits that read back depend on whether the value is a float or
// a double.
template <typename T> std::string javaText(T value)
{
    // Zero compares equal with either sign, so the sign bit decides between "0.0" and "-0.0".
    if (value == 0)
        return std::signbit(value) ? "-0.0" : "0.0";
    if (!std::isfinite(value))
        return std::isnan(value) ? "NaN" : value > 0 ? "Infinity" : "-Infinity";
    char buffer[64];
    // Without a precision, to_chars gives the shortest digits that read back as T. "3.827359e+07"
    // is then split into the digits 3827359 and the exponent 7.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    const std::string_view text(buffer, std::size_t(end - buffer));
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c >= '0' && c <= '9')
            digits.push_back(c);
    }
    int exponent = 0;
    // from_chars accepts a minus but not a plus, so the plus is stepped over.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
    std::string out = value < 0 ? "-" : "";
    if (exponent >= -3 && exponent < 7) {
        if (exponent >= 0) {
            // Zeros fill up the whole part: digits 12 with exponent 3 become 1200 and print as
            // "1200.0".
            digits.resize(std::max<std::size_t>(digits.size(), std::size_t(exponent) + 1), '0');
            const std::string fraction = digits.substr(std::size_t(exponent) + 1);
            out += digits.substr(0, std::size_t(exponent) + 1) + '.' + (fraction.empty() ? "0" : fraction);
        } else {
            // Digits 4996 with exponent -3 get two zeros after the point: "0.004996".
            out += "0." + std::string(std::size_t(-exponent - 1), '0') + digits;
        }
        return out;
    }
    // Java wants a digit after the point, so a single digit gets a zero: 1e7 prints as "1.0E7".
    return out + digits.substr(0, 1) + '.' + (digits.size() > 1 ? digits.substr(1) : "0") + 'E'
        + std::to_string(exponent);
}

} // namespace

std::string javaDouble(double value)
{
    return javaText(value);
}

// The value must stay a float here: 0.1f widened to double would print as 0.10000000149011612.
std::string javaFloat(float value)
{
    return javaText(value);
}

namespace {

// Centrality follows the in-degree, with some noise so that it is not just that; spread like real values,
// from a few hundred thousand to tens of millions.
double harmonic(std::uint64_t seed, std::uint64_t id, double degree)
{
    Random random(mix(seed ^ 0x5eed, id));
    return 2.0e6 * (std::log1p(degree) + 0.5 * random.uniform()) + 3.0e5 * random.uniform() + 1.0;
}

double pageRank(std::uint64_t seed, std::uint64_t id, double degree, std::uint64_t total)
{
    Random random(mix(seed ^ 0x5eed, id));
    random.uniform();
    random.uniform();
    return (degree + 1.0) * (0.5 + random.uniform()) / double(total);
}

struct Scored
{
    double value;
    std::uint32_t id;
};

// Highest first, ties by id; sorted in pieces on every thread, then merged pairwise.
void sortScores(std::vector<Scored> &scores, int threads)
{
    auto before = [](const Scored &a, const Scored &b) { return a.value != b.value ? a.value > b.value : a.id < b.id; };
    const int pieces = int(std::min<std::size_t>(std::size_t(threads), std::max<std::size_t>(1, scores.size() >> 16)));
    std::vector<std::size_t> bounds;
    for (int p = 0; p <= pieces; ++p)
        bounds.push_back(scores.size() * std::size_t(p) / std::size_t(pieces));
    parallelFor(threads, pieces, [&](int p) {
        std::sort(scores.begin() + std::ptrdiff_t(bounds[std::size_t(p)]),
            scores.begin() + std::ptrdiff_t(bounds[std::size_t(p) + 1]), before);
    });
    for (int width = 1; width < pieces; width *= 2) {
        const int pairs = (pieces + 2 * width - 1) / (2 * width);
        parallelFor(threads, pairs, [&](int q) {
            const int lo = q * 2 * width, mid = std::min(lo + width, pieces), hi = std::min(lo + 2 * width, pieces);
            auto at = [&](int b) { return scores.begin() + std::ptrdiff_t(bounds[std::size_t(b)]); };
            std::inplace_merge(at(lo), at(mid), at(hi), before);
        });
    }
}

// Each node's place (from 1) when all are ordered by `score`, highest first.
template <typename Score> std::vector<std::uint32_t> positions(std::uint64_t n, int threads, Score score)
{
    std::vector<Scored> scores(n);
    const int blocks = int(std::min<std::uint64_t>(n, 256));
    parallelFor(threads, blocks, [&](int b) {
        for (std::uint64_t i = n * std::uint64_t(b) / std::uint64_t(blocks);
             i < n * std::uint64_t(b + 1) / std::uint64_t(blocks); ++i)
            scores[i] = { score(i), std::uint32_t(i) };
    });
    sortScores(scores, threads);
    std::vector<std::uint32_t> position(n);
    for (std::uint64_t i = 0; i < n; ++i)
        position[scores[i].id] = std::uint32_t(i + 1);
    return position;
}

// One gzip member, deflated as its text comes so that only a piece of it is held; members written one after
// another make one file, so that many threads can make one.
class GzipMember
{
public:
    bool open(const QString &path, int level)
    {
        m_file.setFileName(path);
        m_ok = m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && deflateInit2(&m_z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        m_started = m_ok;
        return m_ok;
    }
    ~GzipMember()
    {
        if (m_started)
            deflateEnd(&m_z);
    }
    GzipMember() = default;
    GzipMember(const GzipMember &) = delete;
    GzipMember &operator=(const GzipMember &) = delete;
    std::string &text() { return m_text; }
    void spillIfFull()
    {
        if (m_text.size() >= (1 << 20))
            deflateText(Z_NO_FLUSH);
    }
    bool close()
    {
        deflateText(Z_FINISH);
        return m_ok && m_file.flush();
    }

private:
    void deflateText(int flush)
    {
        m_z.next_in = reinterpret_cast<Bytef *>(m_text.data());
        m_z.avail_in = uInt(m_text.size());
        char out[1 << 16];
        int result = Z_OK;
        do {
            m_z.next_out = reinterpret_cast<Bytef *>(out);
            m_z.avail_out = sizeof out;
            result = deflate(&m_z, flush);
            const qint64 size = qint64(sizeof out - m_z.avail_out);
            if (result == Z_STREAM_ERROR || m_file.write(out, size) != size)
                m_ok = false;
        } while (m_ok && (m_z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END)));
        m_text.clear();
    }
    QFile m_file;
    z_stream m_z {};
    std::string m_text;
    bool m_ok = false, m_started = false;
};

// The ranks file lists the nodes in harmonic order, with their names, which come in id order: the nodes are
// dealt by their harmonic place into blocks kept on disk, and each block, put in order in memory, becomes one
// gzip member. Memory stays a few bytes a node and a block per thread, whatever the names.
class RankFile
{
public:
    RankFile(const QString &path, const GraphGenOptions &options, const NameList &names,
        const std::vector<std::atomic<std::uint32_t>> &inDegree, const std::vector<std::uint32_t> &hostCounts,
        std::uint64_t edges, int threads)
        : m_options(options)
        , m_names(names)
        , m_inDegree(inDegree)
        , m_hostCounts(hostCounts)
        , m_n(names.size())
        , m_total(m_n + edges)
        , m_threads(threads)
        , m_host(options.level == GraphLevel::Host)
        , m_blocks(int((m_n + kBlock - 1) / kBlock))
        , m_folder(QFileInfo(path).absolutePath())
        , m_prPosition(
              positions(m_n, threads, [&](std::uint64_t i) { return pageRank(options.seed, i, degree(i), m_total); }))
        , m_hcPosition(positions(m_n, threads, [&](std::uint64_t i) { return harmonic(options.seed, i, degree(i)); }))
    { }

    bool dealIntoBlocks() const;
    bool writeBlock(int b) const;
    QStringList blockPaths() const
    {
        QStringList paths;
        for (int b = 0; b < m_blocks; ++b)
            paths << blockPath(b);
        return paths;
    }
    int blocks() const { return m_blocks; }

private:
    static constexpr std::uint64_t kBlock = 1 << 20;
    double degree(std::uint64_t i) const { return double(m_inDegree[i].load(std::memory_order_relaxed)); }
    QString blockPath(int b) const { return m_folder + QStringLiteral("/.ranks-") + QString::number(b); }

    const GraphGenOptions &m_options;
    const NameList &m_names;
    const std::vector<std::atomic<std::uint32_t>> &m_inDegree;
    const std::vector<std::uint32_t> &m_hostCounts;
    const std::uint64_t m_n;
    const std::uint64_t m_total;
    const int m_threads;
    const bool m_host;
    const int m_blocks;
    const QString m_folder;
    const std::vector<std::uint32_t> m_prPosition;
    const std::vector<std::uint32_t> m_hcPosition;
};

// Every node's record into the block of its harmonic place: the id (4 bytes), the name's length (2 bytes),
// the name.
bool RankFile::dealIntoBlocks() const
{
    std::vector<std::unique_ptr<QFile>> files;
    std::vector<std::mutex> locks(static_cast<std::size_t>(m_blocks));
    for (int b = 0; b < m_blocks; ++b) {
        files.push_back(std::make_unique<QFile>(blockPath(b)));
        if (!files.back()->open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
    }
    std::atomic<bool> failed { false };
    const int ranges = int(std::min<std::uint64_t>(m_n, std::uint64_t(m_threads) * 4));
    parallelFor(m_threads, ranges, [&](int r) {
        const std::uint64_t first = m_n * std::uint64_t(r) / std::uint64_t(ranges);
        const std::uint64_t last = m_n * std::uint64_t(r + 1) / std::uint64_t(ranges);
        std::vector<std::string> pending(static_cast<std::size_t>(m_blocks));
        auto spill = [&](std::size_t b) {
            std::lock_guard lock(locks[b]);
            if (files[b]->write(pending[b].data(), qint64(pending[b].size())) != qint64(pending[b].size()))
                failed = true;
            pending[b].clear();
        };
        NameList::Cursor cursor = m_names.from(first);
        std::string name;
        for (std::uint64_t id = first; id < last; ++id) {
            cursor.next(&name);
            const std::size_t b = std::size_t((m_hcPosition[id] - 1) / kBlock);
            const std::uint32_t id32 = std::uint32_t(id);
            pending[b].append(reinterpret_cast<const char *>(&id32), 4);
            const auto length = std::uint16_t(std::min<std::size_t>(name.size(), 0xffff));
            pending[b].append(reinterpret_cast<const char *>(&length), 2);
            pending[b].append(name, 0, length);
            if (pending[b].size() >= (1 << 16))
                spill(b);
        }
        for (std::size_t b = 0; b < pending.size(); ++b) {
            if (!pending[b].empty())
                spill(b);
        }
    });
    for (auto &file : files)
        failed = !file->flush() || failed;
    return !failed;
}

// Block b's records in harmonic order, as the lines of one gzip member written over the block's file.
bool RankFile::writeBlock(int b) const
{
    QFile in(blockPath(b));
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const QByteArray records = in.readAll();
    in.close();
    const std::uint64_t start = std::uint64_t(b) * kBlock, count = std::min(kBlock, m_n - start);
    std::vector<std::uint32_t> at(count, 0);
    for (qsizetype p = 0; p + 6 <= records.size();) {
        std::uint32_t id = 0;
        std::uint16_t length = 0;
        std::memcpy(&id, records.constData() + p, 4);
        std::memcpy(&length, records.constData() + p + 4, 2);
        at[m_hcPosition[id] - 1 - start] = std::uint32_t(p);
        p += 6 + qsizetype(length);
    }
    GzipMember member;
    if (!member.open(blockPath(b), m_options.compression))
        return false;
    std::string &text = member.text();
    if (b == 0)
        text = m_host ? "#harmonicc_pos\t#harmonicc_val\t#pr_pos\t#pr_val\t#host_rev\n"
                      : "#harmonicc_pos\t#harmonicc_val\t#pr_pos\t#pr_val\t#host_rev\t#n_hosts\n";
    char digits[24];
    auto number = [&](std::uint64_t v) {
        text.append(digits, std::size_t(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
    };
    for (std::uint64_t k = 0; k < count; ++k) {
        const char *record = records.constData() + at[k];
        std::uint32_t id = 0;
        std::memcpy(&id, record, 4);
        number(start + k + 1);
        text.push_back('\t');
        // Real values are single precision where they are large (3.827359E7), double where small.
        text += javaFloat(float(harmonic(m_options.seed, id, degree(id))));
        text.push_back('\t');
        number(m_prPosition[id]);
        text.push_back('\t');
        text += javaDouble(pageRank(m_options.seed, id, degree(id), m_total));
        text.push_back('\t');
        std::uint16_t length = 0;
        std::memcpy(&length, record + 4, 2);
        text.append(record + 6, length);
        if (!m_host) {
            text.push_back('\t');
            number(m_hostCounts[id]);
        }
        text.push_back('\n');
        member.spillIfFull();
    }
    return member.close();
}

bool writeRanks(const QString &path, const GraphGenOptions &options, const NameList &names,
    const std::vector<std::atomic<std::uint32_t>> &inDegree, const std::vector<std::uint32_t> &hostCounts,
    std::uint64_t edges, int threads)
{
    const RankFile ranks(path, options, names, inDegree, hostCounts, edges, threads);
    if (!ranks.dealIntoBlocks())
        return false;
    std::atomic<bool> failed { false };
    parallelFor(threads, ranks.blocks(), [&](int b) {
        if (!ranks.writeBlock(b))
            failed = true;
    });
    return !failed && concatenate(ranks.blockPaths(), path);
}

} // namespace

namespace {

// One release being written into its folder: the parts (on many threads), the edge files joined from their
// pieces, the listings and the ranks. A host release has folders of parts and listings naming them, a
// domain release one file each of vertices and edges.
class GraphRelease
{
public:
    GraphRelease(const QString &folder, const GraphGenOptions &options, const NameList &names)
        : m_dir(folder)
        , m_options(options)
        , m_names(names)
        , m_n(names.size())
        , m_host(options.level == GraphLevel::Host)
        , m_parts(int(std::min<std::uint64_t>(std::uint64_t(options.parts), m_n)))
        , m_edgeParts(m_host ? (options.edgeParts > 0 ? options.edgeParts : 3 * m_parts) : m_parts)
        , m_prefix(options.name + (m_host ? QStringLiteral("-host") : QStringLiteral("-domain")))
        , m_vertexJob(jobId(options.seed, 11))
        , m_edgeJob(jobId(options.seed, 13))
        , m_linked(std::max<std::uint64_t>(1, m_n / 10))
        , m_stride((0x9e3779b97f4a7c15ull ^ options.seed) % m_n)
        , m_offset(mix(options.seed, 7) % m_n)
        , m_inDegree(m_n)
        , m_hostCounts(m_host ? 0 : m_n)
    {
        while (std::gcd(m_stride, m_n) != 1)
            m_stride = (m_stride + 1) % m_n;
        for (const auto &site : options.sites)
            m_siteIds.push_back(names.siteId(site.first));
    }

    bool makeFolders() const
    {
        return QDir().mkpath(m_dir.path())
            && (!m_host || (m_dir.mkpath(QStringLiteral("vertices")) && m_dir.mkpath(QStringLiteral("edges"))));
    }
    bool writeParts(int threads)
    {
        std::atomic<bool> failed { false };
        parallelFor(threads, m_parts, [&](int p) {
            if (!writePart(p))
                failed = true;
        });
        return !failed;
    }
    bool joinPieces() const;
    bool writeListings() const;
    bool writeRankFile(int threads) const
    {
        return writeRanks(m_dir.filePath(m_prefix + QStringLiteral("-ranks.txt.gz")), m_options, m_names, m_inDegree,
            m_hostCounts, m_edgeCount.load(), threads);
    }
    std::uint64_t edges() const { return m_edgeCount.load(); }

private:
    bool writePart(int p);
    void drawTargets(Random &random, std::uint64_t from, std::uint64_t last, std::uint64_t budget,
        std::vector<std::uint64_t> &targets) const;
    QString partPath(const char *kind, int p) const
    {
        const bool edges = kind[0] == 'e';
        const QString file = QStringLiteral("part-%1-%2-c000.txt.gz")
                                 .arg(QString::number(p).rightJustified(5, u'0'), edges ? m_edgeJob : m_vertexJob);
        return m_host ? m_dir.filePath(QLatin1String(kind) + QLatin1Char('/') + file)
                      : m_dir.filePath(QStringLiteral(".%1-%2").arg(QLatin1String(kind), file));
    }
    // What one generating task wrote of one edge part; the part is these pieces in task order.
    QString piecePath(int task, int part) const
    {
        return m_host
            ? m_dir.filePath(QStringLiteral("edges/.piece-%1-%2.gz").arg(QString::number(task), QString::number(part)))
            : partPath("edges", task);
    }
    std::uint64_t begin(int p) const { return m_n * std::uint64_t(p) / std::uint64_t(m_parts); }
    // Popularity: rank k of the linked nodes (a tenth of all) maps to a node by a fixed permutation.
    std::uint64_t popular(std::uint64_t k) const { return (k * m_stride + m_offset) % m_n; }
    bool gzipLines(const QString &path, const QStringList &lines) const;

    const QDir m_dir;
    const GraphGenOptions &m_options;
    const NameList &m_names;
    const std::uint64_t m_n;
    const bool m_host;
    const int m_parts;
    const int m_edgeParts;
    const QString m_prefix;
    const QString m_vertexJob, m_edgeJob;
    const std::uint64_t m_linked;
    std::uint64_t m_stride;
    const std::uint64_t m_offset;
    std::vector<std::uint32_t> m_siteIds;
    std::vector<std::atomic<std::uint32_t>> m_inDegree;
    std::vector<std::uint32_t> m_hostCounts;
    std::atomic<std::uint64_t> m_edgeCount { 0 };
};

// The targets of node `from` of a part ending at `last`, sorted and without itself. Out-degree:
// Pareto-tailed around what is left of the budget.
void GraphRelease::drawTargets(Random &random, std::uint64_t from, std::uint64_t last, std::uint64_t budget,
    std::vector<std::uint64_t> &targets) const
{
    const double mean = double(budget) / double(last - from);
    const double drawn = mean * 0.5 / std::sqrt(1.0 - random.uniform());
    std::uint64_t degree = std::min<std::uint64_t>({ std::uint64_t(drawn), budget, m_linked, 100000 });
    targets.clear();
    for (std::uint64_t i = 0; i < degree; ++i) {
        const double u = random.uniform();
        targets.push_back(popular(std::uint64_t(double(m_linked) * u * u * u)));
    }
    for (std::size_t s = 0; s < m_siteIds.size(); ++s) {
        if (random.uniform() * double(m_n) < double(m_options.sites[s].second))
            targets.push_back(m_siteIds[s]);
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    targets.erase(std::remove(targets.begin(), targets.end(), from), targets.end());
}

// Part p's vertices, and its edges as pieces of every edge part.
bool GraphRelease::writePart(int p)
{
    Random random(mix(m_options.seed, std::uint64_t(p) + 1000));
    GzipWriter vertices;
    // Hash-partitioned by target as the publishing job does (an int's hash is itself).
    std::vector<GzipWriter> edges(std::size_t(m_host ? m_edgeParts : 1));
    bool opened = vertices.open(partPath("vertices", p), m_options.compression);
    for (std::size_t q = 0; q < edges.size(); ++q)
        opened = opened && edges[q].open(piecePath(p, int(q)), m_options.compression, 1 << 16);
    if (!opened)
        return false;
    const std::uint64_t first = begin(p), last = begin(p + 1);
    std::uint64_t budget
        = m_options.edges * quint64(p + 1) / quint64(m_parts) - m_options.edges * quint64(p) / quint64(m_parts);
    std::vector<std::uint64_t> targets;
    NameList::Cursor cursor = m_names.from(first);
    std::string name;
    for (std::uint64_t from = first; from < last; ++from) {
        cursor.next(&name);
        vertices.number(from);
        vertices.byte('\t');
        vertices.text(name);
        if (!m_host) {
            m_hostCounts[from] = std::uint32_t(1 + -std::log(1.0 - random.uniform()) * 3.0);
            vertices.byte('\t');
            vertices.number(m_hostCounts[from]);
        }
        vertices.byte('\n');
        drawTargets(random, from, last, budget, targets);
        for (std::uint64_t to : targets) {
            GzipWriter &out = edges[to % edges.size()];
            out.number(from);
            out.byte('\t');
            out.number(to);
            out.byte('\n');
            m_inDegree[to].fetch_add(1, std::memory_order_relaxed);
        }
        budget -= std::min<std::uint64_t>(budget, targets.size());
        m_edgeCount += targets.size();
    }
    bool closed = vertices.close();
    for (GzipWriter &out : edges)
        closed = out.close() && closed;
    return closed;
}

// Gzip members concatenated make one file: a host release's edge part is its pieces in task order.
bool GraphRelease::joinPieces() const
{
    if (!m_host)
        return true;
    for (int q = 0; q < m_edgeParts; ++q) {
        QStringList pieces;
        for (int p = 0; p < m_parts; ++p)
            pieces << piecePath(p, q);
        if (!concatenate(pieces, partPath("edges", q)))
            return false;
    }
    return true;
}

bool GraphRelease::gzipLines(const QString &path, const QStringList &lines) const
{
    GzipWriter out;
    if (!out.open(path, m_options.compression))
        return false;
    for (const QString &line : lines) {
        out.text(line.toStdString());
        out.byte('\n');
    }
    return out.close();
}

bool GraphRelease::writeListings() const
{
    QStringList vertexParts, edgeFiles;
    for (int p = 0; p < m_parts; ++p)
        vertexParts << partPath("vertices", p);
    for (int q = 0; q < m_edgeParts; ++q)
        edgeFiles << partPath("edges", q);
    if (!m_host) {
        // One file each, made of one gzip member a piece.
        return concatenate(vertexParts, m_dir.filePath(m_prefix + QStringLiteral("-vertices.txt.gz")))
            && concatenate(edgeFiles, m_dir.filePath(m_prefix + QStringLiteral("-edges.txt.gz")));
    }
    // The paths files name each part by its place in the release's bucket, as a release does.
    QStringList listedVertices, listedEdges;
    const QString bucket = QStringLiteral("projects/hyperlinkgraph/%1/host/").arg(m_options.name);
    for (const QString &part : std::as_const(vertexParts))
        listedVertices << bucket + QStringLiteral("vertices/") + QFileInfo(part).fileName();
    for (const QString &part : std::as_const(edgeFiles))
        listedEdges << bucket + QStringLiteral("edges/") + QFileInfo(part).fileName();
    return gzipLines(m_dir.filePath(m_prefix + QStringLiteral("-vertices.paths.gz")), listedVertices)
        && gzipLines(m_dir.filePath(m_prefix + QStringLiteral("-edges.paths.gz")), listedEdges);
}

} // namespace

bool generateGraph(const QString &folder, const GraphGenOptions &options, GraphGenStats *stats, QString *error)
{
    if (options.nodes < 1 || options.nodes >= 0xffffffffu || options.parts < 1) {
        *error = QStringLiteral("nodes must be 1 to 4294967294 and parts at least 1");
        return false;
    }
    NameList names;
    if (!names.build(options, error))
        return false;
    const int threads = threadsOr(options.threads);
    GraphRelease release(folder, options, names);
    if (!release.makeFolders()) {
        *error = QStringLiteral("%1: cannot create the folder").arg(folder);
        return false;
    }
    if (!release.writeParts(threads) || !release.joinPieces() || !release.writeListings()
        || !release.writeRankFile(threads)) {
        *error = QStringLiteral("%1: cannot write the graph files").arg(folder);
        return false;
    }
    if (stats) {
        stats->nodes = names.size();
        stats->edges = release.edges();
    }
    return true;
}
