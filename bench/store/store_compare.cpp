// The records of a built link index written again by each candidate store, side by side: RocksDB's bulk load
// (one SstFileWriter a thread over key ranges, then one IngestExternalFile), once per compression it was built
// with and once without, beside LMDB written the way the index is written today (one writer, appending), and
// the engine's own segment store (one thread a key range, a segment a table it touches) where it is built.
// Per store: build time on many threads and on one, bytes, point gets of in-link heads and name blocks
// (p50/p99), the longest in-link list sought and decoded, open time, and what damaged copies do.
//
//   store_compare INDEX WORK [--threads N] [--rounds R] [--gets G] [--damage INDEX N] [--rows]
//   store_compare --verify STORE DIR INDEX        (one damaged copy, in a process of its own)
//
// WORK is emptied and filled with the stores. --damage: N damaged copies a store of the (small) index INDEX,
// each read back in a child process whose end tells what the damage did. --rows: bench/run's ROW lines on
// stdout, the table on stderr.
#include <rocksdb/cache.h>
#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>

#include <lmdb.h>
#if QUORVANE_HAS_SEGMENT_STORE
#include "store/Segment.h"
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// The index's tables in key order; integerKeys: keyed by a number (big endian in the store).
struct DbSpec
{
    const char *name;
    bool integerKeys;
};
constexpr std::array<DbSpec, 5> kDbs { { { "meta", false }, { "names", true }, { "nameindex", false },
    { "positions", true }, { "inlinks", true } } };
constexpr unsigned char kNamesPrefix = 1;
constexpr unsigned char kInlinksPrefix = 4;

// Every record of an index, under one ordered key space: a byte for its database, then its key, integers big
// endian so that byte order is numeric order (RocksDB's default comparator).
struct Records
{
    std::string keys;
    std::string values;
    struct Entry
    {
        std::size_t key, keySize, value, valueSize;
    };
    std::vector<Entry> entries;
    std::uint64_t edges = 0;
    std::size_t longest = 0; // the entry of the longest in-link list

    std::string_view key(std::size_t i) const { return { keys.data() + entries[i].key, entries[i].keySize }; }
    std::string_view value(std::size_t i) const { return { values.data() + entries[i].value, entries[i].valueSize }; }
    std::size_t bytes() const { return keys.size() + values.size(); }
};

std::uint64_t fromBigEndian(std::string_view bytes)
{
    std::uint64_t value = 0;
    for (const char c : bytes)
        value = value << 8 | static_cast<unsigned char>(c);
    return value;
}

bool readIndex(const std::string &folder, Records *out, std::string *error)
{
    SegmentStore store;
    QString why;
    if (!store.open(QString::fromStdString(folder), &why)) {
        *error = why.toStdString();
        return false;
    }
    for (std::size_t d = 0; d < kDbs.size(); ++d) {
        const int table = store.table(kDbs[d].name);
        if (table < 0) {
            *error = std::string("no table ") + kDbs[d].name;
            return false;
        }
        StoreError fault;
        auto cursor = store.cursor(table);
        for (cursor.seek({}, &fault); cursor.valid(); cursor.next(&fault)) {
            // The store's integer keys are big endian already, so its byte order is the records' order here too.
            const std::string_view k = cursor.key(), v = cursor.value();
            const std::size_t keyAt = out->keys.size();
            out->keys.push_back(char(d));
            out->keys.append(k);
            const std::size_t valueAt = out->values.size();
            out->values.append(v);
            out->entries.push_back({ keyAt, out->keys.size() - keyAt, valueAt, v.size() });
            if (d == 0 && k == "edges")
                out->edges = std::strtoull(std::string(v).c_str(), nullptr, 10);
            if (d == kInlinksPrefix && v.size() > out->entries[out->longest].valueSize)
                out->longest = out->entries.size() - 1;
        }
        if (fault.failed()) {
            *error = fault.what;
            return false;
        }
    }
    if (out->entries.empty()) {
        *error = "no records";
        return false;
    }
    return true;
}

// The same records, every value's bytes changed but not its length: an index of the same shape whose blocks
// and pages sit at the same offsets, for the damage that copies one from another store.
Records foreignOf(const Records &records)
{
    Records other = records;
    for (char &c : other.values)
        c = char(c ^ 0x5a);
    return other;
}

std::uint64_t folderBytes(const std::string &folder)
{
    std::uint64_t bytes = 0;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            bytes += entry.file_size();
    return bytes;
}

// The sum of an in-link list's sources as stored: what a reader decodes to page through it all.
std::uint64_t decodeInlinks(std::string_view value)
{
    const auto *p = reinterpret_cast<const unsigned char *>(value.data());
    const auto *end = p + value.size();
    auto varint = [&](std::uint64_t *out) {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64 && p < end; shift += 7) {
            const unsigned char b = *p++;
            v |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) {
                *out = v;
                return true;
            }
        }
        return false;
    };
    std::uint64_t count = 0, back = 0, sum = 0;
    if (value.size() < 4)
        return 0;
    p += 4;
    if (!varint(&count) || !varint(&back))
        return 0;
    const std::uint64_t segments = (count + 127) / 128;
    if (segments > 1)
        p += std::min<std::uint64_t>(std::uint64_t(end - p), 12 * (segments - 1));
    for (std::uint64_t i = 0, delta = 0; i < count && varint(&delta); ++i)
        sum += delta;
    return sum;
}

// ---- the stores -----------------------------------------------------------------------------------------

// Reads one store: opened, point gets, a seek to a key. Errors are statuses, kept as text.
// The database a key of the ordered key space belongs to.
std::size_t dbOf(std::string_view key)
{
    return static_cast<unsigned char>(key[0]);
}

