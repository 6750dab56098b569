#include "query/PageIndexGap.h"

#include "query/QueryOutput.h"
#include "store/PageIndex.h"

#include <QStringList>
#include <cstdio>

PageIndexGap::PageIndexGap(
    const PageIndex &index, const NameMatcher &names, std::function<int(std::string_view)> rankOf)
    : m_index(index)
{
    QStringList keys;
    for (const PageSite &site : index.sites())
        keys << QString::fromStdString(site.key);
    QString ignored;
    m_filter.setSites(keys, scopeFromName(index.scope()).value_or(SiteScope::Site), names, &ignored);
    m_source.siteOf = [this](const QString &address) { return m_filter.siteOf(NameMatcher::hostOf(address)); };
    m_source.siteName = [this](int site) {
        return std::size_t(site) < m_index.sites().size() ? m_index.sites()[std::size_t(site)].key : std::string();
    };
    m_source.pages = [this](int site, const std::function<void(const PageGapPage &)> &visit, QString *error) {
        const std::uint64_t count
            = std::size_t(site) < m_index.sites().size() ? m_index.sites()[std::size_t(site)].pages : 0;
        PageEntry entry;
        PageGapPage page;
        for (std::uint64_t ordinal = 0; ordinal < count; ++ordinal) {
            ReadError damage;
            if (!m_index.page(std::uint16_t(site), std::uint32_t(ordinal), &entry, &damage)) {
                *error = QStringLiteral("page %1 of site %2: %3")
                             .arg(QString::number(ordinal), QString::number(site),
                                 QString::fromStdString(damage.failed() ? damage.what : std::string("missing")));
                return false;
            }
            page.url = std::move(entry.url);
            page.title = std::move(entry.title);
            page.date = std::move(entry.date);
            page.links.clear();
            for (PageLink &link : entry.links)
                page.links.push_back(
                    { std::move(link.target), std::move(link.anchor), std::move(link.kind), link.rel });
            visit(page);
        }
        return true;
    };
    m_source.hostCount = [this] { return m_index.hostCount(); };
    m_source.siteHosts = [this](int site, PageSiteHosts *out, QString *error) {
        ReadError damage;
        if (m_index.siteHosts(std::uint16_t(site), out, &damage))
            return true;
        *error = QString::fromStdString(damage.what);
        return false;
    };
    m_source.hostNames
        = [this](const std::vector<std::uint32_t> &ascending, std::vector<std::string> *out, QString *error) {
              ReadError damage;
              if (m_index.hostNames(ascending, out, &damage))
                  return true;
              *error = QString::fromStdString(damage.what);
              return false;
          };
    m_source.pagesAt = [this](int site, const std::vector<std::uint32_t> &ordinals,
                           const std::function<void(PageGapPage &)> &visit, QString *error) {
        PageGapPage page;
        ReadError damage;
        const bool read = m_index.pages(
            std::uint16_t(site), ordinals,
            [&](PageEntry &entry) {
                page.url = std::move(entry.url);
                page.title = std::move(entry.title);
                page.date = std::move(entry.date);
                page.links.clear();
                for (PageLink &link : entry.links)
                    page.links.push_back(
                        { std::move(link.target), std::move(link.anchor), std::move(link.kind), link.rel });
                visit(page);
            },
            &damage);
        if (!read)
            *error = QString::fromStdString(damage.what);
        return read;
    };
    m_source.rankOf = std::move(rankOf);
}

std::string PageIndexGap::indexJson() const
{
    std::string sites = "[";
    for (const PageSite &site : m_index.sites()) {
        sites += sites.size() > 1 ? "," : "";
        sites += "{\"key\":" + jsonString(site.key) + ",\"pages\":" + std::to_string(site.pages)
            + ",\"links\":" + std::to_string(site.links) + '}';
    }
    return "{\"release\":" + jsonString(m_index.meta("crawl").value_or(""))
        + ",\"level\":\"page\",\"built\":" + jsonString(m_index.meta("built").value_or(""))
        + ",\"scope\":" + jsonString(m_index.scope()) + ",\"sites\":" + sites + "]}";
}

std::string pageScopeRefusal(Scope asked, std::string_view built)
{
    // The graph's names for what `pages --scope` calls exact, site and domain.
    const SiteScope wanted = asked == Scope::Node ? SiteScope::Exact
        : asked == Scope::Domain                  ? SiteScope::Domain
                                                  : SiteScope::Site;
    const std::optional<SiteScope> own = scopeFromName(built);
    if (own.value_or(SiteScope::Site) == wanted)
        return {};
    return std::string("this page index keeps the links to its sites by scope ")
        + scopeName(own.value_or(SiteScope::Site)) + ", not " + scopeName(asked)
        + ": build it with quorvane-engine pages --scope " + scopeName(wanted) + " for that, or ask without --scope";
}

int pageGapCommand(const QString &folder, const QString &graphFolder, const QString &you, const QStringList &them,
    int minimum, quint64 limit, std::size_t pagesPerCompetitor, OutputFormat format, std::optional<Scope> scope)
{
    PageIndex index;
    QString error;
    if (!index.open(folder, &error)) {
        std::fprintf(
            stderr, "quorvane-engine gap: cannot open the page index %s: %s\n", qPrintable(folder), qPrintable(error));
        return 1;
    }
    if (const std::string refusal = scope ? pageScopeRefusal(*scope, index.scope()) : std::string(); !refusal.empty()) {
        std::fprintf(stderr, "quorvane-engine gap: --scope %s: %s\n", scopeName(*scope), refusal.c_str());
        return 2;
    }
    LinkIndex graph;
    if (!graphFolder.isEmpty() && !graph.open(graphFolder, &error)) {
        std::fprintf(stderr, "quorvane-engine gap: cannot open the graph index %s: %s\n", qPrintable(graphFolder),
            qPrintable(error));
        return 1;
    }
    const NameMatcher names;
    const CheckedIndex checked(graph);
    std::function<int(std::string_view)> rankOf;
    if (!graphFolder.isEmpty())
        rankOf = [&checked, &names](std::string_view host) { return rankOfHost(checked, names, host); };
    const PageIndexGap gap(index, names, rankOf);
    const PageGapAnswer answer = pageGapOf(gap.source(), you, them, minimum, limit, pagesPerCompetitor);
    if (!answer.error.isEmpty() || !checked.damage().empty()) {
        std::fprintf(stderr, "quorvane-engine gap: the index is damaged: %s; build it again\n",
            answer.error.isEmpty() ? checked.damage().c_str() : qPrintable(answer.error));
        return 1;
    }
    for (const std::string &problem : pageGapProblems(answer))
        std::fprintf(stderr, "quorvane-engine gap: %s\n", problem.c_str());
    const std::string text = format == OutputFormat::Csv ? pageGapCsv(answer)
        : format == OutputFormat::Json                   ? pageGapJson(answer, gap.indexJson())
                                                         : pageGapTable(answer);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!answer.anyCompetitorMatched()) {
        std::fputs(
            "quorvane-engine gap: no competitor is a chosen site of this page index, so there is no gap to show\n",
            stderr);
        return 1;
    }
    return 0;
}
