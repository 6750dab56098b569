#pragma once
// serve's own answers beside the two protocols: the link gap and the changes since the previous release as
// JSON or CSV under /api/, and the page at / that asks them. Transport independent, like ServeHandler,
// which hands it every path it does not answer itself.
#include "query/Query.h"
#include "server/ServeGraph.h"

#include <optional>
#include <string_view>

struct ServeReply;

// What serve knows beside the graph: the index's release, and an older release to compare with.
struct ServeSources
{
    // The index behind the graph, whose meta data then gives `info`; else `info` as given, with the level
    // and the counts taken from the graph.
    const LinkIndex *index = nullptr;
    IndexInfo info;
    const LinkGraph *previous = nullptr;
    IndexInfo previousInfo;
};

class ApiHandler
{
public:
    static constexpr quint64 DefaultLimit = 1000;
    static constexpr quint64 MaxLimit = 100000;

    ApiHandler(const LinkGraph &graph, const NameMatcher &names, ServeSources sources);

    // The answer for a path of its own; nullopt for any other path.
    std::optional<ServeReply> handle(std::string_view path, std::string_view query) const;

private:
    ServeReply gap(std::string_view query) const;
    ServeReply changes(std::string_view query) const;
    ServeReply info() const;
    IndexInfo currentInfo() const;

    const LinkGraph &m_graph;
    const NameMatcher &m_names;
    ServeSources m_sources;
};
