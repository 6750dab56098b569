#pragma once
// The order in which one group of records is listed and reported: rank 10 down to 0, records of one
// rank in list order. Ranks outside 0 to 10 (only a report file can hold them) are left out.
#include "core/LinkRecord.h"

#include <cstddef>
#include <vector>

namespace RankGroups {

inline constexpr int MaxRank = 10;

// Indexes into list of the records of the group (IsYours == yours), from index first on.
std::vector<size_t> ordered(const LinkRecordList &list, bool yours, size_t first = 0);

} // namespace RankGroups
