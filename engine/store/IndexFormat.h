// The on-disk layout shared by the index writer, LinkIndex and the check: table names, meta keys, varints,
// checksums, ranks.
//
// The index is a segment store (store/Segment.h), whose blocks carry checksums of their own tied to the index.
// Numbers as keys are big-endian u32, so that byte order is number order. Every value but the format record
// also carries a 32-bit checksum (XXH3, seeded with its table and key, so that a value found under the wrong key
// fails too), and every read verifies the part it uses:
//   meta       key → value bytes, then u32 checksum
//   names      u32 block → u32 checksum, u8 flags, varint count, then per name in ascending byte order: varint
//              bytes shared with the name before, varint length of the rest, the rest, varint node id, and with
//              kHostCounts a varint host count. kNamesPerBlock names a block, the first whole.
//   nameindex  the first name of a block → u32 checksum, u32 block (finds the block of a name)
//   positions  u32 id / kPositionsPerChunk → u32 checksum, then per node its u32 ordinal in name order
//   inlinks    u32 id → u32 checksum of the head, varint count, varint distance back to the id of the list
//              before (0 for the first; meta `lastlinked` names the last), (segments - 1) skip entries {u32 id before
//              the segment, u32 offset of the segment in the data, u32 checksum of entry and segment}, then the data:
//              per segment of kInlinkSegment sources, ascending, varint deltas from the id before it (0 at first).
//              The head's checksum covers the count and the first segment, so a page at any offset reads only
//              the head, one skip entry and the segments it covers. A list of more than kInlinkPartBytes is
//              stored in parts of that many bytes (the last shorter), so that it reads only the parts it needs.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <xxhash.h>

namespace IndexFormat {

inline constexpr const char *kFormatVersion = "3";
inline constexpr const char *kMetaDb = "meta";
inline constexpr const char *kNamesDb = "names";
inline constexpr const char *kNameIndexDb = "nameindex";
inline constexpr const char *kPositionsDb = "positions";
inline constexpr const char *kInlinksDb = "inlinks";
inline constexpr unsigned kMaxDbs = 8;
// The index's tables, by number in its store.
enum class Table : std::uint32_t
{
    Meta,
    Names,
    NameIndex,
    Positions,
    Inlinks
};
// Meta key: whether the release kept a leading "www." in host names, kWwwKept or kWwwDropped.
inline constexpr const char *kMetaWww = "www";
inline constexpr const char *kWwwKept = "kept";
inline constexpr const char *kWwwDropped = "dropped";
// The longest name the index holds.
inline constexpr std::size_t kMaxNameBytes = 511;

inline constexpr std::uint32_t kNamesPerBlock = 32;
inline constexpr std::uint32_t kPositionsPerChunk = 64;
inline constexpr std::uint32_t kInlinkSegment = 128;
// A stored in-link list longer than this is split into parts of this many bytes, part 0 under the id's key and
// part N under the id's key and N (big-endian u32): a page reads the parts it covers, each within one block.
inline constexpr std::size_t kInlinkPartBytes = 4000;
inline constexpr unsigned char kHostCounts = 1;

// Seeds of the checksums, one per database.
enum class Db : std::uint64_t
{
    Meta = 1,
    Names = 2,
    NameIndex = 3,
    Positions = 4,
    Inlinks = 5,
    Segment = 6
};

inline std::uint32_t checksum(Db db, std::uint64_t key, const void *data, std::size_t size)
{
    return std::uint32_t(XXH3_64bits_withSeed(data, size, std::uint64_t(db) << 56 ^ key));
}

inline std::uint64_t keyOf(std::string_view key)
{
    return XXH3_64bits(key.data(), key.size());
}

// The head of an in-link list: its count and distance back (as stored) and its first segment.
inline std::uint32_t inlinkHeadCheck(
    std::uint32_t id, const unsigned char *count, std::size_t countSize, const unsigned char *data, std::size_t size)
{
    return checksum(Db::Inlinks, XXH3_64bits_withSeed(count, countSize, id), data, size);
}

// Segment `segment` (from 1) of an in-link list: its skip entry's id and offset (8 bytes) and its data.
inline std::uint32_t inlinkSegmentCheck(
    std::uint32_t id, std::uint32_t segment, const unsigned char *entry, const unsigned char *data, std::size_t size)
{
    return checksum(Db::Segment, XXH3_64bits_withSeed(entry, 8, std::uint64_t(id) << 32 | segment), data, size);
}

// A number as a key of the store: big-endian, so that keys sort as numbers do.
inline std::string idKey(std::uint32_t value)
{
    const char bytes[4] = { char(value >> 24), char(value >> 16), char(value >> 8), char(value) };
    return std::string(bytes, 4);
}

// The key of part `part` (from 1) of the in-link list of `id`.
inline std::string partKey(std::uint32_t id, std::uint32_t part)
{
    return idKey(id) + idKey(part);
}

inline bool readIdKey(std::string_view key, std::uint32_t *value)
{
    if (key.size() != 4)
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(key.data());
    *value = std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    return true;
}

inline void appendU32(std::string &out, std::uint32_t value)
{
    char bytes[4];
    std::memcpy(bytes, &value, 4);
    out.append(bytes, 4);
}

inline std::uint32_t readU32(const unsigned char *p)
{
    std::uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

inline void putU32(char *p, std::uint32_t value)
{
    std::memcpy(p, &value, 4);
}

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

// Bytes with their length before them, as a varint; and back, false when they run past `end`.
inline void appendBytes(std::string &out, std::string_view bytes)
{
    appendVarint(out, bytes.size());
    out.append(bytes);
}

inline bool readBytes(const unsigned char **p, const unsigned char *end, std::string *out)
{
    std::uint64_t size = 0;
    if (!readVarint(p, end, &size) || size > std::uint64_t(end - *p))
        return false;
    out->assign(reinterpret_cast<const char *>(*p), std::size_t(size));
    *p += size;
    return true;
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
