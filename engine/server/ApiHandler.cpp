#include "server/ApiHandler.h"

#include "core/CodePage.h"
#include "error/EngineError.h"
#include "query/PageGap.h"
#include "query/PageIndexGap.h"
#include "query/QueryOutput.h"
#include "server/ArchiveHandler.h"
#include "server/FormValue.h"
#include "server/ServeHandler.h"
#include "web/WebFiles.h"

#include <QStringDecoder>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char *JsonType = "application/json; charset=utf-8";
constexpr const char *CsvType = "text/csv; charset=utf-8";

// The page and its files: only the engine's own files, no inline script or style, never framed.
const Headers &pageHeaders()
{
    static const Headers headers = {
        { "Content-Security-Policy",
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
            "form-action 'self'; base-uri 'none'; frame-ancestors 'none'" },
        { "X-Content-Type-Options", "nosniff" },
        { "Referrer-Policy", "no-referrer" },
        { "X-Frame-Options", "DENY" },
    };
    return headers;
}

Headers apiHeaders()
{
    return { { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" },
        { "Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'" } };
}

ServeReply jsonReply(int status, std::string body)
{
    return { status, JsonType, std::move(body), apiHeaders() };
}

// The one-line JSON reason of a refused request.
ServeReply refused(int status, const std::string &why)
{
    return jsonReply(status, "{\"error\":" + jsonString(why) + "}\n");
}

// The status comes from the kind of failure, as for every answer of the engine.
ServeReply refused(ErrorKind kind, const std::string &why)
{
    EngineError error;
    error.kind = kind;
    error.what = why;
    return refused(httpStatus(error), errorMessage(error));
}

// A browser sends UTF-8; a hand-made request may carry Windows-1252, as Quorvane's own queries do.
QString textOf(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(bytes);
    return utf8.hasError() ? CodePage::decode(bytes) : text;
}

// The parameters of a query string by name, each value decoded, in the order given.
struct Parameters
{
    std::multimap<std::string, QString> values;
    std::string error; // the first problem, "" when none

    std::vector<QString> all(const std::string &key) const
    {
        std::vector<QString> out;
        const auto [from, to] = values.equal_range(key);
        for (auto it = from; it != to; ++it)
            out.push_back(it->second);
        return out;
    }
};

Parameters parametersOf(std::string_view query, std::initializer_list<std::string_view> known)
{
    Parameters p;
    FormValue::forEachPair(query, [&](std::string_view key, std::string_view raw) {
        QByteArray bytes;
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            QByteArray name;
            p.error = "unknown parameter \"" + (FormValue::decode(key, &name) ? name.toStdString() : std::string(key))
                + "\"";
        } else if (!FormValue::decode(raw, &bytes)) {
            p.error = "a broken %-escape in " + std::string(key) + "=";
        } else {
            p.values.emplace(std::string(key), textOf(bytes));
        }
        return p.error.empty();
    });
    return p;
}

// A count in [low, high], or nullopt; absent gives `fallback`.
std::optional<quint64> countOf(
    const Parameters &p, const std::string &key, quint64 low, quint64 high, quint64 fallback, std::string *why)
{
    const std::vector<QString> values = p.all(key);
    if (values.empty())
        return fallback;
    bool ok = values.size() == 1 && !values[0].isEmpty();
    quint64 value = 0;
    for (QChar c : values.front()) {
        ok = ok && c >= u'0' && c <= u'9' && value <= high;
        value = value * 10 + quint64(c.unicode() - u'0');
    }
    if (!ok || value < low || value > high) {
        *why = key + "= takes one number from " + std::to_string(low) + " to " + std::to_string(high);
        return std::nullopt;
    }
    return value;
}

// json (the default) or csv; false with a reason for anything else.
bool formatOf(const Parameters &p, OutputFormat *format, std::string *why)
{
    const std::vector<QString> values = p.all("format");
    *format = OutputFormat::Json;
    if (values.empty())
        return true;
    if (values.size() == 1 && (values[0] == u"json" || values[0] == u"csv")) {
        *format = values[0] == u"csv" ? OutputFormat::Csv : OutputFormat::Json;
        return true;
    }
    *why = "format= takes json or csv";
    return false;
}