class Reader
{
public:
    virtual ~Reader() = default;
    virtual bool open(const std::string &folder, std::string *error) = 0;
    // false with `error` set on a failure the store reported; found false when the key is absent.
    virtual bool get(std::string_view key, std::string *value, bool *found, std::string *error) = 0;
    virtual bool seek(std::string_view key, std::string *value, std::string *error) = 0;
};

struct Store
{
    std::string name;
    bool rocks = false;
    rocksdb::CompressionType compression = rocksdb::kNoCompression;
    // The engine's own write-once segment store, its blocks deflated or not.
    bool segment = false;
    bool deflated = false;
};

rocksdb::Options rocksOptions(const Store &store, const std::shared_ptr<rocksdb::Cache> &cache)
{
    rocksdb::Options options;
    options.compression = store.compression;
    options.bottommost_compression = store.compression;
    options.paranoid_checks = true;
    rocksdb::BlockBasedTableOptions table;
    table.checksum = rocksdb::kXXH3;
    if (cache)
        table.block_cache = cache;
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    return options;
}

class RocksReader : public Reader
{
public:
    explicit RocksReader(const Store &store)
        : m_store(store)
    { }
    bool open(const std::string &folder, std::string *error) override
    {
        // A block cache as large as a served index would be given: reads are measured warm, as LMDB's are.
        rocksdb::Options options = rocksOptions(m_store, rocksdb::NewLRUCache(512 << 20));
        rocksdb::DB *db = nullptr;
        const rocksdb::Status status = rocksdb::DB::OpenForReadOnly(options, folder, &db);
        m_db.reset(db);
        if (!status.ok())
            *error = status.ToString();
        return status.ok();
    }
    bool get(std::string_view key, std::string *value, bool *found, std::string *error) override
    {
        rocksdb::PinnableSlice slice;
        const rocksdb::Status status = m_db->Get(
            rocksdb::ReadOptions(), m_db->DefaultColumnFamily(), rocksdb::Slice(key.data(), key.size()), &slice);
        *found = status.ok();
        if (status.ok())
            value->assign(slice.data(), slice.size());
        if (status.ok() || status.IsNotFound())
            return true;
        *error = status.ToString();
        return false;
    }
    bool seek(std::string_view key, std::string *value, std::string *error) override
    {
        std::unique_ptr<rocksdb::Iterator> it(m_db->NewIterator(rocksdb::ReadOptions()));
        it->Seek(rocksdb::Slice(key.data(), key.size()));
        if (!it->Valid()) {
            *error = it->status().ToString();
            return false;
        }
        value->assign(it->value().data(), it->value().size());
        return true;
    }

private:
    Store m_store;
    std::unique_ptr<rocksdb::DB> m_db;
};

class LmdbReader : public Reader
{
public:
    ~LmdbReader() override
    {
        if (m_txn)
            mdb_txn_abort(m_txn);
        if (m_env)
            mdb_env_close(m_env);
    }
    bool open(const std::string &folder, std::string *error) override
    {
        int rc = mdb_env_create(&m_env);
        if (rc == 0) {
            mdb_env_set_maxdbs(m_env, 8);
            rc = mdb_env_open(m_env, folder.c_str(), MDB_RDONLY | MDB_NOTLS, 0644);
        }
        if (rc == 0)
            rc = mdb_txn_begin(m_env, nullptr, MDB_RDONLY, &m_txn);
        for (std::size_t d = 0; rc == 0 && d < kDbs.size(); ++d)
            rc = mdb_dbi_open(m_txn, kDbs[d].name, 0, &m_dbi[d]);
        if (rc != 0)
            *error = mdb_strerror(rc);
        return rc == 0;
    }
    bool get(std::string_view key, std::string *value, bool *found, std::string *error) override
    {
        std::string native;
        MDB_val k = lmdbKey(key, &native);
        MDB_val v;
        const int rc = mdb_get(m_txn, m_dbi[dbOf(key)], &k, &v);
        *found = rc == 0;
        if (rc == 0)
            value->assign(static_cast<const char *>(v.mv_data), v.mv_size);
        if (rc == 0 || rc == MDB_NOTFOUND)
            return true;
        *error = mdb_strerror(rc);
        return false;
    }
    bool seek(std::string_view key, std::string *value, std::string *error) override
    {
        MDB_cursor *cursor = nullptr;
        int rc = mdb_cursor_open(m_txn, m_dbi[dbOf(key)], &cursor);
        std::string native;
        MDB_val k = lmdbKey(key, &native);
        MDB_val v;
        if (rc == 0)
            rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
        if (rc == 0)
            value->assign(static_cast<const char *>(v.mv_data), v.mv_size);
        else
            *error = mdb_strerror(rc);
        if (cursor)
            mdb_cursor_close(cursor);
        return rc == 0;
    }
    // A key of the ordered key space as LMDB holds it.
    static MDB_val lmdbKey(std::string_view key, std::string *native)
    {
        const std::string_view rest = key.substr(1);
        if (!kDbs[dbOf(key)].integerKeys)
            return { rest.size(), const_cast<char *>(rest.data()) };
        std::uint64_t id = fromBigEndian(rest);
        // In-links are keyed by an id or by an id and a part: one 8-byte integer (id, part) for both, as
        // LMDB's integer keys are of one size a database.
        if (dbOf(key) == kInlinksPrefix) {
            if (rest.size() == 4)
                id <<= 32;
            native->resize(8);
            std::memcpy(native->data(), &id, 8);
            return { native->size(), native->data() };
        }
        native->resize(rest.size());
        if (rest.size() == 4) {
            const auto v = std::uint32_t(id);
            std::memcpy(native->data(), &v, 4);
        } else {
            std::memcpy(native->data(), &id, std::min<std::size_t>(8, rest.size()));
        }
        return { native->size(), native->data() };
    }

private:
    MDB_env *m_env = nullptr;
    MDB_txn *m_txn = nullptr;
    std::array<MDB_dbi, kDbs.size()> m_dbi {};
};

