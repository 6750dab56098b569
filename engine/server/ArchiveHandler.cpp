#include "server/ArchiveHandler.h"

#include "error/EngineError.h"
#include "server/FormValue.h"
#include "server/ServeHandler.h"

#include <QStringDecoder>
#include <algorithm>
#include <cctype>
#include <optional>

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// serve's own page around the record: no script at all, the frame only from serve itself, never framed.
Headers pageHeaders()
{
    return { { "Content-Security-Policy",
                 "default-src 'none'; style-src 'self'; frame-src 'self'; base-uri 'none'; form-action 'none'; "
                 "frame-ancestors 'none'" },
        { "X-Content-Type-Options", "nosniff" }, { "Referrer-Policy", "no-referrer" }, { "X-Frame-Options", "DENY" },
        { "Cache-Control", "no-store" } };
}

// The archived document: a sandbox of its own origin that runs no script and loads nothing from anywhere, even
// when opened outside the frame; framed by serve's page only.
Headers rawHeaders()
{
    return { { "Content-Security-Policy",
                 "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
                 "form-action 'none'; frame-ancestors 'self'" },
        { "X-Content-Type-Options", "nosniff" }, { "Referrer-Policy", "no-referrer" },
        { "X-Frame-Options", "SAMEORIGIN" }, { "Cache-Control", "no-store" } };
}

ServeReply plain(int status, const std::string &text, Headers headers = {})
{
    headers.emplace_back("X-Content-Type-Options", "nosniff");
    headers.emplace_back("Cache-Control", "no-store");
    return { status, "text/plain; charset=utf-8", text + '\n', std::move(headers) };
}

// The status from the kind of failure, as for every answer of the engine.
ServeReply plain(ErrorKind kind, const std::string &text, Headers headers = {})
{
    EngineError error;
    error.kind = kind;
    error.what = text;
    return plain(httpStatus(error), errorMessage(error), std::move(headers));
}

std::string escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string escaped(const QString &text)
{
    return escaped(text.toStdString());
}

