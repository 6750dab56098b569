#include "crawl/WatPage.h"

#include "crawl/UrlText.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <simdjson.h>

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

struct WatParser::Impl
{
    simdjson::dom::parser parser;
};

WatParser::WatParser()
    : m(std::make_unique<Impl>())
{ }

WatParser::~WatParser() = default;

namespace {

std::string_view stringAt(const object &o, std::string_view key)
{
    std::string_view value;
    if (o[key].get(value) != simdjson::SUCCESS)
        return {};
    return value;
}

std::uint64_t numberAt(const object &o, std::string_view key)
{
    element e;
    if (o[key].get(e) != simdjson::SUCCESS)
        return 0;
    std::uint64_t n = 0;
    std::string_view text;
    if (e.get(text) == simdjson::SUCCESS) {
        std::from_chars(text.data(), text.data() + text.size(), n);
        return n;
    }
    std::int64_t signedValue = 0;
    if (e.get(signedValue) == simdjson::SUCCESS && signedValue > 0)
        return std::uint64_t(signedValue);
    return 0;
}

// memmem, not find: a search led by '"' stops at every quote of the JSON.
bool contains(std::string_view text, std::string_view part)
{
    return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

void addLinks(const array &links, const std::string &base, const std::function<bool(std::string_view)> &keep,
    std::vector<WatLink> *out)
{
    const std::string baseHost = keep ? UrlText::httpHost(base) : std::string();
    // Most links of a page are relative or to its own host: the filter is asked once for those.
    std::optional<bool> baseKept;
    std::string host;
    for (const element item : links) {
        object link;
        if (item.get(link) != simdjson::SUCCESS)
            continue;
        const std::string_view url = stringAt(link, "url");
        if (url.empty())
            continue;
        if (keep) {
            UrlText::QuickHost quick = UrlText::quickHostOf(url, &host);
            if (quick == UrlText::QuickHost::Other) {
                host.clear();
                quick = UrlText::QuickHost::Host;
            }
            const bool own
                = quick == UrlText::QuickHost::Base || (quick == UrlText::QuickHost::Host && host == baseHost);
            if (own && !baseKept)
                baseKept = keep(baseHost);
            if (own ? !*baseKept : quick == UrlText::QuickHost::Host && !keep(host))
                continue;
        }
        WatLink l;
        l.url = UrlText::resolve(base, UrlText::decodeEntities(url));
        if (l.url.empty())
            continue;
        l.path = stringAt(link, "path");
        std::string_view text = stringAt(link, "text");
        if (text.empty())
            text = stringAt(link, "alt");
        l.text = UrlText::collapseSpace(UrlText::decodeEntities(text));
        l.rel = WatParser::relFlags(stringAt(link, "rel"));
        out->push_back(std::move(l));
    }
}

} // namespace

std::uint8_t WatParser::relFlags(std::string_view rel)
{
    std::uint8_t flags = 0;
    while (!rel.empty()) {
        const std::size_t start = rel.find_first_not_of(" \t\n\r\f");
        if (start == std::string_view::npos)
            break;
        rel.remove_prefix(start);
        const std::size_t end = rel.find_first_of(" \t\n\r\f");
        const std::string_view word = rel.substr(0, end);
        if (equalsNoCase(word, "nofollow"))
            flags |= RelNofollow;
        else if (equalsNoCase(word, "ugc"))
            flags |= RelUgc;
        else if (equalsNoCase(word, "sponsored"))
            flags |= RelSponsored;
        rel.remove_prefix(word.size());
    }
    return flags;
}

WatKind WatParser::parse(const WarcRecord &record, WatPage *page, std::string *crawl, QString *why)
{
    const std::string_view body = record.body;
    // Only a response's metadata holds links, only a warcinfo's the crawl: the rest is not parsed at all.
    const bool response = contains(body, "\"HTTP-Response-Metadata\"");
    const bool info = !response && contains(body, "\"WARC-Info-Metadata\"");
    if (!response && !info)
        return WatKind::Other;
    element doc;
    if (const auto error
        = m->parser.parse(body.data(), body.size(), record.slack < simdjson::SIMDJSON_PADDING).get(doc);
        error != simdjson::SUCCESS) {
        *why = error == simdjson::UTF8_ERROR
            ? QStringLiteral("JSON that is not UTF-8")
            : QStringLiteral("JSON that does not parse (%1)").arg(QLatin1String(simdjson::error_message(error)));
        return WatKind::Bad;
    }
    object envelope, warcHeader, payload;
    if (doc["Envelope"].get(envelope) != simdjson::SUCCESS
        || envelope["WARC-Header-Metadata"].get(warcHeader) != simdjson::SUCCESS) {
        *why = QStringLiteral("JSON without an Envelope");
        return WatKind::Bad;
    }
    if (envelope["Payload-Metadata"].get(payload) != simdjson::SUCCESS)
        return WatKind::Other;
    const std::string_view type = stringAt(warcHeader, "WARC-Type");
    if (type == "warcinfo") {
        object infoFields;
        if (payload["WARC-Info-Metadata"].get(infoFields) == simdjson::SUCCESS)
            *crawl = stringAt(infoFields, "isPartOf");
        return WatKind::Info;
    }
    if (type != "response")
        return WatKind::Other;
    object http;
    if (payload["HTTP-Response-Metadata"].get(http) != simdjson::SUCCESS)
        return WatKind::Other;

    *page = WatPage {};
    std::string_view target = stringAt(warcHeader, "WARC-Target-URI");
    if (target.empty())
        target = record.targetUri;
    page->url = UrlText::resolve(target, target);
    if (page->url.empty() || UrlText::httpHost(page->url).empty()) {
        *why = QStringLiteral("a page address that does not parse");
        return WatKind::Bad;
    }
    page->date = stringAt(warcHeader, "WARC-Date");
    if (page->date.empty())
        page->date = record.date;
    object message, container, gzip, headers, html, head;
    if (http["Response-Message"].get(message) == simdjson::SUCCESS)
        page->status = int(numberAt(message, "Status"));
    if (doc["Container"].get(container) == simdjson::SUCCESS) {
        page->warcFile = stringAt(container, "Filename");
        page->warcOffset = numberAt(container, "Offset");
        // The producer's "Deflate-Length" is the whole gzip member, header and footer included: in a real WAT
        // each record's Offset is the one before plus its Deflate-Length.
        if (container["Gzip-Metadata"].get(gzip) == simdjson::SUCCESS)
            page->warcLength = numberAt(gzip, "Deflate-Length");
    }
    std::string base = page->url;
    if (http["HTML-Metadata"].get(html) == simdjson::SUCCESS) {
        if (html["Head"].get(head) == simdjson::SUCCESS) {
            page->title = UrlText::collapseSpace(UrlText::decodeEntities(stringAt(head, "Title")));
            const std::string_view headBase = stringAt(head, "Base");
            if (!headBase.empty()) {
                std::string resolved = UrlText::resolve(page->url, UrlText::decodeEntities(headBase));
                if (!resolved.empty())
                    base = std::move(resolved);
            }
            array headLinks;
            if (head["Link"].get(headLinks) == simdjson::SUCCESS)
                addLinks(headLinks, base, m_keep, &page->links);
        }
        array links;
        if (html["Links"].get(links) == simdjson::SUCCESS)
            addLinks(links, base, m_keep, &page->links);
    }
    if (page->status >= 300 && page->status < 400 && http["Headers"].get(headers) == simdjson::SUCCESS) {
        for (const auto field : headers) {
            if (!equalsNoCase(field.key, "Location"))
                continue;
            std::vector<std::string_view> values;
            std::string_view one;
            array many;
            if (field.value.get(one) == simdjson::SUCCESS)
                values.push_back(one);
            else if (field.value.get(many) == simdjson::SUCCESS) {
                for (const element v : many) {
                    if (v.get(one) == simdjson::SUCCESS)
                        values.push_back(one);
                }
            }
            for (std::string_view location : values) {
                WatLink l;
                l.url = UrlText::resolve(page->url, location);
                l.path = "redirect";
                if (!l.url.empty())
                    page->links.push_back(std::move(l));
            }
        }
    }
    return WatKind::Page;
}
