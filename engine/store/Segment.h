// A write-once store of sorted tables: the engine's indexes are built once, in parallel, and then only read.
//
// A store is a folder. Each table is a sequence of segments in key order, each segment a file of its own that one
// thread writes; a table of contents (`store.toc`) names them and is written last, so a folder without it was
// never finished. Keys are byte strings, strictly ascending within a table (a segment covers a key range; the
// caller gives each its number, and numbers run in key order); values are byte strings of any length below 2 GiB.
//
//   segment file  header {magic, index id, table, segment, checksum}, then blocks, then the block index, then a
//                 footer {index offset and size, blocks, records, checksum of index and footer, magic}
//   block         records of about the table's block size, 4 KiB unless set (a record larger is a block of its own):
//   varint bytes shared with
//                 the key before, varint rest of the key, varint value size, the rest of the key, the value; every
//                 kRestartEvery records a whole key, their offsets (u32 each) and their count (u32) end the block.
//                 Stored as is or raw-deflated (per table), then its u64 checksum.
//   block index   per block: varint offset, varint stored size, varint raw size, the first key with its size
//   toc           magic, index id, the tables (name, flags, segments: number, file size, blocks, records, first
//                 and last key, the footer's checksum), its checksum
//
// Every checksum is seeded by the index's random id, the table, the segment and the block's number, so a block,
// a block index or a segment from another index or another place fails as damage and is never read as data.
// Reads use pread on descriptors opened once: a file replaced or truncated under a reader gives errors, never a
// signal. Every offset and size read from disk is checked against what holds it.
//
// Use:
//   SegmentStoreWriter w; w.create(folder, {{"names", false}, {"pages", true}}, &error);
//   auto s = w.segment(1, 0);           // any thread; each writer on one thread
//   s->add(key, value) ...; s->finish(); // keys ascending
//   w.finish(&error);                   // after every segment: checks the key order, writes the toc
//
//   SegmentStore store; store.open(folder, &error);
//   const int pages = store.table("pages");
//   StoreError e; std::string value; if (store.get(pages, key, &value, &e)) ...  (floor(): the last key <= one)
//   auto c = store.cursor(pages); for (c.seek(from, &e); c.valid(); c.next(&e)) use(c.key(), c.value());
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct StoreError
{
    std::string what;
    bool failed() const { return !what.empty(); }
    // The first fault is kept.
    bool set(std::string message)
    {
        if (what.empty())
            what = std::move(message);
        return false;
    }
};

namespace SegmentFormat {
inline constexpr std::size_t kBlockBytes = 4096;
inline constexpr std::uint32_t kRestartEvery = 16;
inline constexpr std::uint64_t kMaxValue = (std::uint64_t(1) << 31) - 1;
inline constexpr const char *kTocName = "store.toc";
inline constexpr unsigned char kCompressed = 1;
// The file of segment `number` of table `table`.
std::string fileName(std::uint32_t table, std::uint32_t number);
} // namespace SegmentFormat

struct SegmentTable
{
    std::string name;
    bool compressed = false;
    // Records gather into blocks of about this many bytes; larger blocks deflate better and cost more to read one
    // record from.
    std::uint32_t blockBytes = SegmentFormat::kBlockBytes;
    // libdeflate's level, 1-12, for a compressed table.
    int level = 6;
};

class SegmentStoreWriter;

// One segment of one table: records in ascending key order, all from one thread.
class SegmentWriter
{
public:
    ~SegmentWriter();
    SegmentWriter(const SegmentWriter &) = delete;
    SegmentWriter &operator=(const SegmentWriter &) = delete;

    bool add(std::string_view key, std::string_view value);
    // Writes the last block, the block index and the footer; the store's finish() then names the segment.
    bool finish();
    QString errorString() const { return m_error; }

private:
    friend class SegmentStoreWriter;
    SegmentWriter(SegmentStoreWriter *store, std::uint32_t table, std::uint32_t number, const SegmentTable &spec);
    bool open(const std::string &path);
    bool flushBlock();
    bool write(const void *data, std::size_t size);
    bool drain(const char *from, std::size_t bytes);
    bool fail(const QString &message);

    SegmentStoreWriter *m_store;
    std::uint32_t m_table;
    std::uint32_t m_number;
    bool m_compressed;
    std::size_t m_blockBytes;
    int m_fd = -1;
    std::uint64_t m_offset = 0;
    std::string m_block;
    std::vector<std::uint32_t> m_restarts;
    std::uint32_t m_inBlock = 0;
    std::string m_blockFirst;
    std::string m_previous;
    std::string m_buffer;
    std::string m_index;
    std::uint64_t m_blocks = 0;
    std::uint64_t m_records = 0;
    std::string m_first;
    bool m_finished = false;
    struct Compressor;
    std::unique_ptr<Compressor> m_compressor;
    QString m_error;
};

