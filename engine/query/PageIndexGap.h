// The page gap over a page index on disk: its sites matched with the scope it was
// built with, its pages read one at a time, ranks from a graph given beside it.
#pragma once

#include "query/PageGap.h"
#include "query/Scope.h"
#include "store/NameMatch.h"
#include "store/SiteFilter.h"

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class PageIndex;

class PageIndexGap
{
public:
    // `rankOf` may be empty: then no prospect has a rank.
    PageIndexGap(
        const PageIndex &index, const NameMatcher &names, std::function<int(std::string_view host)> rankOf = {});

    const PageGapSource &source() const { return m_source; }
    // The index as serve's page and the JSON answers describe it.
    std::string indexJson() const;

private:
    const PageIndex &m_index;
    SiteFilter m_filter;
    PageGapSource m_source;
};

// The rank (0-10) of a host's node in a graph index, -1 when the graph has none for it.
template <class Graph> int rankOfHost(const Graph &graph, const NameMatcher &names, std::string_view host)
{
    const QString address = QString::fromUtf8(host.data(), qsizetype(host.size()));
    for (const std::string &name : names.candidates(address, graph.level(), graph.www())) {
        if (const auto id = graph.find(name))
            return graph.rank(*id);
    }
    return -1;
}

enum class OutputFormat;

// A page index matches its sites by the scope it was built with: why a gap asked for another cannot be
// answered from it, empty when the scope asked is that one.
std::string pageScopeRefusal(Scope asked, std::string_view built);

// `gap` over a page index: the answer written to stdout in `format`, problems to stderr; the exit status.
// `scope`, when given, must be the index's own.
int pageGapCommand(const QString &folder, const QString &graphFolder, const QString &you, const QStringList &them,
    int minimum, quint64 limit, std::size_t pagesPerCompetitor, OutputFormat format,
    std::optional<Scope> scope = std::nullopt);
