#include "reports/HtmlReport.h"

#include "core/CodePage.h"
#include "core/RankGroups.h"
#include "core/WebAddress.h"

#include <array>
#include <charconv>
#include <cstring>

namespace {

// Worst case of one UTF-16 unit in a value: "&quot;" or a reference such as "&#65533;".
constexpr qsizetype MaxBytesPerUnit = 8;

using Sink = std::function<bool(const char *, qsizetype)>;

// Pieces handed to a sink: big enough that a write costs little per byte, small enough to stay in the
// cache between being made and being written.
constexpr qsizetype PieceSize = 512 * 1024;

// The page is written byte by byte into one buffer, so a large report costs one pass and no
// per-character appends. With a sink the buffer is handed on whenever the next piece may not fit;
// without one it grows by half.
class Page
{
public:
    explicit Page(qsizetype expected, const Sink *sink = nullptr)
        : m_sink(sink)
    {
        m_bytes.resize(sink ? PieceSize : qMax<qsizetype>(expected, 4096));
    }

    template <size_t N> void put(const char (&text)[N]) { put(text, N - 1); }
    void put(const char *text, size_t n)
    {
        room(qsizetype(n));
        std::memcpy(m_d, text, n);
        m_d += n;
    }
    void put(const QByteArray &bytes) { put(bytes.constData(), size_t(bytes.size())); }
    template <size_t N> void line(const char (&text)[N])
    {
        put(text, N - 1);
        put("\r\n", 2);
    }
    void number(int value)
    {
        room(12);
        m_d = std::to_chars(m_d, m_d + 12, value).ptr;
    }
    // value escaped for text and quoted attributes, in Windows-1252 with character references for
    // what the code page lacks.
    void escaped(QStringView value)
    {
        room(MaxBytesPerUnit * value.size());
        m_d = HtmlReport::putEscaped(m_d, value);
    }
    qsizetype size() const { return m_d ? m_d - m_bytes.constData() : 0; }
    // Room for n bytes that no piece boundary splits, so offsets into them stay valid.
    void reserve(qsizetype n) { room(n); }
    // Puts again the length bytes written from offset from on, within one reserve().
    void repeat(qsizetype from, qsizetype length)
    {
        room(length);
        std::memcpy(m_d, m_bytes.constData() + from, size_t(length));
        m_d += length;
    }
    QByteArray take()
    {
        m_bytes.truncate(size());
        return std::move(m_bytes);
    }
    bool ok() const { return m_ok; }
    // Hands the rest to the sink.
    bool finish()
    {
        hand();
        return m_ok;
    }

private:
    void room(qsizetype n)
    {
        qsizetype used = size();
        if (used + n > m_bytes.size()) {
            if (m_sink) {
                hand();
                used = 0;
            }
            if (used + n > m_bytes.size())
                m_bytes.resize(qMax(used + n, m_bytes.size() + m_bytes.size() / 2));
        }
        m_d = m_bytes.data() + used;
    }
    void hand()
    {
        const qsizetype used = size();
        if (used > 0 && m_ok)
            m_ok = (*m_sink)(m_bytes.constData(), used);
        m_d = m_bytes.data();
    }

    QByteArray m_bytes;
    char *m_d = nullptr;
    const Sink *m_sink = nullptr;
    bool m_ok = true;
};

// ASCII that stands for itself in text and in a quoted attribute.
constexpr std::array<bool, 128> Plain = [] {
    std::array<bool, 128> t {};
    for (int c = 0x20; c < 0x7F; ++c)
        t[std::size_t(c)] = c != '&' && c != '<' && c != '>' && c != '"';
    t[0x7F] = true;
    for (int c = 1; c < 0x20; ++c)
        t[std::size_t(c)] = c != '\r' && c != '\n';
    return t;
}();

char *putReference(char *d, char32_t code)
{
    *d++ = '&';
    *d++ = '#';
    d = std::to_chars(d, d + 8, uint32_t(code)).ptr;
    *d++ = ';';
    return d;
}

// "<a href=...>address</a>" where a click would open the address, its plain escaped text otherwise.
void link(Page &page, const QString &address)
{
    if (!HtmlReport::isLinkable(address)) {
        page.escaped(address);
        return;
    }
    page.reserve(2 * MaxBytesPerUnit * address.size() + 16);
    page.put("<a href=\"");
    const qsizetype from = page.size();
    page.escaped(address);
    const qsizetype length = page.size() - from;
    page.put("\">");
    page.repeat(from, length); // escaped once, put twice
    page.put("</a>");
}

void block(Page &page, const QString &tag, const char *headingEnd, const QString &address,
    const LinkRecordList &records, bool yours)
{
    page.put("<p align=\"center\"><font face=\"Verdana\" size=\"2\">(~");
    page.escaped(tag);
    page.put(headingEnd, std::strlen(headingEnd));
    page.put("\r\n");
    link(page, address);
    page.line("</font></p>");
    page.line("<div align=\"center\">");
    page.line("  <center>");
    page.line("  <table border=\"1\" cellpadding=\"2\" style=\"border-collapse: collapse\" bordercolor=\"#111111\" "
              "width=\"640\" id=\"AutoNumber1\">");
    page.line("    <tr>");
    page.line("      <td bgcolor=\"#000080\" align=\"center\"><b>");
    page.line("      <font face=\"Verdana\" color=\"#FFFFFF\">URL</font></b></td>");
    page.line("      <td bgcolor=\"#000080\" align=\"center\"><b>");
    page.line("      <font face=\"Verdana\" color=\"#FFFFFF\">PR</font></b></td>");
    page.line("    </tr>");
    // Rank order visits the records out of list order, so each address would be a cache miss; the
    // records and addresses a few rows ahead are fetched while this row is written.
    const std::vector<size_t> order = RankGroups::ordered(records, yours);
    for (size_t k = 0; k < order.size() && page.ok(); ++k) {
        if (k + 32 < order.size())
            __builtin_prefetch(&records[order[k + 32]]);
        if (k + 16 < order.size()) {
            // An address and its header span two cache lines.
            const char *text = reinterpret_cast<const char *>(records[order[k + 16]].URL.constData());
            __builtin_prefetch(text);
            __builtin_prefetch(text + 64);
        }
        const LinkRecord &record = records[order[k]];
        page.put("<tr>\r\n<td>");
        link(page, record.URL);
        page.put("</td>\r\n<td>\r\n<p align=\"center\">");
        page.number(record.PageRank);
        page.put("</td>\r\n   </tr>\r\n");
    }
    page.line("  </table>");
    page.line("  </center>");
    page.line("</div>");
}

} // namespace

