// Writes the index into one folder as a segment store, each table in ascending key order (see IndexFormat.h).
//
// Memory: the writer holds one names block, one positions chunk and one in-link list at a time; nothing grows
// with the number of nodes. In return the caller gives it:
//   - the names in ascending byte order of the reversed name (the order of a release's vertex files); a name
//     out of order is an error, not sorted here;
//   - each node's position in that order (its ordinal), in ascending id order from 0 without gaps;
//   - the in-link lists in ascending target id.
// finish() refuses an index whose number of names and positions differ.
#pragma once

#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class SegmentStoreWriter;
class SegmentWriter;

class IndexWriter
{
public:
    IndexWriter();
    ~IndexWriter();
    IndexWriter(const IndexWriter &) = delete;
    IndexWriter &operator=(const IndexWriter &) = delete;

    bool create(const QString &folder, QString *error);
    // All calls of one writer between a begin and its commit must come from the thread that began.
    bool putMeta(std::string_view key, std::string_view value);
    bool beginNames();
    // `hosts` is the number of hosts of a domain-level node, 0 at the host level.
    bool putName(std::string_view name, std::uint32_t id, std::uint64_t hosts = 0);
    bool beginPositions();
    // The ordinal of node `id` among the names as given to putName (0 for the first).
    bool putPosition(std::uint32_t id, std::uint32_t ordinal);
    bool beginInlinks();
    // `value`: a count, then the ascending sources as varint deltas from the one before (the first from 0).
    bool putInlinks(std::uint32_t id, std::string_view value);
    // A list as stored (see IndexFormat.h), made by appendInlinks on any thread; `back` in it must be the
    // distance to the list put before (0 for the first).
    bool putStoredInlinks(std::uint32_t id, std::string_view stored);
    // Appends the stored value of the in-link list of `id`: `count` ascending sources without duplicates,
    // `back` the distance to the list before it (0: none). False when the list is longer than the format holds.
    static bool appendInlinks(
        std::uint32_t id, std::uint32_t back, const std::uint32_t *sources, std::size_t count, std::string *out);
    // What a writer may hold at once (a block and a write buffer per open segment): for the caller's memory
    // budget.
    static std::uint64_t memoryBound();
    // Ends the current table, so that another thread may begin the next.
    bool commit();
    // Ends what is open, writes the meta data and the table of contents; the index is whole only then.
    bool finish();
    void close();
    QString errorString() const { return m_error; }

private:
    enum class Phase
    {
        None,
        Names,
        Positions,
        Inlinks
    };
    bool begin(Phase phase);
    bool add(SegmentWriter *segment, std::string_view key, std::string_view value);
    bool flushBlock();
    bool flushChunk();
    // In the in-links phase and after the target before.
    bool inlinksMayFollow(std::uint32_t id);
    bool putStored(std::uint32_t id, std::string_view stored);
    bool fail(const QString &message);

    std::unique_ptr<SegmentStoreWriter> m_store;
    // The segments of the phase under way: names (with the name index) or positions or in-links.
    std::unique_ptr<SegmentWriter> m_segment;
    std::unique_ptr<SegmentWriter> m_indexSegment;
    Phase m_phase = Phase::None;
    // Meta keys come in any order and are written, sorted, at the end.
    std::map<std::string, std::string, std::less<>> m_meta;

    // The names block being filled.
    struct BlockName
    {
        std::uint32_t shared = 0;
        std::string rest;
        std::uint32_t id = 0;
        std::uint64_t hosts = 0;
    };
    std::vector<BlockName> m_block;
    std::string m_blockFirst;
    std::string m_previous;
    std::uint64_t m_names = 0;
    // The positions chunk being filled.
    std::string m_chunk;
    std::uint64_t m_positions = 0;
    // One in-link list: its sources, and its encoding.
    std::vector<std::uint32_t> m_sources;
    std::string m_value;
    std::uint64_t m_lastTarget = 0;
    bool m_anyTarget = false;
    bool m_finished = false;

    QString m_error;
};
