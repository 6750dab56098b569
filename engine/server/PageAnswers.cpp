#include "server/PageAnswers.h"

#include "resultspages/ResultsPages.h"

#include <QStringList>
#include <limits>

namespace {

constexpr QLatin1String EngineName("Quorvane link engine");

QString fromUtf8(const std::string &s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// An address safe to write into a link undecoded: what would end the attribute or the tag, escaped as in a URL.
QString linkSafe(const QString &url)
{
    QString out;
    out.reserve(url.size());
    // Beyond ASCII too: the page is written in Windows-1252, which lacks most of it.
    for (const char byte : url.toUtf8()) {
        const auto c = static_cast<unsigned char>(byte);
        if (c == '"' || c == '<' || c == '>' || c == '\'' || c == '`' || c <= ' ' || c >= 0x7f)
            out += QStringLiteral("%%1").arg(c, 2, 16, QLatin1Char('0')).toUpper();
        else
            out += QLatin1Char(byte);
    }
    return out;
}

QString withoutScheme(const QString &url)
{
    const qsizetype at = url.indexOf(QLatin1String("://"));
    return at < 0 ? url : url.mid(at + 3);
}

// What a result says of its page's links to the site: the anchors, where they point, flags and the capture.
QString description(const PageEntry &page, int rank, const QString &levelText)
{
    constexpr int kShown = 3;
    QStringList parts;
    for (int i = 0; i < int(page.links.size()) && i < kShown; ++i) {
        const PageLink &link = page.links[std::size_t(i)];
        QString part = link.anchor.empty() ? QStringLiteral("(no anchor text)")
                                           : QLatin1Char('"') + fromUtf8(link.anchor) + QLatin1Char('"');
        part += QStringLiteral(" to ") + fromUtf8(link.target);
        QStringList flags { fromUtf8(link.kind) };
        if (link.rel & 1)
            flags << QStringLiteral("nofollow");
        if (link.rel & 2)
            flags << QStringLiteral("ugc");
        if (link.rel & 4)
            flags << QStringLiteral("sponsored");
        part += QStringLiteral(" (%1)").arg(flags.join(QStringLiteral(", ")));
        parts << part.toHtmlEscaped();
    }
    QString text = parts.join(QStringLiteral("; "));
    if (page.links.size() > std::size_t(kShown))
        text += QStringLiteral("; and %1 more links").arg(page.links.size() - std::size_t(kShown));
    text += QStringLiteral(". Crawled %1").arg(fromUtf8(page.date.substr(0, 10)).toHtmlEscaped());
    if (page.status != 200 && page.status != 0)
        text += QStringLiteral(", HTTP %1").arg(page.status);
    if (rank >= 0)
        text += QStringLiteral("; rank %1 of 10%2").arg(QString::number(rank), levelText);
    return text + QLatin1Char('.');
}

} // namespace

PageAnswers::PageAnswers(const PageIndex &index, const NameMatcher &names, const LinkGraph *graph)
    : m_index(index)
    , m_names(names)
    , m_graph(graph)
{
    QStringList keys;
    for (const PageSite &site : index.sites())
        keys << fromUtf8(site.key);
    QString ignored;
    m_filter.setSites(keys, scopeFromName(index.scope()).value_or(SiteScope::Site), names, &ignored);
}

std::optional<int> PageAnswers::siteOf(const QString &address) const
{
    return m_filter.siteOf(NameMatcher::hostOf(address));
}

int PageAnswers::rank(const QString &address) const
{
    if (!m_graph)
        return -1;
    for (const std::string &name : m_names.candidates(address, m_graph->level(), m_graph->www())) {
        if (const auto id = m_graph->find(name))
            return m_graph->rank(*id);
    }
    return -1;
}

QByteArray PageAnswers::search(const QString &query, quint64 first, quint64 count, ReadError *damage) const
{
    const QString address = query.mid(5);
    const auto site = siteOf(address);
    if (!site) {
        QStringList chosen;
        for (const PageSite &s : m_index.sites())
            chosen << fromUtf8(s.key);
        return ResultsPages::noMatchPage(query, EngineName,
            QStringLiteral("This page index holds the linking pages of %1 only (scope %2); %3 was not chosen when it "
                           "was built. Build one with quorvane-engine pages --site %3.")
                .arg(chosen.join(QStringLiteral(", ")), QString::fromStdString(m_index.scope()),
                    address.trimmed().isEmpty() ? QStringLiteral("that address") : address.trimmed()));
    }
    const PageSite &info = m_index.sites()[std::size_t(*site)];
    if (info.pages == 0 || first >= info.pages)
        return ResultsPages::noMatchPage(query, EngineName);
    const QString levelText = !m_graph         ? QString()
        : m_graph->level() == GraphLevel::Host ? QStringLiteral(" in the host graph")
                                               : QStringLiteral(" in the domain graph");
    ResultsPages::ResultsPage out;
    out.query = query;
    out.engine = EngineName;
    out.linkedSite = fromUtf8(info.key);
    out.start = int(std::min<quint64>(first, std::numeric_limits<int>::max()));
    out.links = int(std::min<quint64>(info.pages, std::numeric_limits<int>::max()));
    const quint64 end = std::min<quint64>(info.pages, first + count);
    // Read together: the pages of a results page share the index's blocks.
    std::vector<std::uint32_t> ordinals;
    for (quint64 ordinal = first; ordinal < end && ordinal <= std::numeric_limits<std::uint32_t>::max(); ++ordinal)
        ordinals.push_back(std::uint32_t(ordinal));
    const bool read = m_index.pages(
        std::uint16_t(*site), ordinals,
        [&](PageEntry &page) {
            ResultsPages::Result r;
            r.kind = ResultsPages::Kind::Site;
            r.url = linkSafe(fromUtf8(page.url));
            r.urlAsIs = true;
            r.title = page.title.empty() ? withoutScheme(r.url) : fromUtf8(page.title);
            r.display = withoutScheme(r.url);
            r.text = description(page, rank(r.url), levelText);
            out.results.append(r);
        },
        damage);
    if (!read) {
        if (!damage->failed())
            damage->what = "a page of " + info.key + " is missing";
        return {};
    }
    return ResultsPages::resultsPage(out);
}
