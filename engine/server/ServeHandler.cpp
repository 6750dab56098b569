#include "server/ServeHandler.h"

#include "core/CodePage.h"
#include "core/HttpStatus.h"
#include "error/EngineError.h"
#include "resultspages/ResultsPages.h"
#include "server/FormValue.h"
#include "server/ServePages.h"

#include <QStringDecoder>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>

namespace {

constexpr const char *HtmlType = "text/html; charset=ISO-8859-1";
constexpr const char *TextType = "text/plain; charset=ISO-8859-1";
constexpr QLatin1String EngineName("Quorvane link engine");

const char *reasonOf(int status)
{
    const char *phrase = HttpStatus::reasonPhrase(status);
    return phrase ? phrase : "Error";
}

ServeReply refusal(int status, const char *why)
{
    const std::string head = std::to_string(status) + ' ' + reasonOf(status);
    return { status, HtmlType,
        "<html><head><title>" + head + "</title></head><body><h1>" + head + "</h1><p>" + why + "</p></body></html>\n" };
}

// A refusal whose status comes from the kind of failure; the protocol's own (414, 405) are given as they are.
ServeReply refusal(ErrorKind kind, const char *why)
{
    EngineError error;
    error.kind = kind;
    error.what = why;
    return refusal(httpStatus(error), errorMessage(error).c_str());
}

ServeReply page(const QByteArray &body)
{
    return { 200, HtmlType, body.toStdString() };
}

// The raw value of the first `key` in a query string; nullopt when absent.
std::optional<std::string_view> rawValue(std::string_view query, std::string_view key)
{
    std::optional<std::string_view> found;
    FormValue::forEachPair(query, [&](std::string_view name, std::string_view raw) {
        if (name == key)
            found = raw;
        return !found;
    });
    return found;
}

// Quorvane escapes Windows-1252 bytes; a hand-made query (curl, a browser) may carry UTF-8, which
// Windows-1252 text almost never forms by chance.
QString textOf(const QByteArray &bytes)
{
    bool ascii = true;
    for (char c : bytes)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii)
        return QString::fromLatin1(bytes);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(bytes);
    return utf8.hasError() ? CodePage::decode(bytes) : text;
}

// A decimal count of at most 18 digits: start= and num=.
std::optional<quint64> countOf(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    quint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + quint64(c - '0');
    }
    return value;
}

struct Field
{
    bool present = false;
    bool valid = true;
    QByteArray bytes;
};

Field fieldOf(std::string_view query, std::string_view key)
{
    Field f;
    const auto raw = rawValue(query, key);
    if (!raw)
        return f;
    f.present = true;
    f.valid = FormValue::decode(*raw, &f.bytes);
    return f;
}

// Whether a target asks one of /api/'s questions, which answer in JSON, also in the absolute form.
bool apiTarget(std::string_view target)
{
    for (std::string_view scheme : { "http://", "https://" }) {
        if (target.substr(0, scheme.size()) == scheme) {
            const std::size_t slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
        }
    }
    return target.substr(0, 5) == "/api/";
}

} // namespace

ServeHandler::ServeHandler(const LinkGraph &graph, const NameMatcher &names, ServeSources sources)
    : m_graph(graph)
    , m_names(names)
    , m_sources(sources)
    , m_api(graph, names, std::move(sources))
{ }

ServeHandler::ServeHandler(const LiveIndex &index, const NameMatcher &names, ServeSources sources)
    : m_graph(m_empty)
    , m_names(names)
    , m_live(&index)
    , m_sources(sources)
    , m_api(m_empty, names, std::move(sources))
{ }

ServeHandler::ServeHandler(const PageAnswers &pages, const NameMatcher &names, ServeSources sources)
    : m_graph(m_empty)
    , m_names(names)
    , m_pages(&pages)
    , m_api(m_empty, names, std::move(sources))
{ }

ServeHandler::ServeHandler(const LivePages &pages, const NameMatcher &names, ServeSources sources)
    : m_graph(m_empty)
    , m_names(names)
    , m_livePages(&pages)
    , m_sources(sources)
    , m_api(m_empty, names, std::move(sources))
{ }

std::optional<quint32> ServeHandler::lookup(const QString &address) const
{
    return matchSite(m_graph, m_names, address, m_sources.scope).id;
}