std::string formEncoded(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

// The charset a Content-Type names, if it is a plain token; "" when none is named.
std::string charsetOf(const std::string *contentType)
{
    if (!contentType)
        return {};
    std::string lower = *contentType;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const std::size_t at = lower.find("charset=");
    if (at == std::string::npos)
        return {};
    std::string name = lower.substr(at + 8);
    if (!name.empty() && name.front() == '"')
        name.erase(0, 1);
    const std::size_t end = name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.:");
    name = name.substr(0, end);
    return name.size() <= 40 ? name : std::string();
}

bool isHtml(const std::string *contentType)
{
    if (!contentType)
        return false;
    std::string lower = contentType->substr(0, contentType->find(';'));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    lower.erase(std::remove(lower.begin(), lower.end(), ' '), lower.end());
    return lower == "text/html" || lower == "application/xhtml+xml";
}

// The payload as text: by its declared charset when this build knows it, else UTF-8, bad bytes replaced.
QString payloadText(const ArchivedRecord &record)
{
    const std::string charset = charsetOf(record.httpHeader("Content-Type"));
    const std::string_view payload = record.payload();
    const QByteArrayView bytes(payload.data(), qsizetype(payload.size()));
    if (!charset.empty()) {
        QStringDecoder decoder(charset.c_str());
        if (decoder.isValid())
            return decoder.decode(bytes);
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    return utf8.decode(bytes);
}

std::string recordPage(const FetchedRecord &fetched, const RecordLocation &where, std::string_view pageUrl, bool frame)
{
    const ArchivedRecord &r = fetched.record;
    const std::string self = "/archive?page=" + formEncoded(pageUrl);
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                       "<meta name=\"referrer\" content=\"no-referrer\">\n<title>Archived: "
        + escaped(pageUrl)
        + "</title>\n<link rel=\"stylesheet\" href=\"/gap.css\"></head>\n<body class=\"archive\">\n"
          "<h1>As Common Crawl archived it</h1>\n<dl>\n<dt>Page</dt><dd class=\"page\">"
        + escaped(pageUrl) + "</dd>\n<dt>Archived</dt><dd>" + escaped(r.date) + "</dd>\n<dt>Answer</dt><dd>"
        + escaped(r.httpStartLine) + "</dd>\n<dt>Record</dt><dd>" + escaped(fetched.url) + ", bytes "
        + std::to_string(where.offset) + "–" + std::to_string(where.offset + where.length - 1)
        + "</dd>\n<dt>Checked</dt><dd class=\"checked\">" + escaped(checkSummary(r))
        + "; it is the response for this page</dd>\n</dl>\n<p class=\"views\">";
    page += frame ? "<a href=\"" + self + "&amp;view=text\">As text</a> · <strong>In a frame</strong>"
                  : "<strong>As text</strong> · <a href=\"" + self + "&amp;view=frame\">In a frame</a>";
    page += " (no script runs, nothing is loaded from elsewhere)</p>\n";
    if (frame) {
        page += "<iframe class=\"archived\" sandbox=\"\" referrerpolicy=\"no-referrer\" src=\"" + self
            + "&amp;view=raw\" title=\"The archived page\"></iframe>\n";
    } else {
        page += "<h2>Headers</h2>\n<pre class=\"headers\">";
        for (const auto &[name, value] : r.httpHeaders)
            page += escaped(name) + ": " + escaped(value) + '\n';
        page += "</pre>\n<h2>Document</h2>\n<pre class=\"archived\">" + escaped(payloadText(r)) + "</pre>\n";
    }
    page += "</body></html>\n";
    return page;
}

} // namespace

ArchiveHandler::ArchiveHandler(RecordLocator locate, const ArchiveSettings &settings, const WarcKeys *keys)
    : m_locate(std::move(locate))
    , m_fetch([settings, keys](const RecordLocation &where, std::string_view pageUrl) {
        return fetchArchivedRecord(settings, where, pageUrl, keys);
    })
{ }

ArchiveHandler::ArchiveHandler(RecordLocator locate, RecordFetcher fetch)
    : m_locate(std::move(locate))
    , m_fetch(std::move(fetch))
{ }

ServeReply ArchiveHandler::handle(std::string_view query) const
{
    std::string page, view = "text";
    bool hasPage = false;
    std::optional<ServeReply> refused;
    FormValue::forEachPair(query, [&](std::string_view key, std::string_view raw) {
        QByteArray value;
        if (!FormValue::decode(raw, &value)) {
            refused = plain(ErrorKind::Usage, "a broken %-escape in " + std::string(key) + "=");
        } else if (key == "page" && !hasPage) {
            page = value.toStdString();
            hasPage = true;
        } else if (key == "view") {
            view = value.toStdString();
        } else {
            refused = plain(ErrorKind::Usage, "/archive takes page= once and view= (text, frame or raw)");
        }
        return !refused;
    });
    if (refused)
        return std::move(*refused);
    if (!hasPage || page.empty())
        return plain(ErrorKind::Usage, "page= names a linking page of this index");
    if (view != "text" && view != "frame" && view != "raw")
        return plain(ErrorKind::Usage, "view= takes text, frame or raw");
    const std::optional<RecordLocation> where = m_locate(page);
    if (!where)
        return plain(ErrorKind::NotFound, "not a linking page of this index: only those can be shown as archived");

    if (m_running.fetch_add(1) >= MaxFetches) {
        m_running.fetch_sub(1);
        return plain(
            ErrorKind::Busy, "busy fetching other archived pages: try again in a moment", { { "Retry-After", "5" } });
    }
    const FetchedRecord fetched = m_fetch(*where, page);
    m_running.fetch_sub(1);
    if (!fetched.ok())
        return plain(
            ErrorKind::Network, "the archived record cannot be shown: " + terminalSafe(errorMessage(fetched.error)));

    if (view == "raw") {
        const std::string *type = fetched.record.httpHeader("Content-Type");
        const std::string charset = charsetOf(type);
        const std::string_view payload = fetched.record.payload();
        return { 200,
            std::string(isHtml(type) ? "text/html" : "text/plain") + (charset.empty() ? "" : "; charset=" + charset),
            std::string(payload), rawHeaders() };
    }
    return { 200, "text/html; charset=utf-8", recordPage(fetched, *where, page, view == "frame"), pageHeaders() };
}