class SegmentStoreWriter
{
public:
    SegmentStoreWriter();
    ~SegmentStoreWriter();
    SegmentStoreWriter(const SegmentStoreWriter &) = delete;
    SegmentStoreWriter &operator=(const SegmentStoreWriter &) = delete;

    // The folder is made if missing; a store already in it is replaced when finish() succeeds.
    bool create(const QString &folder, std::vector<SegmentTable> tables, QString *error);
    std::uint64_t indexId() const { return m_id; }
    // A writer for segment `number` of table `table`; numbers of a table run in key order, gaps allowed. Safe from
    // any thread. nullptr (and errorString()) when the file cannot be made or the number is taken.
    std::unique_ptr<SegmentWriter> segment(std::uint32_t table, std::uint32_t number);
    // Once every segment writer has finished: checks that each table's segments follow in key order, syncs the
    // segments and writes the table of contents.
    bool finish(QString *error);
    QString errorString() const;

private:
    friend class SegmentWriter;
    struct Done
    {
        std::uint32_t table = 0;
        std::uint32_t number = 0;
        std::uint64_t fileSize = 0;
        std::uint64_t blocks = 0;
        std::uint64_t records = 0;
        std::string first;
        std::string last;
        std::uint64_t footerCheck = 0;
    };
    void finished(Done done);
    bool fail(const QString &message);

    QString m_folder;
    std::uint64_t m_id = 0;
    std::vector<SegmentTable> m_tables;
    mutable std::mutex m_mutex;
    std::vector<Done> m_done;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_taken;
    QString m_error;
};

// A finished store, read from any number of threads.
class SegmentStore
{
public:
    SegmentStore();
    ~SegmentStore();
    SegmentStore(const SegmentStore &) = delete;
    SegmentStore &operator=(const SegmentStore &) = delete;

    // Fails on a missing or unfinished store, and on damage in its toc, a segment's header or block index.
    bool open(const QString &folder, QString *error);
    bool isOpen() const { return !m_segments.empty() || !m_tables.empty(); }
    void close();
    std::uint64_t indexId() const { return m_id; }
    // The table's number, -1 when the store has none of that name.
    int table(std::string_view name) const;
    std::uint64_t records(int table) const;

    // True with the value when the key is present; false when absent or on damage (then `error` says where).
    bool get(int table, std::string_view key, std::string *value, StoreError *error) const;
    // The last record whose key is not above `key` (the block of a name, say, keyed by its first name): true with
    // its key and value; false when every key is above it, or on damage.
    bool floor(int table, std::string_view key, std::string *foundKey, std::string *value, StoreError *error) const;

    // Forward iteration over one table. key() and value() stay valid until the cursor moves.
    class Cursor
    {
    public:
        // Places the cursor on the first key not below `key` ("" for the first of the table).
        bool seek(std::string_view key, StoreError *error);
        bool valid() const { return m_valid; }
        bool next(StoreError *error);
        std::string_view key() const { return m_key; }
        std::string_view value() const { return m_value; }

    private:
        friend class SegmentStore;
        Cursor(const SegmentStore *store, int table)
            : m_store(store)
            , m_table(table)
        { }
        bool load(std::size_t segment, std::size_t block, StoreError *error);
        bool decodeNext(StoreError *error);
        bool fail(StoreError *error, const std::string &what);

        const SegmentStore *m_store;
        int m_table;
        std::size_t m_segment = 0;
        std::size_t m_blockNo = 0;
        std::string m_raw;
        std::size_t m_at = 0;
        std::size_t m_end = 0;
        std::string m_key;
        std::string_view m_value;
        bool m_valid = false;
    };
    Cursor cursor(int table) const { return Cursor(this, table); }

    // Reads and verifies every block of every table, calling `damage` once per fault found (at most `limit` times,
    // the rest only counted). Returns the number found.
    std::uint64_t check(const std::function<void(const std::string &)> &damage, std::uint64_t limit = 100) const;

private:
    struct Block
    {
        std::uint64_t offset = 0;
        std::uint32_t stored = 0;
        std::uint32_t raw = 0;
        std::string first;
    };
    struct Segment
    {
        std::uint32_t table = 0;
        std::uint32_t number = 0;
        int fd = -1;
        std::string file;
        std::uint64_t records = 0;
        std::string first;
        std::string last;
        std::vector<Block> blocks;
    };
    struct Table
    {
        std::string name;
        bool compressed = false;
        std::uint64_t records = 0;
        // Indexes into m_segments, in key order, empty segments left out.
        std::vector<std::size_t> segments;
    };
    bool openSegment(Segment *segment, std::uint64_t fileSize, std::uint64_t footerCheck, QString *error);
    // Reads, verifies and inflates one block into `raw`.
    bool readBlock(const Segment &segment, std::size_t block, std::string *raw, StoreError *error) const;
    std::string where(const Segment &segment, std::size_t block) const;

    QString m_folder;
    std::uint64_t m_id = 0;
    std::vector<Table> m_tables;
    std::vector<Segment> m_segments;
};