#if QUORVANE_HAS_SEGMENT_STORE
// The engine's segment store: one table a database, keys without the database's byte.
class SegmentReader : public Reader
{
public:
    bool open(const std::string &folder, std::string *error) override
    {
        QString why;
        if (!m_store.open(QString::fromStdString(folder), &why)) {
            *error = why.toStdString();
            return false;
        }
        for (std::size_t d = 0; d < kDbs.size(); ++d) {
            m_tables[d] = m_store.table(kDbs[d].name);
            if (m_tables[d] < 0) {
                *error = std::string("no table ") + kDbs[d].name;
                return false;
            }
        }
        return true;
    }
    bool get(std::string_view key, std::string *value, bool *found, std::string *error) override
    {
        StoreError e;
        *found = m_store.get(m_tables[dbOf(key)], key.substr(1), value, &e);
        if (e.failed()) {
            *error = e.what;
            return false;
        }
        return true;
    }
    bool seek(std::string_view key, std::string *value, std::string *error) override
    {
        StoreError e;
        SegmentStore::Cursor cursor = m_store.cursor(m_tables[dbOf(key)]);
        if (!cursor.seek(key.substr(1), &e) || !cursor.valid()) {
            *error = e.failed() ? e.what : "not found";
            return false;
        }
        value->assign(cursor.value());
        return true;
    }

private:
    SegmentStore m_store;
    std::array<int, kDbs.size()> m_tables {};
};
#endif

std::unique_ptr<Reader> readerFor(const Store &store)
{
#if QUORVANE_HAS_SEGMENT_STORE
    if (store.segment)
        return std::make_unique<SegmentReader>();
#endif
    if (store.rocks)
        return std::make_unique<RocksReader>(store);
    return std::make_unique<LmdbReader>();
}

// LMDB as the index writes it today: one writer appending in key order, a commit every 64 MB, synced at the end.
bool writeLmdb(const Records &records, const std::string &folder, std::string *error)
{
    fs::create_directories(folder);
    MDB_env *env = nullptr;
    MDB_txn *txn = nullptr;
    int rc = mdb_env_create(&env);
    if (rc == 0) {
        mdb_env_set_maxdbs(env, 8);
        mdb_env_set_mapsize(env, 2 * records.bytes() + (std::size_t(256) << 20));
        rc = mdb_env_open(env, folder.c_str(), MDB_NOSYNC | MDB_NOMETASYNC, 0644);
    }
    std::array<MDB_dbi, kDbs.size()> dbis {};
    std::size_t pending = 0;
    if (rc == 0)
        rc = mdb_txn_begin(env, nullptr, 0, &txn);
    for (std::size_t d = 0; rc == 0 && d < kDbs.size(); ++d)
        rc = mdb_dbi_open(txn, kDbs[d].name, MDB_CREATE | (kDbs[d].integerKeys ? MDB_INTEGERKEY : 0), &dbis[d]);
    for (std::size_t i = 0; rc == 0 && i < records.entries.size(); ++i) {
        const std::string_view key = records.key(i);
        const std::string_view value = records.value(i);
        std::string native;
        MDB_val k = LmdbReader::lmdbKey(key, &native);
        MDB_val v { value.size(), const_cast<char *>(value.data()) };
        rc = mdb_put(txn, dbis[dbOf(key)], &k, &v, MDB_APPEND);
        pending += key.size() + value.size() + 16;
        if (rc == 0 && pending > (std::size_t(64) << 20)) {
            rc = mdb_txn_commit(txn);
            txn = nullptr;
            pending = 0;
            if (rc == 0)
                rc = mdb_txn_begin(env, nullptr, 0, &txn);
        }
    }
    if (txn) {
        if (rc == 0)
            rc = mdb_txn_commit(txn);
        else
            mdb_txn_abort(txn);
    }
    if (rc == 0)
        rc = mdb_env_sync(env, 1);
    if (rc != 0)
        *error = mdb_strerror(rc);
    if (env)
        mdb_env_close(env);
    return rc == 0;
}

std::vector<std::size_t> byteRanges(const Records &records, unsigned threads);

// RocksDB's bulk load: the key space cut into one range a thread by bytes, each range one SST file, all of
// them ingested (moved) into a database opened for bulk load at once.
bool writeRocks(
    const Store &store, const Records &records, const std::string &folder, unsigned threads, std::string *error)
{
    fs::create_directories(folder);
    const std::string staging = folder + ".sst";
    fs::create_directories(staging);
    const rocksdb::Options options = rocksOptions(store, nullptr);
    const std::vector<std::size_t> cuts = byteRanges(records, threads);
    std::vector<std::string> files(cuts.size() - 1);
    std::vector<std::string> failures(files.size());
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t + 1 < cuts.size(); ++t) {
        files[t] = staging + "/" + std::to_string(t) + ".sst";
        workers.emplace_back([&, t] {
            rocksdb::SstFileWriter writer(rocksdb::EnvOptions(), options);
            rocksdb::Status status = writer.Open(files[t]);
            for (std::size_t i = cuts[t]; status.ok() && i < cuts[t + 1]; ++i) {
                const std::string_view k = records.key(i);
                const std::string_view v = records.value(i);
                status = writer.Put(rocksdb::Slice(k.data(), k.size()), rocksdb::Slice(v.data(), v.size()));
            }
            if (status.ok())
                status = writer.Finish();
            if (!status.ok())
                failures[t] = status.ToString();
        });
    }
    for (auto &worker : workers)
        worker.join();
    for (const auto &failure : failures)
        if (!failure.empty()) {
            *error = failure;
            return false;
        }
    rocksdb::Options bulk = options;
    bulk.PrepareForBulkLoad();
    bulk.create_if_missing = true;
    bulk.error_if_exists = true;
    rocksdb::DB *db = nullptr;
    rocksdb::Status status = rocksdb::DB::Open(bulk, folder, &db);
    if (status.ok()) {
        rocksdb::IngestExternalFileOptions ingest;
        ingest.move_files = true;
        status = db->IngestExternalFile(files, ingest);
        if (status.ok())
            status = db->Close();
        delete db;
    }
    fs::remove_all(staging);
    if (!status.ok())
        *error = status.ToString();
    return status.ok();
}

