#include "query/Gap.h"

#include <algorithm>
#include <cstring>

std::vector<GapHit> gapHits(
    const std::vector<std::vector<quint32>> &lists, const std::vector<quint32> &you, int minimum)
{
    const std::size_t k = std::min<std::size_t>(lists.size(), 16);
    minimum = std::max(minimum, 1);
    // The ids in blocks: within a block each list's ids set a bit and a count in two small arrays that stay
    // in the cache, and the block is then read in id order. Each list is walked once, no comparisons between
    // lists, and blocks no list reaches are skipped. The hits come out in ascending id and go into buckets by
    // count, which keeps that order within a count.
    constexpr std::uint64_t Block = 1u << 15;
    std::vector<std::uint16_t> masks(Block, 0);
    std::vector<std::uint8_t> counts(Block, 0);
    std::vector<std::size_t> at(k, 0);
    std::vector<std::vector<GapHit>> byCount(k + 1);
    std::size_t y = 0;
    for (;;) {
        // The next block any list reaches.
        std::uint64_t base = ~std::uint64_t(0);
        for (std::size_t l = 0; l < k; ++l) {
            if (at[l] < lists[l].size())
                base = std::min<std::uint64_t>(base, lists[l][at[l]] & ~(Block - 1));
        }
        if (base == ~std::uint64_t(0))
            break;
        const std::uint64_t end = base + Block;
        for (std::size_t l = 0; l < k; ++l) {
            const std::vector<quint32> &list = lists[l];
            const std::uint16_t bit = std::uint16_t(1u << l);
            std::size_t p = at[l];
            for (; p < list.size() && list[p] < end; ++p) {
                const std::size_t i = list[p] - base;
                // A list holds an id twice only if the index is damaged; it counts once all the same.
                counts[i] += (masks[i] & bit) == 0;
                masks[i] |= bit;
            }
            at[l] = p;
        }
        for (std::size_t i = 0; i < Block; i += 8) {
            std::uint64_t eight;
            std::memcpy(&eight, &counts[i], 8);
            if (!eight)
                continue;
            for (std::size_t j = i; j < i + 8; ++j) {
                if (counts[j] < minimum)
                    continue;
                const quint32 id = quint32(base + j);
                while (y < you.size() && you[y] < id)
                    ++y;
                byCount[counts[j]].push_back({ id, masks[j], y < you.size() && you[y] == id });
            }
            std::memset(&counts[i], 0, 8);
            std::memset(&masks[i], 0, 16);
        }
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
