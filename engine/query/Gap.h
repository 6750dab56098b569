#pragma once
// The link gap: the nodes that link to at least K of up to ten competitors, and whether each also links to
// you. A set operation over the competitors' sorted in-link lists; names are read for the rows shown only.
#include "query/Query.h"

#include <QStringList>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

inline constexpr int kMaxCompetitors = 10;

struct GapHit
{
    quint32 id = 0;
    std::uint16_t competitors = 0; // bit i: links to the i-th list
    bool linksYou = false;
};

// An ascending list of ids read a page at a time, so that a question over lists of millions holds a page of
// each, not the lists: (position, at most, out) fills `out` and gives the list's length.
using IdPages = std::function<quint64(quint64 start, quint32 max, std::vector<quint32> *out)>;

struct GapHits
{
    std::vector<GapHit> hits; // the first `keep` in order
    quint64 total = 0; // all there are
};

// The nodes in at least `minimum` of `lists`, most lists first, then ascending id; `you` the list of your
// in-links. Only the first `keep` hits are kept (0: all). At most 16 lists.
GapHits gapHits(const std::vector<IdPages> &lists, const IdPages &you, int minimum, quint64 keep);
// The same over lists in memory.
std::vector<GapHit> gapHits(
    const std::vector<std::vector<quint32>> &lists, const std::vector<quint32> &you, int minimum);

struct GapRow
{
    std::string name; // dotted
    int rank = 0;
    quint32 id = 0;
    std::uint16_t competitors = 0; // bit i: links to them[i]
    int count = 0;
    bool linksYou = false;
};

struct GapAnswer
{
    SiteMatch you;
    std::vector<SiteMatch> them;
    int minimum = 1;
    quint64 limit = 0; // 0: every row
    quint64 total = 0; // rows before the limit
    std::vector<GapRow> rows;

    bool anyCompetitorMatched() const
    {
        for (const SiteMatch &m : them) {
            if (m.id && m.sameAs < 0)
                return true;
        }
        return false;
    }
};

template <class Graph>
GapAnswer gapOf(const Graph &graph, const NameMatcher &names, const QString &you, const QStringList &them, int minimum,
    quint64 limit)
{
    GapAnswer answer;
    answer.minimum = minimum;
    answer.limit = limit;
    answer.you = matchSite(graph, names, you);
    std::vector<IdPages> lists;
    std::vector<int> listOwner; // the competitor of each list
    const auto pagesOf = [&graph](quint32 id) -> IdPages {
        return [&graph, id](quint64 start, quint32 max, std::vector<quint32> *out) {
            return graph.inlinks(id, start, max, out);
        };
    };
    for (const QString &address : them) {
        SiteMatch m = matchSite(graph, names, address);
        for (std::size_t k = 0; k < answer.them.size() && m.id; ++k) {
            if (answer.them[k].id == m.id && answer.them[k].sameAs < 0)
                m.sameAs = int(k);
        }
        if (m.id && m.sameAs < 0) {
            lists.push_back(pagesOf(*m.id));
            listOwner.push_back(int(answer.them.size()));
        }
        answer.them.push_back(std::move(m));
    }
    const IdPages none = [](quint64, quint32, std::vector<quint32> *out) {
        out->clear();
        return quint64(0);
    };
    const GapHits found = gapHits(lists, answer.you.id ? pagesOf(*answer.you.id) : none, minimum, limit);
    const std::vector<GapHit> &hits = found.hits;
    answer.total = found.total;
    const std::size_t shown = hits.size();
    answer.rows.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) {
        const GapHit &h = hits[i];
        GapRow row;
        row.id = h.id;
        row.name = reverseLabels(graph.name(h.id));
        row.rank = graph.rank(h.id);
        row.linksYou = h.linksYou;
        for (std::size_t l = 0; l < lists.size(); ++l) {
            if (h.competitors & (1u << l)) {
                row.competitors |= std::uint16_t(1u << listOwner[l]);
                ++row.count;
            }
        }
        answer.rows.push_back(std::move(row));
    }
    return answer;
}
