// The on-disk layout shared by the index writer and LinkIndex: database names, meta keys, varints, ranks.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace IndexFormat {

inline constexpr const char *kFormatVersion = "1";
inline constexpr const char *kMetaDb = "meta";
inline constexpr const char *kNamesDb = "names";
inline constexpr const char *kNodesDb = "nodes";
inline constexpr const char *kInlinksDb = "inlinks";
inline constexpr unsigned kMaxDbs = 8;
// Meta key: whether the release kept a leading "www." in host names, kWwwKept or kWwwDropped.
inline constexpr const char *kMetaWww = "www";
inline constexpr const char *kWwwKept = "kept";
inline constexpr const char *kWwwDropped = "dropped";
// LMDB's compiled-in key limit; a longer name cannot be a key of `names`.
inline constexpr std::size_t kMaxNameBytes = 511;

inline void appendVarint(std::string &out, std::uint64_t value)
{
    while (value >= 0x80) {
        out.push_back(char(value | 0x80));
        value >>= 7;
    }
    out.push_back(char(value));
}

// Reads one varint from [*p, end); false when it runs past the end or past 64 bits.
inline bool readVarint(const unsigned char **p, const unsigned char *end, std::uint64_t *value)
{
    std::uint64_t result = 0;
    for (int shift = 0; shift < 64 && *p < end; shift += 7) {
        const unsigned char byte = *(*p)++;
        result |= std::uint64_t(byte & 0x7f) << shift;
        if (!(byte & 0x80)) {
            *value = result;
            return true;
        }
    }
    return false;
}

// 0..10 on a logarithmic scale of the harmonic-centrality position: the most central node 10, the last 0.
inline int rankOf(std::uint64_t internalId, std::uint64_t nodeCount)
{
    if (nodeCount <= 1)
        return 10;
    const double r = 10.0 * (1.0 - std::log(double(internalId) + 1.0) / std::log(double(nodeCount)));
    const long rounded = std::lround(r);
    return rounded < 0 ? 0 : rounded > 10 ? 10 : int(rounded);
}

} // namespace IndexFormat