// The key space cut into `threads` ranges of about equal bytes: [cuts[i], cuts[i + 1]).
std::vector<std::size_t> byteRanges(const Records &records, unsigned threads)
{
    std::vector<std::size_t> cuts { 0 };
    const std::uint64_t share = records.bytes() / threads + 1;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < records.entries.size(); ++i) {
        sum += records.entries[i].keySize + records.entries[i].valueSize;
        if (sum >= share * cuts.size() && cuts.size() < threads)
            cuts.push_back(i + 1);
    }
    cuts.push_back(records.entries.size());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

#if QUORVANE_HAS_SEGMENT_STORE
// The segment store as the merging threads would write it: one range of keys a thread, a segment for each
// table the range touches, the table of contents last.
bool writeSegments(
    const Store &store, const Records &records, const std::string &folder, unsigned threads, std::string *error)
{
    std::vector<SegmentTable> tables;
    for (const DbSpec &db : kDbs)
        tables.push_back({ db.name, store.deflated });
    SegmentStoreWriter writer;
    QString why;
    if (!writer.create(QString::fromStdString(folder), tables, &why)) {
        *error = why.toStdString();
        return false;
    }
    const std::vector<std::size_t> cuts = byteRanges(records, threads);
    // A range's pieces, one a table, numbered in key order across the ranges.
    struct Piece
    {
        std::size_t from, to;
        std::uint32_t table, number;
    };
    std::vector<std::vector<Piece>> work(cuts.size() - 1);
    std::array<std::uint32_t, kDbs.size()> numbers {};
    for (std::size_t t = 0; t + 1 < cuts.size(); ++t) {
        for (std::size_t i = cuts[t]; i < cuts[t + 1];) {
            const std::size_t db = dbOf(records.key(i));
            std::size_t j = i;
            while (j < cuts[t + 1] && dbOf(records.key(j)) == db)
                ++j;
            work[t].push_back({ i, j, std::uint32_t(db), numbers[db]++ });
            i = j;
        }
    }
    std::vector<std::string> failures(work.size());
    std::vector<std::thread> workers;
    workers.reserve(work.size());
    for (std::size_t t = 0; t < work.size(); ++t) {
        workers.emplace_back([&, t] {
            for (const Piece &piece : work[t]) {
                std::unique_ptr<SegmentWriter> segment = writer.segment(piece.table, piece.number);
                if (!segment) {
                    failures[t] = writer.errorString().toStdString();
                    return;
                }
                for (std::size_t i = piece.from; i < piece.to; ++i) {
                    if (!segment->add(records.key(i).substr(1), records.value(i))) {
                        failures[t] = segment->errorString().toStdString();
                        return;
                    }
                }
                if (!segment->finish()) {
                    failures[t] = segment->errorString().toStdString();
                    return;
                }
            }
        });
    }
    for (auto &worker : workers)
        worker.join();
    for (const auto &failure : failures)
        if (!failure.empty()) {
            *error = failure;
            return false;
        }
    if (!writer.finish(&why)) {
        *error = why.toStdString();
        return false;
    }
    return true;
}
#endif

bool writeStore(
    const Store &store, const Records &records, const std::string &folder, unsigned threads, std::string *error)
{
    fs::remove_all(folder);
    fs::remove_all(folder + ".sst");
#if QUORVANE_HAS_SEGMENT_STORE
    if (store.segment)
        return writeSegments(store, records, folder, threads, error);
#endif
    return store.rocks ? writeRocks(store, records, folder, threads, error) : writeLmdb(records, folder, error);
}

// ---- damage ---------------------------------------------------------------------------------------------

// What reading a whole damaged copy back ended in, as its process's exit status.
enum Outcome : int
{
    Intact = 0, // every answer right: the damage fell where nothing reads, or was harmless
    Refused = 10, // an error status at open or at a read, no wrong answer before it
    Wrong = 11, // an answer that differs from the intact store's, with no error
};

// Reads every record of the damaged copy DIR and compares it with INDEX's.
int verifyCopy(const Store &store, const std::string &folder, const std::string &index)
{
    Records records;
    std::string error;
    if (!readIndex(index, &records, &error)) {
        std::fprintf(stderr, "store_compare: %s: %s\n", index.c_str(), error.c_str());
        return 2;
    }
    std::unique_ptr<Reader> reader = readerFor(store);
    if (!reader->open(folder, &error))
        return Refused;
    std::string value;
    bool found = false;
    for (std::size_t i = 0; i < records.entries.size(); ++i) {
        if (!reader->get(records.key(i), &value, &found, &error))
            return Refused;
        if (!found || value != records.value(i))
            return Wrong;
    }
    return Intact;
}

enum class Damage
{
    BitFlips,
    ByteRun,
    ZeroedPage,
    Truncated,
    ForeignBlock,
    ForeignFile,
};
constexpr std::array<const char *, 6> kDamageNames { "bit flips", "byte run", "zeroed 4 KB", "truncated",
    "foreign block", "foreign file" };

