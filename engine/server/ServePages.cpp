#include "server/ServePages.h"

#include "crawl/ShowCommand.h"

ServePages::ServePages(const NameMatcher &names, const LinkGraph *graph, const ArchiveSettings &archive)
    : m_names(names)
    , m_graph(graph)
    , m_archive(archive)
{ }

bool ServePages::open(const QString &folder, QString *error)
{
    if (!m_index.open(folder, error))
        return false;
    m_answers.emplace(m_index, m_names, m_graph);
    // The gap's prospects ranked as the linking pages are.
    std::function<int(std::string_view)> rankOf;
    if (m_graph)
        rankOf = [this](std::string_view host) {
            return m_answers->rank(QString::fromUtf8(host.data(), qsizetype(host.size())));
        };
    m_gap.emplace(m_index, m_names, std::move(rankOf));
    m_keys.emplace(m_archive, crawlsOf(m_index));
    m_indexJson = m_gap->indexJson();
    return true;
}

ServeSources ServePages::sources() const
{
    ServeSources sources;
    sources.pageGap = &m_gap->source();
    sources.pageIndexJson = m_indexJson;
    sources.pageScope = m_index.scope();
    return sources;
}

QString summaryOf(const ServePages &pages)
{
    quint64 count = 0;
    for (const PageSite &site : pages.index().sites())
        count += site.pages;
    return QStringLiteral("%1 sites, %2 linking pages")
        .arg(QString::number(pages.index().sites().size()), QString::number(count));
}
