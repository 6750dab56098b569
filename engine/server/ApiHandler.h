#pragma once
// serve's own answers beside the two protocols: the link gap and the changes since the previous release as
// JSON or CSV under /api/, and the page at / that asks them. Transport independent, like ServeHandler,
// which hands it every path it does not answer itself.
#include "query/Query.h"
#include "server/ServeGraph.h"

#include <optional>
#include <string>
#include <string_view>

struct ServeReply;
class LiveIndex;
class ArchiveHandler;
struct PageGapSource;

// What serve knows beside the graph: the index's release, and an older release to compare with.
struct ServeSources
{
    // The index behind the graph, whose meta data then gives `info`; else `info` as given, with the level
    // and the counts taken from the graph.
    const LinkIndex *index = nullptr;
    IndexInfo info;
    const LinkGraph *previous = nullptr;
    IndexInfo previousInfo;
    // Over a live index: the folder of the older release as it is at each request, read through `previous`.
    const LiveIndex *previousIndex = nullptr;
    // What an address means where the question does not say: link: and info: queries, and /api/ without scope=.
    Scope scope = kDefaultScope;
    // A page index's linking pages as archived, under /archive.
    const ArchiveHandler *archive = nullptr;
    // Over a page index: what its gap reads, and the index described as a JSON object for /api/info.
    const PageGapSource *pageGap = nullptr;
    std::string pageIndexJson;
    std::string pageScope; // the scope the page index was built with: a gap's scope= must be it
};

class ApiHandler
{
public:
    static constexpr quint64 DefaultLimit = 1000;
    static constexpr quint64 MaxLimit = 100000;
    // The threads one question may use, so that one client cannot take every core of a shared engine.
    static constexpr int MaxThreads = 4;
    // What the whole gap held at once while it is written (limit=all): a page of each list it reads, a
    // block's hits, and the pieces the server keeps until they are sent.
    static constexpr std::size_t StreamBytes = std::size_t(16) * 1024 * 1024;

    ApiHandler(const LinkGraph &graph, const NameMatcher &names, ServeSources sources);

    // What a request target's answer may hold in memory while it is made and sent, when it asks a
    // question that reads much of the graph (the gap, the changes); nullopt for every other target,
    // which is answered at once. From the target alone, so that it can be judged before any work.
    static std::optional<std::size_t> heavyCost(std::string_view target);

    // The answer for a path of its own; nullopt for any other path.
    std::optional<ServeReply> handle(std::string_view path, std::string_view query) const;
    // The answer to a question of its own that met a damaged value; what was damaged goes to the log.
    static ServeReply damaged();
    // The answer to a question of its own that came while as many as can be answered at once are.
    static ServeReply busy();

private:
    ServeReply gap(std::string_view query) const;
    ServeReply wholeGapCsv(const QString &you, const QStringList &them, int minimum, Scope scope) const;
    ServeReply changes(std::string_view query) const;
    ServeReply info() const;
    IndexInfo currentInfo() const;

    const LinkGraph &m_graph;
    const NameMatcher &m_names;
    ServeSources m_sources;
};