struct Tally
{
    std::array<std::array<int, 4>, kDamageNames.size()> counts {}; // intact, refused, wrong, crashed
    bool failed = false;
    int total(std::size_t column) const
    {
        int n = 0;
        for (const auto &row : counts)
            n += row[column];
        return n;
    }
};

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// The files a store keeps its records in: data.mdb, the SST files, or the segments and their table of contents.
std::vector<std::string> dataFiles(const Store &store, const std::string &folder)
{
    std::vector<std::string> files;
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        const bool data = store.segment ? entry.is_regular_file()
            : store.rocks               ? entry.path().extension() == ".sst"
                                        : name == "data.mdb";
        if (data)
            files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool readVarint64(const std::string &bytes, std::size_t *at, std::size_t end, std::uint64_t *out)
{
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64 && *at < end; shift += 7) {
        const auto b = static_cast<unsigned char>(bytes[(*at)++]);
        v |= std::uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) {
            *out = v;
            return true;
        }
    }
    return false;
}

// The data blocks of an uncompressed SST file, {offset, size with its 5-byte trailer}, read from its footer
// and index block as the block-based table lays them out; empty when the file is not laid out so (the index
// is then not a plain one-level index).
std::vector<std::pair<std::size_t, std::size_t>> sstBlocks(const std::string &file)
{
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    constexpr std::size_t kFooter = 53;
    if (file.size() < kFooter)
        return blocks;
    std::size_t at = file.size() - kFooter + 1;
    std::uint64_t metaOffset = 0, metaSize = 0, indexOffset = 0, indexSize = 0;
    if (!readVarint64(file, &at, file.size(), &metaOffset) || !readVarint64(file, &at, file.size(), &metaSize)
        || !readVarint64(file, &at, file.size(), &indexOffset) || !readVarint64(file, &at, file.size(), &indexSize)
        || indexOffset + indexSize + 5 > file.size() || indexSize < 4 || file[indexOffset + indexSize] != 0)
        return blocks;
    std::uint32_t restarts = 0;
    std::memcpy(&restarts, file.data() + indexOffset + indexSize - 4, 4);
    restarts &= 0x7fffffff;
    if (4 * (std::uint64_t(restarts) + 1) > indexSize)
        return blocks;
    const std::size_t entriesEnd = indexOffset + indexSize - 4 * (std::size_t(restarts) + 1);
    at = indexOffset;
    std::size_t nextOffset = 0;
    while (at < entriesEnd) {
        std::uint64_t shared = 0, unshared = 0, offset = 0, size = 0;
        if (!readVarint64(file, &at, entriesEnd, &shared) || !readVarint64(file, &at, entriesEnd, &unshared))
            return {};
        at += unshared;
        if (shared == 0) {
            if (!readVarint64(file, &at, entriesEnd, &offset) || !readVarint64(file, &at, entriesEnd, &size))
                return {};
        } else {
            // A size delta, zigzag encoded; the offset follows the block before.
            std::uint64_t zigzag = 0;
            if (!readVarint64(file, &at, entriesEnd, &zigzag) || blocks.empty())
                return {};
            const auto delta = std::int64_t(zigzag >> 1) ^ -std::int64_t(zigzag & 1);
            offset = nextOffset;
            size = std::uint64_t(std::int64_t(blocks.back().second - 5) + delta);
        }
        if (offset != nextOffset || offset + size + 5 > indexOffset)
            return {};
        blocks.emplace_back(offset, size + 5);
        nextOffset = offset + size + 5;
    }
    return blocks;
}

// The blocks of a segment file, {offset, size with its 8-byte checksum}, from its footer and block index; empty
// for a file that is not laid out so (the table of contents, or a segment of no block).
std::vector<std::pair<std::size_t, std::size_t>> segmentBlocks(const std::string &file)
{
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    constexpr std::size_t kFooter = 48;
    if (file.size() < kFooter || file.compare(file.size() - 8, 8, "QVSEND1\n") != 0)
        return blocks;
    std::uint64_t indexOffset = 0, indexSize = 0;
    std::memcpy(&indexOffset, file.data() + file.size() - kFooter, 8);
    std::memcpy(&indexSize, file.data() + file.size() - kFooter + 8, 8);
    if (indexOffset > file.size() || indexSize > file.size() - indexOffset)
        return blocks;
    std::size_t at = indexOffset;
    const std::size_t end = indexOffset + indexSize;
    while (at < end) {
        std::uint64_t offset = 0, stored = 0, raw = 0, keySize = 0;
        if (!readVarint64(file, &at, end, &offset) || !readVarint64(file, &at, end, &stored)
            || !readVarint64(file, &at, end, &raw) || !readVarint64(file, &at, end, &keySize) || keySize > end - at
            || offset + stored + 8 > indexOffset)
            return {};
        at += keySize;
        blocks.emplace_back(offset, stored + 8);
    }
    return blocks;
}

