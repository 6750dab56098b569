#pragma once
// The link gap: the nodes that link to at least K of up to ten competitors, and whether each also links to
// you. A set operation over the competitors' sorted in-link lists; names are read for the rows shown only.
#include "query/Query.h"

#include <QStringList>
#include <cstdint>
#include <limits>
#include <vector>

inline constexpr int kMaxCompetitors = 10;

struct GapHit
{
    quint32 id = 0;
    std::uint16_t competitors = 0; // bit i: links to the i-th list
    bool linksYou = false;
};

// The nodes in at least `minimum` of `lists` (each ascending), most lists first, then ascending id;
// `you` ascending. At most 16 lists.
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
    std::vector<std::vector<quint32>> lists;
    std::vector<int> listOwner; // the competitor of each list
    for (const QString &address : them) {
        SiteMatch m = matchSite(graph, names, address);
        for (std::size_t k = 0; k < answer.them.size() && m.id; ++k) {
            if (answer.them[k].id == m.id && answer.them[k].sameAs < 0)
                m.sameAs = int(k);
        }
        if (m.id && m.sameAs < 0) {
            lists.push_back(allInlinks(graph, *m.id));
            listOwner.push_back(int(answer.them.size()));
        }
        answer.them.push_back(std::move(m));
    }
    const std::vector<quint32> yours = answer.you.id ? allInlinks(graph, *answer.you.id) : std::vector<quint32>();
    const std::vector<GapHit> hits = gapHits(lists, yours, minimum);
    answer.total = hits.size();
    const std::size_t shown = limit == 0 ? hits.size() : std::size_t(std::min<quint64>(limit, hits.size()));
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