// The one address of `key`, or a reason.
std::optional<QString> addressOf(const Parameters &p, const std::string &key, std::string *why)
{
    const std::vector<QString> values = p.all(key);
    if (values.size() != 1 || values[0].trimmed().isEmpty()) {
        *why = values.size() > 1 ? key + "= is given once" : key + "= names an address";
        return std::nullopt;
    }
    return values[0];
}

// scope= as given, else serve's own.
bool scopeParameter(const Parameters &p, Scope fallback, Scope *scope, std::string *why)
{
    const std::vector<QString> values = p.all("scope");
    *scope = fallback;
    if (values.empty())
        return true;
    if (values.size() == 1 && scopeOf(values[0].toStdString(), scope))
        return true;
    *why = "scope= takes node, site or domain";
    return false;
}

ServeReply csvReply(std::string body, quint64 total, const char *file, Scope scope)
{
    Headers headers = apiHeaders();
    headers.emplace_back("X-Total-Rows", std::to_string(total));
    headers.emplace_back("X-Scope", scopeName(scope));
    headers.emplace_back("Content-Disposition", std::string("attachment; filename=\"") + file + '"');
    return { 200, CsvType, std::move(body), std::move(headers) };
}

ServeReply fileReply(std::string_view body, const char *type)
{
    return { 200, type, std::string(body), pageHeaders() };
}

} // namespace

ApiHandler::ApiHandler(const LinkGraph &graph, const NameMatcher &names, ServeSources sources)
    : m_graph(graph)
    , m_names(names)
    , m_sources(std::move(sources))
{
    if (m_sources.previous) {
        m_sources.previousInfo.level = m_sources.previous->level();
        m_sources.previousInfo.nodes = m_sources.previous->nodeCount();
        m_sources.previousInfo.edges = m_sources.previous->edgeCount();
        if (m_sources.previousInfo.wwwConvention.empty())
            m_sources.previousInfo.wwwConvention = wwwName(m_sources.previous->www());
    }
}

IndexInfo ApiHandler::currentInfo() const
{
    if (m_sources.index)
        return indexInfo(*m_sources.index);
    IndexInfo info = m_sources.info;
    info.level = m_graph.level();
    info.nodes = m_graph.nodeCount();
    info.edges = m_graph.edgeCount();
    info.wwwConvention = wwwName(m_graph.www());
    return info;
}

std::optional<std::size_t> ApiHandler::heavyCost(std::string_view target)
{
    for (std::string_view scheme : { "http://", "https://" }) {
        if (target.substr(0, scheme.size()) == scheme) {
            const std::size_t slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
    }
    const std::size_t mark = target.find_first_of("?#");
    const std::string_view path = target.substr(0, mark);
    if (path != "/api/gap" && path != "/api/changes")
        return std::nullopt;
    // The rows kept and written grow with limit=; a value the question refuses costs little. A row is about
    // 100 bytes written; kept as names first, then written, then gzipped beside that.
    constexpr std::size_t PerRow = 512, Base = 1024 * 1024;
    quint64 rows = DefaultLimit;
    std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.substr(0, 6) != "limit=")
            continue;
        if (pair == "limit=all")
            return Base + StreamBytes;
        rows = 0;
        for (char c : pair.substr(6)) {
            if (c < '0' || c > '9' || rows > MaxLimit)
                break;
            rows = rows * 10 + quint64(c - '0');
        }
        rows = std::min(rows, MaxLimit);
    }
    return Base + std::size_t(rows) * PerRow;
}