// Damages one copy of `intact` (a copy of `foreign` beside it, same shape, for the foreign kinds) in place.
// False when this store offers no such damage (a compressed SST has no blocks at the other's offsets).
bool damage(const Store &store, Damage kind, const std::string &copy, const std::string &foreign, std::mt19937_64 &rng)
{
    const std::vector<std::string> files = dataFiles(store, copy);
    if (files.empty())
        return false;
    const std::string &path = files[rng() % files.size()];
    std::string bytes = readFile(path);
    if (bytes.empty())
        return false;
    const std::string other = foreign + "/" + fs::path(path).filename().string();
    switch (kind) {
    case Damage::BitFlips:
        for (std::uint64_t n = 1 + rng() % 8; n > 0; --n)
            bytes[rng() % bytes.size()] ^= char(1 << (rng() % 8));
        break;
    case Damage::ByteRun: {
        const std::size_t at = rng() % bytes.size();
        const std::size_t size = std::min<std::size_t>(bytes.size() - at, 1 + rng() % 512);
        for (std::size_t i = 0; i < size; ++i)
            bytes[at + i] = char(rng());
        break;
    }
    case Damage::ZeroedPage: {
        const std::size_t at = (rng() % bytes.size()) & ~std::size_t(4095);
        std::fill(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), at + 4096)),
            '\0');
        break;
    }
    case Damage::Truncated:
        bytes.resize(rng() % bytes.size());
        break;
    case Damage::ForeignBlock: {
        const std::string donor = readFile(other);
        if (donor.size() != bytes.size())
            return false;
        std::size_t at = 0, size = 0;
        if (store.segment) {
            if (store.deflated)
                return false;
            const auto blocks = segmentBlocks(bytes);
            if (blocks.empty())
                return false;
            std::tie(at, size) = blocks[rng() % blocks.size()];
        } else if (store.rocks) {
            if (store.compression != rocksdb::kNoCompression)
                return false;
            const auto blocks = sstBlocks(bytes);
            if (blocks.empty())
                return false;
            std::tie(at, size) = blocks[rng() % blocks.size()];
        } else {
            // An LMDB page past the two meta pages.
            const std::size_t pages = bytes.size() / 4096;
            if (pages < 3)
                return false;
            at = 4096 * (2 + rng() % (pages - 2));
            size = 4096;
        }
        std::copy_n(donor.begin() + std::ptrdiff_t(at), size, bytes.begin() + std::ptrdiff_t(at));
        break;
    }
    case Damage::ForeignFile:
        bytes = readFile(other);
        if (bytes.empty())
            return false;
        break;
    }
    writeFile(path, bytes);
    return true;
}

Tally damageRuns(const Store &store, const std::string &self, const std::string &index, const Records &records,
    const std::string &work, int copies)
{
    Tally tally;
    const std::string intact = work + "/intact";
    const std::string foreign = work + "/foreign";
    const std::string copy = work + "/copy";
    std::string error;
    // Built on four threads, so that the damage falls in one of several files.
    if (!writeStore(store, records, intact, 4, &error) || !writeStore(store, foreignOf(records), foreign, 4, &error)) {
        std::fprintf(stderr, "store_compare: %s: %s\n", store.name.c_str(), error.c_str());
        tally.failed = true;
        return tally;
    }
    std::mt19937_64 rng(0x5eed);
    for (int n = 0; n < copies; ++n) {
        const auto kind = Damage(std::size_t(n) % kDamageNames.size());
        fs::remove_all(copy);
        fs::copy(intact, copy, fs::copy_options::recursive);
        if (!damage(store, kind, copy, foreign, rng))
            continue;
        const std::string log = work + "/verify.log";
        const pid_t child = fork();
        if (child == 0) {
            // The copy's own messages (a sanitizer's report) go to a log, shown below for a crash.
            std::FILE *out = std::freopen(log.c_str(), "w", stderr);
            (void)out;
            const std::string kindArg = store.name;
            execl(self.c_str(), self.c_str(), "--verify", kindArg.c_str(), copy.c_str(), index.c_str(), nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
            std::fprintf(stderr, "store_compare: cannot run %s for a damaged copy\n", self.c_str());
            tally.failed = true;
            return tally;
        }
        int column = 3;
        if (WIFEXITED(status) && WEXITSTATUS(status) == Intact)
            column = 0;
        else if (WIFEXITED(status) && WEXITSTATUS(status) == Refused)
            column = 1;
        else if (WIFEXITED(status) && WEXITSTATUS(status) == Wrong)
            column = 2;
        ++tally.counts[std::size_t(kind)][std::size_t(column)];
        if (column == 3) {
            std::string first = readFile(log);
            const std::size_t summary = first.find("SUMMARY:");
            first = summary == std::string::npos ? first.substr(0, first.find('\n'))
                                                 : first.substr(summary, first.find('\n', summary) - summary);
            const std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                        : "exit status " + std::to_string(WEXITSTATUS(status));
            std::fprintf(stderr, "store_compare: %s, %s: the reader ended by %s%s\n", store.name.c_str(),
                kDamageNames[std::size_t(kind)], how.c_str(), first.empty() ? "" : (": " + first).c_str());
        }
    }
    fs::remove_all(copy);
    return tally;
}

// ---- timing ---------------------------------------------------------------------------------------------

struct Figures
{
    double build = 0, buildOne = 0, open = 0, scan = 0;
    double headP50 = 0, headP99 = 0, namesP50 = 0, namesP99 = 0;
    std::uint64_t bytes = 0;
    bool hasDamage = false;
    Tally damage;
};

std::vector<std::size_t> sampleOf(const Records &records, unsigned char prefix, std::size_t count, std::mt19937_64 &rng)
{
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < records.entries.size(); ++i)
        if (records.key(i)[0] == char(prefix))
            all.push_back(i);
    std::vector<std::size_t> sample;
    for (std::size_t n = 0; n < count && !all.empty(); ++n)
        sample.push_back(all[rng() % all.size()]);
    return sample;
}

// Point gets of the sampled keys, each timed, in microseconds; every answer is compared with the record.
bool timeGets(Reader &reader, const Records &records, const std::vector<std::size_t> &sample, double *p50, double *p99,
    std::string *error)
{
    std::vector<double> times;
    times.reserve(sample.size());
    std::string value;
    for (const std::size_t i : sample) {
        bool found = false;
        const auto start = Clock::now();
        const bool ok = reader.get(records.key(i), &value, &found, error);
        times.push_back(seconds(start) * 1e6);
        if (!ok)
            return false;
        if (!found || value != records.value(i)) {
            *error = "a get answered wrong";
            return false;
        }
    }
    *p50 = percentile(times, 0.50);
    *p99 = percentile(times, 0.99);
    return true;
}

std::string fixed(double v, int digits)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

std::string sizeText(double bytes)
{
    return bytes >= 1e9 ? fixed(bytes / 1e9, 2) + " GB"
        : bytes >= 1e6  ? fixed(bytes / 1e6, 1) + " MB"
                        : fixed(bytes / 1e3, 1) + " KB";
}