namespace HtmlReport {

char *putEscaped(char *d, QStringView value)
{
    const qsizetype n = value.size();
    const char16_t *s = value.utf16();
    for (qsizetype i = 0; i < n; ++i) {
        // Runs of characters that stand for themselves, nearly all of an address, go in one loop.
        while (i < n && s[i] < 0x80 && Plain[s[i]])
            *d++ = char(s[i++]);
        if (i == n)
            break;
        const char16_t c = s[i];
        switch (c) {
        case u'&':
            std::memcpy(d, "&amp;", 5);
            d += 5;
            continue;
        case u'<':
            std::memcpy(d, "&lt;", 4);
            d += 4;
            continue;
        case u'>':
            std::memcpy(d, "&gt;", 4);
            d += 4;
            continue;
        case u'"':
            std::memcpy(d, "&quot;", 6);
            d += 6;
            continue;
        // A line break inside a value would move the page's later lines.
        case u'\r':
            std::memcpy(d, "&#13;", 5);
            d += 5;
            continue;
        case u'\n':
            std::memcpy(d, "&#10;", 5);
            d += 5;
            continue;
        default:
            break;
        }
        if (c < 0x80 && c != 0) {
            *d++ = char(c);
            continue;
        }
        const int code = c == 0 || (c >= 0x80 && c < 0xA0) ? -1 : CodePage::codeOf(c);
        if (code >= 0) {
            *d++ = char(code);
            continue;
        }
        // A character the code page lacks (or a NUL, which no page should hold) as a reference, so the
        // browser shows, and follows, the very character.
        char32_t scalar = c;
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(s[i + 1]))
            scalar = QChar::surrogateToUcs4(c, s[++i]);
        else if (QChar::isSurrogate(c) || c == 0)
            scalar = 0xFFFD;
        d = putReference(d, scalar);
    }
    return d;
}

QString escaped(const QString &value)
{
    QByteArray bytes(MaxBytesPerUnit * value.size(), Qt::Uninitialized);
    bytes.truncate(putEscaped(bytes.data(), value) - bytes.constData());
    return CodePage::decode(bytes);
}

bool isLinkable(const QString &address)
{
    return isOpenableWebAddress(address);
}

static void writePage(Page &page, const ReportContents &contents)
{
    page.line("<html>");
    page.line("<head>");
    page.line("<title>Quorvane Report</title>");
    page.line("</head>");
    page.line("<body>");
    page.line("<p align=\"center\"><font face=\"Verdana\"><b>Quorvane Report</b></font></p>");
    block(page, contents.YourTag, ") Links to Your URL:", contents.YourURL, contents.Records, true);
    block(page, contents.CompTag, ") Links to Competitor's URL:", contents.Competitor, contents.Records, false);
    page.line("");
    page.line("</body>");
    page.line("</html>");
}

QByteArray toBytes(const ReportContents &contents)
{
    // Each record takes about twice its address and some 70 bytes of markup.
    qsizetype expected = 2048 + 2 * (contents.YourURL.size() + contents.Competitor.size());
    for (const LinkRecord &record : contents.Records)
        expected += 2 * record.URL.size() + 80;
    Page page(expected);
    writePage(page, contents);
    return page.take();
}

bool write(const ReportContents &contents, const Sink &sink)
{
    Page page(0, &sink);
    writePage(page, contents);
    return page.finish();
}

} // namespace HtmlReport
