#pragma once
// What changed between two releases for one site: the nodes that link to it in the newer and not in the
// older, and the reverse, joined by name (the releases number their nodes differently).
#include "pool/Parallel.h"
#include "query/Query.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

struct ChangeRow
{
    std::string name; // dotted
    bool gained = false; // links in the newer release only; else in the older only
    int rank = 0; // in the release that has the link
    quint32 id = 0; // in that release
};

struct ChangesAnswer
{
    SiteMatch before; // in the older release
    SiteMatch after; // in the newer
    quint64 limit = 0; // of each of the two lists; 0: every row
    quint64 gainedTotal = 0;
    quint64 lostTotal = 0;
    quint64 kept = 0; // in-links in both
    // The gained ones, best ranked first, then the lost ones, best ranked first.
    std::vector<ChangeRow> rows;
};

// The in-links of the newer release not among `carried` (gained), and the older in-links whose name is
// not in the newer release or no longer links (lost, ascending old id). `carried` holds the older in-links
// found by name in the newer release, as (newer id, older id).
void splitChanges(const std::vector<quint32> &is, std::vector<std::pair<quint32, quint32>> carried,
    std::vector<quint32> *gained, std::vector<quint32> *lost);

// `threads`: at most as many threads as the question may use.
template <class Graph>
ChangesAnswer changesOf(const Graph &older, const Graph &newer, const NameMatcher &names, const QString &address,
    quint64 limit, int threads = 8)
{
    ChangesAnswer answer;
    answer.limit = limit;
    answer.before = matchSite(older, names, address);
    answer.after = matchSite(newer, names, address);
    const std::vector<quint32> was = answer.before.id ? allInlinks(older, *answer.before.id) : std::vector<quint32>();
    const std::vector<quint32> is = answer.after.id ? allInlinks(newer, *answer.after.id) : std::vector<quint32>();
    std::vector<std::pair<quint32, quint32>> carried;
    std::vector<quint32> gained, lost;
    // Each older in-link's name looked up in the newer release: two reads of the store a link, the whole
    // cost of the question, so a long list is shared out between a few threads.
    const std::size_t parts = was.size() < 20000
        ? 1
        : std::size_t(std::clamp(int(std::thread::hardware_concurrency()), 1, std::max(threads, 1)));
    std::vector<std::vector<std::pair<quint32, quint32>>> carriedParts(parts);
    std::vector<std::vector<quint32>> lostParts(parts);
    const auto carry = [&](std::size_t part) {
        const std::size_t from = was.size() * part / parts, to = was.size() * (part + 1) / parts;
        carriedParts[part].reserve(to - from);
        for (std::size_t i = from; i < to; ++i) {
            if (const auto now = newer.find(older.name(was[i])))
                carriedParts[part].emplace_back(*now, was[i]);
            else
                lostParts[part].push_back(was[i]);
        }
    };
    {
        ThreadGroup threads;
        for (std::size_t part = 1; part < parts; ++part)
            threads.start([&carry, part] { carry(part); });
        threads.run([&carry] { carry(0); });
        threads.join();
    }
    carried.reserve(was.size());
    for (std::size_t part = 0; part < parts; ++part) {
        carried.insert(carried.end(), carriedParts[part].begin(), carriedParts[part].end());
        lost.insert(lost.end(), lostParts[part].begin(), lostParts[part].end());
    }
    splitChanges(is, std::move(carried), &gained, &lost);
    answer.kept = is.size() - gained.size();
    answer.gainedTotal = gained.size();
    answer.lostTotal = lost.size();
    const auto cut = [limit](std::size_t n) { return limit == 0 ? n : std::size_t(std::min<quint64>(limit, n)); };
    answer.rows.reserve(cut(gained.size()) + cut(lost.size()));
    for (std::size_t i = 0; i < cut(gained.size()); ++i)
        answer.rows.push_back({ reverseLabels(newer.name(gained[i])), true, newer.rank(gained[i]), gained[i] });
    for (std::size_t i = 0; i < cut(lost.size()); ++i)
        answer.rows.push_back({ reverseLabels(older.name(lost[i])), false, older.rank(lost[i]), lost[i] });
    return answer;
}
