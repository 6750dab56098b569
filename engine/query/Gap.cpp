#include "query/Gap.h"

#include <algorithm>
#include <bit>

std::vector<GapHit> gapHits(
    const std::vector<std::vector<quint32>> &lists, const std::vector<quint32> &you, int minimum)
{
    const std::size_t k = std::min<std::size_t>(lists.size(), 16);
    minimum = std::max(minimum, 1);
    // A k-way merge through a small heap of the lists' next ids; k is at most 16, so the heap stays in a
    // cache line or two. The hits come out in ascending id and are then put in buckets by count, which keeps
    // that order within a count.
    struct Head
    {
        quint32 id;
        std::uint32_t list;
    };
    const auto later = [](const Head &a, const Head &b) { return a.id > b.id; };
    std::vector<Head> heap;
    std::vector<std::size_t> next(k, 0);
    for (std::size_t l = 0; l < k; ++l) {
        if (!lists[l].empty())
            heap.push_back({ lists[l][0], std::uint32_t(l) });
    }
    std::make_heap(heap.begin(), heap.end(), later);
    std::vector<std::vector<GapHit>> byCount(k + 1);
    std::size_t y = 0;
    while (!heap.empty()) {
        const quint32 id = heap.front().id;
        std::uint16_t mask = 0;
        while (!heap.empty() && heap.front().id == id) {
            std::pop_heap(heap.begin(), heap.end(), later);
            Head &h = heap.back();
            mask |= std::uint16_t(1u << h.list);
            const std::vector<quint32> &list = lists[h.list];
            // A list may hold an id twice only if the index is damaged; step over repeats all the same.
            std::size_t &at = next[h.list];
            while (at < list.size() && list[at] <= id)
                ++at;
            if (at < list.size()) {
                h.id = list[at];
                std::push_heap(heap.begin(), heap.end(), later);
            } else {
                heap.pop_back();
            }
        }
        const int count = std::popcount(unsigned(mask));
        if (count < minimum)
            continue;
        while (y < you.size() && you[y] < id)
            ++y;
        byCount[std::size_t(count)].push_back({ id, mask, y < you.size() && you[y] == id });
    }
    std::vector<GapHit> out;
    std::size_t total = 0;
    for (const auto &bucket : byCount)
        total += bucket.size();
    out.reserve(total);
    for (std::size_t c = k + 1; c-- > 0;)
        out.insert(out.end(), byCount[c].begin(), byCount[c].end());
    return out;
}