std::optional<ServeReply> ApiHandler::handle(std::string_view path, std::string_view query) const
{
    if (path == "/" || path == "/index.html")
        return fileReply(WebFiles::IndexHtml, "text/html; charset=utf-8");
    if (path == "/gap.js")
        return fileReply(WebFiles::GapJs, "text/javascript; charset=utf-8");
    if (path == "/gap.css")
        return fileReply(WebFiles::GapCss, "text/css; charset=utf-8");
    if (path == "/api/gap")
        return gap(query);
    if (path == "/api/changes")
        return changes(query);
    if (path == "/api/info")
        return info();
    if (path == "/archive" && m_sources.archive)
        return m_sources.archive->handle(query);
    if (path.substr(0, 5) == "/api/")
        return refused(ErrorKind::NotFound, "no such question: /api/ answers gap, changes and info");
    return std::nullopt;
}

ServeReply ApiHandler::gap(std::string_view query) const
{
    const Parameters p = parametersOf(query, { "you", "them", "min", "limit", "format", "scope" });
    if (!p.error.empty())
        return refused(ErrorKind::Usage, p.error);
    std::string why;
    const auto you = addressOf(p, "you", &why);
    if (!you)
        return refused(ErrorKind::Usage, why);
    const std::vector<QString> them = p.all("them");
    if (them.empty())
        return refused(ErrorKind::Usage, "them= names a competitor: 1 to " + std::to_string(kMaxCompetitors));
    if (them.size() > std::size_t(kMaxCompetitors))
        return refused(ErrorKind::Usage,
            "at most " + std::to_string(kMaxCompetitors) + " competitors: " + std::to_string(them.size()) + " given");
    for (const QString &t : them) {
        if (t.trimmed().isEmpty())
            return refused(ErrorKind::Usage, "them= names an address");
    }
    const auto minimum = countOf(p, "min", 1, them.size(), 1, &why);
    // limit=all: every row, written as it is read.
    const std::vector<QString> limits = p.all("limit");
    const bool whole = limits.size() == 1 && limits[0] == u"all";
    const auto limit = !minimum ? std::nullopt
        : whole                 ? std::optional<quint64>(0)
                                : countOf(p, "limit", 1, MaxLimit, DefaultLimit, &why);
    if (minimum && !limit)
        why += ", or all with format=csv";
    OutputFormat format;
    Scope scope;
    if (!minimum || !limit || !formatOf(p, &format, &why) || !scopeParameter(p, m_sources.scope, &scope, &why))
        return refused(ErrorKind::Usage, why);
    if (whole && (format != OutputFormat::Csv || m_sources.pageGap))
        return refused(ErrorKind::Usage,
            m_sources.pageGap ? "limit=all is answered over a graph index; a page index answers up to limit="
                    + std::to_string(MaxLimit)
                              : "limit=all takes format=csv, which is written as it is read");
    if (whole)
        return wholeGapCsv(*you, QStringList(them.begin(), them.end()), int(*minimum), scope);

    if (m_sources.pageGap) {
        if (const std::string refusal
            = p.all("scope").empty() ? std::string() : pageScopeRefusal(scope, m_sources.pageScope);
            !refusal.empty())
            return refused(400, "scope=" + std::string(scopeName(scope)) + ": " + refusal);
        const PageGapAnswer answer
            = pageGapOf(*m_sources.pageGap, *you, QStringList(them.begin(), them.end()), int(*minimum), *limit);
        if (!answer.error.isEmpty()) {
            std::fprintf(stderr, "quorvane-engine serve: damaged index: %s\n", qPrintable(answer.error));
            return damaged();
        }
        if (format == OutputFormat::Csv)
            return csvReply(pageGapCsv(answer), answer.total, "gap.csv", scope);
        return jsonReply(200, pageGapJson(answer, m_sources.pageIndexJson));
    }
    const GapAnswer answer
        = gapOf(m_graph, m_names, *you, QStringList(them.begin(), them.end()), int(*minimum), *limit, scope);
    if (format == OutputFormat::Csv)
        return csvReply(gapCsv(answer, m_graph.level()), answer.total, "gap.csv", scope);
    return jsonReply(200, gapJson(answer, currentInfo()));
}

