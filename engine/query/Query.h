#pragma once
// What the questions over a whole index share: an address matched to its node the way link: queries are,
// and what an index says about itself.
#include "store/LinkIndex.h"
#include "store/NameMatch.h"

#include <QString>
#include <optional>
#include <string>
#include <vector>

// The release an index was built from, as its meta data records it.
struct IndexInfo
{
    GraphLevel level = GraphLevel::Host;
    QString release; // the release folder's name
    QString built; // ISO date and time of the build, UTC
    quint64 nodes = 0;
    quint64 edges = 0;
    // How the release names www hosts ("kept" or "dropped"); empty where nothing says.
    std::string wwwConvention;
};

const char *wwwName(WwwNames www);

IndexInfo indexInfo(const LinkIndex &index);
const char *levelName(GraphLevel level);

// Why two indexes cannot be compared name by name; "" when they can.
QString comparisonRefusal(const IndexInfo &before, const IndexInfo &after);

// An address as given and the node it names.
struct SiteMatch
{
    QString address;
    std::optional<quint32> id;
    std::string name; // dotted, "" without a match
    quint64 inlinks = 0;
    // Set when the address names the same node as an earlier one; that one counts.
    int sameAs = -1;
};

// The node an address names in a graph, tried as ServeHandler's link: queries try it.
template <class Graph> SiteMatch matchSite(const Graph &graph, const NameMatcher &names, const QString &address)
{
    SiteMatch m;
    m.address = address;
    for (const std::string &candidate : names.candidates(address, graph.level(), graph.www())) {
        if (const auto id = graph.find(candidate)) {
            m.id = id;
            m.name = reverseLabels(graph.name(*id));
            m.inlinks = graph.inlinks(*id, 0, 0, nullptr);
            break;
        }
    }
    return m;
}

// Every in-link of a node, in ascending id (best rank first).
template <class Graph> std::vector<quint32> allInlinks(const Graph &graph, quint32 id)
{
    std::vector<quint32> ids;
    const quint64 total = graph.inlinks(id, 0, 0, nullptr);
    if (total > 0)
        graph.inlinks(id, 0, quint32(std::min<quint64>(total, 0xffffffffu)), &ids);
    return ids;
}