ServeReply ServeHandler::handle(std::string_view method, std::string_view target) const
{
    if (m_live) {
        const std::shared_ptr<const LinkIndex> index = m_live->current();
        const auto shared = std::make_shared<const IndexGraph>(*index);
        const IndexGraph &graph = *shared;
        ServeSources sources = m_sources;
        sources.index = index.get();
        // The older release too is read as it is now, and its damage fails the request as the current's does.
        const std::shared_ptr<const LinkIndex> previous
            = m_sources.previousIndex ? m_sources.previousIndex->current() : nullptr;
        std::optional<IndexGraph> previousGraph;
        if (previous) {
            previousGraph.emplace(*previous);
            sources.previous = &*previousGraph;
            sources.previousInfo = indexInfo(*previous);
        }
        ServeReply reply = ServeHandler(graph, m_names, std::move(sources)).handle(method, target);
        std::string damage = graph.damage();
        if (damage.empty() && previousGraph && !previousGraph->damage().empty())
            damage = "the previous index: " + previousGraph->damage();
        if (damage.empty() && reply.pieces) {
            // The pieces read this request's index after the handler is gone, so they hold it; damage they
            // meet cuts the answer short.
            reply.pieces = [index, shared, inner = std::move(reply.pieces)] {
                std::string piece = inner();
                if (const std::string met = shared->damage(); !met.empty())
                    throw std::runtime_error("damaged index: " + met);
                return piece;
            };
        }
        if (damage.empty())
            return reply;
        std::fprintf(stderr, "quorvane-engine serve: damaged index: %s\n", damage.c_str());
        if (apiTarget(target))
            return ApiHandler::damaged();
        return refusal(ErrorKind::Damaged, "The index is damaged; see the engine's log.");
    }
    if (m_livePages) {
        const std::shared_ptr<const ServePages> pages = m_livePages->current();
        ServeSources sources = pages->sources();
        sources.archive = m_sources.archive;
        sources.scope = m_sources.scope;
        return ServeHandler(pages->answers(), m_names, std::move(sources)).handle(method, target);
    }
    if (target.size() > MaxTarget)
        return refusal(414, "The request is too long.");
    if (method != "GET" && method != "HEAD")
        return refusal(405, "Only GET and HEAD are answered.");
    // The absolute form a proxy would be sent is the same request.
    for (std::string_view scheme : { "http://", "https://" }) {
        if (target.substr(0, scheme.size()) == scheme) {
            const std::size_t slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            break;
        }
    }
    if (target.empty() || target[0] != '/')
        return refusal(ErrorKind::Usage, "The request target is not a path.");
    const std::size_t mark = target.find_first_of("?#");
    const std::string_view path = target.substr(0, mark);
    std::string_view query;
    if (mark != std::string_view::npos && target[mark] == '?')
        query = target.substr(mark + 1, target.find('#', mark) - mark - 1);
    if (path == "/search")
        return search(query);
    if (path == "/tbr")
        return rankAnswer(query);
    if (auto reply = m_api.handle(path, query))
        return std::move(*reply);
    return refusal(ErrorKind::NotFound, "Only /search, /tbr, /api/ and the page at / are answered here.");
}

