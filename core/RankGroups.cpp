#include "core/RankGroups.h"

#include <array>

namespace RankGroups {

std::vector<size_t> ordered(const LinkRecordList &list, bool yours, size_t first)
{
    // One pass sorts the indexes into ranks, each rank keeping list order.
    std::array<std::vector<size_t>, MaxRank + 1> byRank;
    size_t count = 0;
    for (size_t i = first; i < list.size(); ++i) {
        const LinkRecord &r = list[i];
        if (r.IsYours == yours && r.PageRank >= 0 && r.PageRank <= MaxRank) {
            byRank[size_t(r.PageRank)].push_back(i);
            ++count;
        }
    }
    std::vector<size_t> out;
    out.reserve(count);
    for (int p = MaxRank; p >= 0; --p)
        out.insert(out.end(), byRank[size_t(p)].begin(), byRank[size_t(p)].end());
    return out;
}

} // namespace RankGroups