ServeReply ApiHandler::wholeGapCsv(const QString &you, const QStringList &them, int minimum, Scope scope) const
{
    auto question = std::make_shared<GapQuestion>(gapQuestion(m_graph, m_names, you, them, minimum, 0, scope));
    const GraphLevel level = m_graph.level();
    // A pass that counts, keeping one hit of each count, so that the total comes ahead of the rows.
    question->answer.total = gapHits(question->lists, question->you, minimum, 1).total;
    ServeReply reply = csvReply(gapCsvHead(question->answer, level), question->answer.total, "gap.csv", scope);
    auto hits = std::make_shared<GapHitStream>(question->lists, question->you, minimum);
    // The handler may be gone by the pieces' time; the graph is not (ServeReply::pieces).
    const LinkGraph &graph = m_graph;
    reply.pieces = [&graph, question, hits, level] {
        constexpr std::size_t PieceBytes = 64 * 1024;
        std::string out;
        GapHit hit;
        while (out.size() < PieceBytes && hits->next(&hit))
            out += gapCsvRow(question->answer, gapRow(graph, hit, question->listOwner), level);
        return out;
    };
    return reply;
}

ServeReply ApiHandler::changes(std::string_view query) const
{
    if (!m_sources.previous)
        return refused(
            ErrorKind::NotFound, "serve was started without --previous: there is no older release to compare with");
    const Parameters p = parametersOf(query, { "site", "limit", "format", "scope" });
    if (!p.error.empty())
        return refused(ErrorKind::Usage, p.error);
    std::string why;
    const auto site = addressOf(p, "site", &why);
    const auto limit = site ? countOf(p, "limit", 1, MaxLimit, DefaultLimit, &why) : std::nullopt;
    OutputFormat format;
    Scope scope;
    if (!site || !limit || !formatOf(p, &format, &why) || !scopeParameter(p, m_sources.scope, &scope, &why))
        return refused(ErrorKind::Usage, why);
    // The index serve reads may have been swapped for one that does not compare with the older release.
    const IndexInfo now = currentInfo();
    const QString refusal = comparisonRefusal(m_sources.previousInfo, now);
    if (!refusal.isEmpty())
        return refused(409, "the index now served cannot be compared with the previous one: " + refusal.toStdString());
    // --previous names a release that ends after the one served: compared the other way round, and said so.
    const bool swapped = newerRelease(m_sources.previousInfo, now);
    const LinkGraph &older = swapped ? m_graph : *m_sources.previous;
    const LinkGraph &newer = swapped ? *m_sources.previous : m_graph;
    const IndexInfo &olderInfo = swapped ? now : m_sources.previousInfo;
    const IndexInfo &newerInfo = swapped ? m_sources.previousInfo : now;
    ChangesAnswer answer = changesOf(older, newer, m_names, *site, *limit, MaxThreads, scope);
    answer.notes = comparisonNotes(olderInfo, newerInfo, swapped);
    if (format == OutputFormat::Csv)
        return csvReply(changesCsv(answer, now.level), answer.gainedTotal + answer.lostTotal, "changes.csv", scope);
    return jsonReply(200, changesJson(answer, olderInfo, newerInfo));
}

ServeReply ApiHandler::damaged()
{
    return refused(ErrorKind::Damaged, "the index is damaged; see the engine's log");
}

ServeReply ApiHandler::busy()
{
    return refused(
        ErrorKind::Busy, "serve is answering as many of these questions as it can at once; ask again shortly");
}

ServeReply ApiHandler::info() const
{
    std::string body
        = "{\"index\":" + (m_sources.pageGap ? m_sources.pageIndexJson : indexJson(currentInfo())) + ",\"previous\":";
    body += m_sources.previous ? indexJson(m_sources.previousInfo) : std::string("null");
    body += ",\"maxCompetitors\":" + std::to_string(kMaxCompetitors) + ",\"limit\":" + std::to_string(DefaultLimit)
        + ",\"maxLimit\":" + std::to_string(MaxLimit) + ",\"scope\":\"" + scopeName(m_sources.scope)
        + "\",\"scopeText\":" + jsonString(scopeText(m_sources.scope, m_graph.level())) + "}\n";
    return jsonReply(200, body);
}