ServeReply ServeHandler::search(std::string_view query) const
{
    const Field q = fieldOf(query, "q");
    const Field start = fieldOf(query, "start");
    const Field num = fieldOf(query, "num");
    if (!q.present)
        return refusal(ErrorKind::Usage, "A search needs q=link:ADDRESS.");
    if (!q.valid || !start.valid || !num.valid)
        return refusal(ErrorKind::Usage, "The query holds a broken %-escape.");
    const QString text = textOf(q.bytes);
    if (!text.startsWith(QLatin1String("link:"), Qt::CaseInsensitive))
        return refusal(ErrorKind::Usage, "Only link: queries are answered.");
    quint64 first = 0;
    if (start.present) {
        const auto value = countOf(start.bytes);
        if (!value)
            return refusal(ErrorKind::Usage, "start= takes a number of results.");
        first = *value;
    }
    quint64 count = 10; // the engine's own default page
    if (num.present) {
        const auto value = countOf(num.bytes);
        if (!value || *value == 0)
            return refusal(ErrorKind::Usage, "num= takes a number from 1.");
        count = std::min<quint64>(*value, MaxResultsPerPage);
    }

    if (m_pages) {
        ReadError damage;
        const QByteArray body = m_pages->search(text, first, count, &damage);
        if (damage.failed()) {
            std::fprintf(stderr, "quorvane-engine serve: damaged index: %s\n", errorMessage(damage).c_str());
            return refusal(ErrorKind::Damaged, "The index is damaged; see the engine's log.");
        }
        return page(body);
    }
    const SiteMatch site = matchSite(m_graph, m_names, text.mid(5), m_sources.scope);
    const GraphLevel level = m_graph.level();
    const std::string scope = "Scope " + scopeText(m_sources.scope, level) + '.';
    // What the answer is, in a paragraph of its own that the desktop's parser passes over: an IP address, a
    // site the graph lacks and one nobody links to are otherwise the same empty page.
    const auto noMatch = [&](const std::string &why) {
        return page(ResultsPages::noMatchPage(text, EngineName, QString::fromStdString(why + ". " + scope)));
    };
    if (!site.id)
        return noMatch(missText(site, level));
    const auto id = site.id;
    std::vector<quint32> ids;
    const quint64 total = scopePages(m_graph, site.nodes, site.inlinks)(first, quint32(count), &ids);
    if (total == 0)
        return noMatch(missText(site, level));
    if (first >= total || ids.empty())
        return noMatch("start=" + std::to_string(first) + " is past the last of its " + std::to_string(total)
            + (total == 1 ? " in-link" : " in-links"));

    const QString levelText = m_graph.level() == GraphLevel::Host ? QStringLiteral(" in the host graph")
                                                                  : QStringLiteral(" in the domain graph");
    // Below 2^31 both: the graph's ids are 32-bit, and start is below the total here.
    ResultsPages::ResultsPage out;
    out.query = text;
    out.engine = EngineName;
    out.linkedSite = QString::fromStdString(reverseLabels(m_graph.name(*id)));
    out.start = int(first);
    out.links = int(std::min<quint64>(total, std::numeric_limits<int>::max()));
    const std::string platform = platformText(site);
    out.note = QString::fromStdString(platform.empty() ? scope : platform + ". " + scope);
    out.results.reserve(qsizetype(ids.size()));
    for (quint32 from : ids) {
        const QString name = QString::fromStdString(reverseLabels(m_graph.name(from)));
        ResultsPages::Result r;
        r.kind = ResultsPages::Kind::Site;
        r.url = QStringLiteral("http://") + name + u'/';
        r.title = name;
        r.display = name + u'/';
        r.text = QStringLiteral("Rank %1 of 10%2").arg(QString::number(m_graph.rank(from)), levelText);
        if (const quint64 hosts = m_graph.hostCount(from); hosts > 0)
            r.text += QStringLiteral(", %1 %2").arg(
                QString::number(hosts), hosts == 1 ? QStringLiteral("host") : QStringLiteral("hosts"));
        r.text += u'.';
        out.results.append(r);
    }
    return page(ResultsPages::resultsPage(out));
}

ServeReply ServeHandler::rankAnswer(std::string_view query) const
{
    const Field q = fieldOf(query, "q");
    if (!q.present)
        return refusal(ErrorKind::Usage, "A rank request needs q=info:ADDRESS.");
    if (!q.valid)
        return refusal(ErrorKind::Usage, "The query holds a broken %-escape.");
    const QString text = textOf(q.bytes);
    if (!text.startsWith(QLatin1String("info:"), Qt::CaseInsensitive))
        return refusal(ErrorKind::Usage, "Only info: rank requests are answered.");
    if (m_pages)
        return { 200, TextType, ResultsPages::rankAnswer(m_pages->rank(text.mid(5))).toStdString() };
    // An address the graph does not know has no rank: the empty answer, which Quorvane reads as 0.
    // A site's rank is its best-ranked node's.
    const SiteMatch site = matchSite(m_graph, m_names, text.mid(5), m_sources.scope);
    const std::optional<quint32> id = site.nodes.empty() ? std::nullopt : std::optional(site.nodes.front());
    return { 200, TextType, ResultsPages::rankAnswer(id ? m_graph.rank(*id) : -1).toStdString() };
}