std::string timeText(double s)
{
    return s >= 1 ? fixed(s, 2) + " s" : s >= 1e-3 ? fixed(s * 1e3, 2) + " ms" : fixed(s * 1e6, 1) + " us";
}

void printDamage(std::FILE *out, const std::vector<Store> &stores, const std::vector<Figures> &figures);

void printTable(std::FILE *out, const std::vector<Store> &stores, const std::vector<Figures> &figures,
    const Records &records, unsigned threads, int damageCopies)
{
    const double links = double(std::max<std::uint64_t>(1, records.edges));
    std::vector<std::vector<std::string>> rows;
    rows.push_back({ "Store", "Build " + std::to_string(threads) + " thr", "Build 1 thr", "Bytes", "B/link",
        "Head get p50/p99", "Names get p50/p99", "Longest list", "Open", "Damaged copies: right/error/wrong/crash" });
    for (std::size_t s = 0; s < stores.size(); ++s) {
        const Figures &f = figures[s];
        std::string damageText = "-";
        if (f.hasDamage)
            damageText = std::to_string(f.damage.total(0)) + "/" + std::to_string(f.damage.total(1)) + "/"
                + std::to_string(f.damage.total(2)) + "/" + std::to_string(f.damage.total(3));
        rows.push_back({ stores[s].name, timeText(f.build), timeText(f.buildOne), sizeText(double(f.bytes)),
            fixed(double(f.bytes) / links, 2), fixed(f.headP50, 1) + "/" + fixed(f.headP99, 1) + " us",
            fixed(f.namesP50, 1) + "/" + fixed(f.namesP99, 1) + " us", timeText(f.scan), timeText(f.open),
            damageText });
    }
    std::vector<std::size_t> widths(rows[0].size());
    for (const auto &row : rows)
        for (std::size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    auto print = [&](const std::vector<std::string> &row) {
        for (std::size_t c = 0; c < row.size(); ++c)
            std::fprintf(out, "%-*s  ", int(widths[c]), row[c].c_str());
        std::fprintf(out, "\n");
    };
    print(rows[0]);
    std::vector<std::string> rule;
    rule.reserve(widths.size());
    for (const std::size_t w : widths)
        rule.emplace_back(w, '-');
    print(rule);
    for (std::size_t r = 1; r < rows.size(); ++r)
        print(rows[r]);
    if (damageCopies > 0)
        printDamage(out, stores, figures);
}

void printDamage(std::FILE *out, const std::vector<Store> &stores, const std::vector<Figures> &figures)
{
    std::fprintf(out, "\nDamaged copies by kind (right/error/wrong/crash):\n");
    std::fprintf(out, "%-22s", "Store");
    for (const char *name : kDamageNames)
        std::fprintf(out, "%-16s", name);
    std::fprintf(out, "\n");
    for (std::size_t s = 0; s < stores.size(); ++s) {
        if (!figures[s].hasDamage)
            continue;
        std::fprintf(out, "%-22s", stores[s].name.c_str());
        for (const auto &c : figures[s].damage.counts) {
            const std::string cell = c[0] + c[1] + c[2] + c[3] == 0 ? std::string("-")
                                                                    : std::to_string(c[0]) + "/" + std::to_string(c[1])
                    + "/" + std::to_string(c[2]) + "/" + std::to_string(c[3]);
            std::fprintf(out, "%-16s", cell.c_str());
        }
        std::fprintf(out, "\n");
    }
}

std::string compressionName(rocksdb::CompressionType type)
{
    switch (type) {
    case rocksdb::kNoCompression:
        return "none";
    case rocksdb::kSnappyCompression:
        return "snappy";
    case rocksdb::kLZ4Compression:
        return "lz4";
    case rocksdb::kZSTD:
        return "zstd";
    default:
        return "other";
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<Store> stores { { "LMDB (today)", false, rocksdb::kNoCompression } };
    for (const auto type : { rocksdb::kNoCompression, rocksdb::kLZ4Compression, rocksdb::kZSTD }) {
        const auto supported = rocksdb::GetSupportedCompressions();
        if (type == rocksdb::kNoCompression || std::find(supported.begin(), supported.end(), type) != supported.end())
            stores.push_back({ "RocksDB " + compressionName(type), true, type });
    }
#if QUORVANE_HAS_SEGMENT_STORE
    stores.push_back({ "Segments (engine)", false, rocksdb::kNoCompression, true, false });
    stores.push_back({ "Segments, deflated", false, rocksdb::kNoCompression, true, true });
#endif
    if (argc == 5 && std::string_view(argv[1]) == "--verify") {
        for (const Store &store : stores)
            if (store.name == argv[2])
                return verifyCopy(store, argv[3], argv[4]);
        return 2;
    }
    if (argc < 3) {
        std::fprintf(stderr,
            "usage: store_compare INDEX WORK [--threads N] [--rounds R] [--gets G] [--damage INDEX N] [--rows]\n");
        return 2;
    }
    const std::string index = argv[1];
    const std::string work = argv[2];
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    int rounds = 3;
    std::size_t gets = 100000;
    std::string damageIndex;
    int damageCopies = 0;
    bool rows = false;
    bool timing = true;
    for (int i = 3; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--threads" && i + 1 < argc)
            threads = unsigned(std::max(1, std::atoi(argv[++i])));
        else if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--gets" && i + 1 < argc)
            gets = std::size_t(std::max(1, std::atoi(argv[++i])));
        else if (arg == "--damage" && i + 2 < argc) {
            damageIndex = argv[++i];
            damageCopies = std::atoi(argv[++i]);
        } else if (arg == "--damage-only" && i + 1 < argc) {
            damageIndex = index;
            damageCopies = std::atoi(argv[++i]);
            timing = false;
        } else if (arg == "--rows")
            rows = true;
        else {
            std::fprintf(stderr, "store_compare: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    Records records;
    std::string error;
    if (!readIndex(index, &records, &error)) {
        std::fprintf(stderr, "store_compare: %s: %s\n", index.c_str(), error.c_str());
        return 1;
    }
    fs::remove_all(work);
    fs::create_directories(work);
    std::mt19937_64 rng(42);
    const auto heads = sampleOf(records, kInlinksPrefix, gets, rng);
    const auto names = sampleOf(records, kNamesPrefix, gets, rng);
    std::vector<Figures> figures(stores.size());
    for (std::size_t s = 0; timing && s < stores.size(); ++s) {
        const Store &store = stores[s];
        Figures &f = figures[s];
        const std::string folder = work + "/" + std::to_string(s);
        std::vector<double> many, one, opens, scans, headP50, headP99, namesP50, namesP99;
        for (int round = 0; round < rounds; ++round) {
            // The two thread counts take turns; LMDB has one writer whatever the count.
            for (const unsigned n : { threads, 1u }) {
                const auto start = Clock::now();
                if (!writeStore(store, records, folder, n, &error)) {
                    std::fprintf(stderr, "store_compare: %s: %s\n", store.name.c_str(), error.c_str());
                    return 1;
                }
                (n == 1 ? one : many).push_back(seconds(start));
            }
            // Read the store that the many threads wrote, so that a RocksDB one has its several files.
            if (!writeStore(store, records, folder, threads, &error))
                return 1;
            f.bytes = folderBytes(folder);
            const auto start = Clock::now();
            std::unique_ptr<Reader> reader = readerFor(store);
            std::string value;
            bool found = false;
            if (!reader->open(folder, &error) || !reader->get(records.key(0), &value, &found, &error)) {
                std::fprintf(stderr, "store_compare: %s: %s\n", store.name.c_str(), error.c_str());
                return 1;
            }
            opens.push_back(seconds(start));
            double p50 = 0, p99 = 0;
            if (!timeGets(*reader, records, heads, &p50, &p99, &error)) {
                std::fprintf(stderr, "store_compare: %s: %s\n", store.name.c_str(), error.c_str());
                return 1;
            }
            headP50.push_back(p50);
            headP99.push_back(p99);
            if (!timeGets(*reader, records, names, &p50, &p99, &error)) {
                std::fprintf(stderr, "store_compare: %s: %s\n", store.name.c_str(), error.c_str());
                return 1;
            }
            namesP50.push_back(p50);
            namesP99.push_back(p99);
            // The longest list: sought by its key and decoded whole, as paging through it all reads it.
            const std::uint64_t expected = decodeInlinks(records.value(records.longest));
            for (int k = 0; k < 5; ++k) {
                const auto from = Clock::now();
                if (!reader->seek(records.key(records.longest), &value, &error) || decodeInlinks(value) != expected) {
                    std::fprintf(stderr, "store_compare: %s: the longest list read wrong\n", store.name.c_str());
                    return 1;
                }
                scans.push_back(seconds(from));
            }
        }
        f.build = median(many);
        f.buildOne = median(one);
        f.open = median(opens);
        f.scan = median(scans);
        f.headP50 = median(headP50);
        f.headP99 = median(headP99);
        f.namesP50 = median(namesP50);
        f.namesP99 = median(namesP99);
        fs::remove_all(folder);
    }
    if (damageCopies > 0) {
        Records small;
        if (!readIndex(damageIndex, &small, &error)) {
            std::fprintf(stderr, "store_compare: %s: %s\n", damageIndex.c_str(), error.c_str());
            return 1;
        }
        const std::string self = fs::canonical("/proc/self/exe").string();
        for (std::size_t s = 0; s < stores.size(); ++s) {
            figures[s].damage = damageRuns(stores[s], self, damageIndex, small, work + "/damage", damageCopies);
            if (figures[s].damage.failed)
                return 1;
            figures[s].hasDamage = true;
        }
        fs::remove_all(work + "/damage");
    }
    std::FILE *table = rows ? stderr : stdout;
    if (!timing) {
        std::fprintf(table, "%zu records of %s, %d damaged copies a store\n", records.entries.size(), index.c_str(),
            damageCopies);
        printDamage(table, stores, figures);
        return 0;
    }
    std::fprintf(table, "%zu records, %s of keys and values, %llu links; medians of %d rounds, %zu gets a kind\n\n",
        records.entries.size(), sizeText(double(records.bytes())).c_str(),
        static_cast<unsigned long long>(records.edges), rounds, heads.size());
    printTable(table, stores, figures, records, threads, damageCopies);
    if (!rows)
        return 0;
    // bench/run's rows: each RocksDB form beside LMDB, the store the index uses today.
    const Figures &base = figures[0];
    for (std::size_t s = 1; s < stores.size(); ++s) {
        const Figures &f = figures[s];
        const std::string who = "Store " + stores[s].name + ": ";
        auto row = [&](const std::string &what, const std::string &mine, const std::string &theirs, double ratio) {
            std::printf("ROW\t%s%s\t%s\tLMDB, as the index is written today\t%s\t%.2f x\tmeasured, for the choice\t-\n",
                who.c_str(), what.c_str(), mine.c_str(), theirs.c_str(), ratio);
        };
        row("build, " + std::to_string(threads) + " threads", timeText(f.build), timeText(base.build),
            f.build / base.build);
        row("bytes", sizeText(double(f.bytes)), sizeText(double(base.bytes)), double(f.bytes) / double(base.bytes));
        row("in-link head get p99", fixed(f.headP99, 1) + " us", fixed(base.headP99, 1) + " us",
            f.headP99 / base.headP99);
        row("longest list read", timeText(f.scan), timeText(base.scan), f.scan / base.scan);
    }
    return 0;
}
