// The segment store beside LMDB on the same records, shaped like the graph index's in-link lists (a 4-byte id,
// a varint list of a few to thousands of bytes): time to write them all (LMDB's one writer in append mode; the
// segment store one thread a key range), bytes on disk, a random point lookup and a whole scan, each value
// read verified (LMDB's by XXH3, as the graph index does; the segment store's by its blocks). Prints bench/run's
// ROW lines, medians of the rounds.
//
//   engine_segment FOLDER [RECORDS] [THREADS] [ROUNDS]
//   engine_segment --index INDEX FOLDER [THREADS] [ROUNDS]
//
// --index: every record of a built graph index (its LMDB databases) copied into a segment store, one table a
// database, integer keys big-endian so that byte order is their order, one thread a range of ids; then read
// back and compared with the index. Its bytes a link and the copy's time beside the index's data file.
#include "store/IndexFormat.h"
#include "store/Segment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <lmdb.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <xxhash.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Sorts its own copy, so the caller's list keeps its order. An even count gives the upper of the
// two middle values, { 1, 2, 3, 4 } gives 3, and an empty list gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The value of record i: a varint in-link list of a length that is mostly short, now and then long.
std::string valueOf(std::uint32_t i)
{
    // Seeded with the record number, so record i has the same value in each run and both stores
    // are given the same data.
    std::mt19937 random(i);
    const std::uint32_t roll = std::uint32_t(random() % 1000);
    // Nine records in ten get 1 to 12 entries (roll 27 gives 1 + 3 = 4), 95 in a thousand get 120
    // to 214 (roll 900 gives 20 + 100 = 120), and 5 in a thousand get 5000.
    const std::uint32_t count = roll < 900 ? 1 + roll % 12 : roll < 995 ? 20 + roll % 200 : 5000;
    std::string out;
    IndexFormat::appendVarint(out, count);
    for (std::uint32_t s = 0; s < count; ++s)
        IndexFormat::appendVarint(out, 1 + random() % 3000);
    return out;
}

// Writes the id with its highest byte first, so that comparing keys as bytes orders them as
// numbers: 258 becomes 00 00 01 02. With the lowest byte first, 256 would sort before 1.
std::string keyOf(std::uint32_t i)
{
    std::string key(4, '\0');
    for (int b = 0; b < 4; ++b)
        key[std::size_t(b)] = char(i >> (24 - 8 * b));
    return key;
}

// Counts the files directly in the folder, not those in subfolders. For an LMDB folder that takes
// in its lock file beside the data file.
quint64 folderBytes(const QString &folder)
{
    quint64 total = 0;
    for (const QFileInfo &file : QDir(folder).entryInfoList(QDir::Files))
        total += quint64(file.size());
    return total;
}

// Made once, so that neither writer is timed making them.
std::vector<std::string> g_values;

// Writes g_values under the keys 0 to records - 1 into a new environment. The old folder has to go
// first: MDB_APPEND refuses a key that is not above the last one stored, so a second round over
// the same data would fail.
bool writeLmdb(const QString &folder, std::uint32_t records)
{
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    MDB_env *env = nullptr;
    MDB_txn *txn = nullptr;
    MDB_dbi dbi = 0;
    mdb_env_create(&env);
    // The map size is an upper limit of 64 GiB on the data, not space taken at once; a write past
    // it would fail.
    mdb_env_set_mapsize(env, std::size_t(64) << 30);
    // Commits do not wait for the disk with these flags; the forced sync at the end does, once,
    // and is part of the time measured. The database handle is opened in the first transaction and
    // stays usable in the later ones once that has committed.
    bool ok = mdb_env_open(env, QFile::encodeName(folder).constData(), MDB_NOSYNC | MDB_NOMETASYNC, 0644) == 0
        && mdb_txn_begin(env, nullptr, 0, &txn) == 0 && mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi) == 0;
    std::uint64_t pending = 0;
    for (std::uint32_t i = 0; ok && i < records; ++i) {
        std::string &value = g_values[i];
        // MDB_INTEGERKEY wants keys in the machine's own byte order and all of one size, hence an
        // unsigned int here and not keyOf.
        unsigned int key = i;
        MDB_val k { sizeof key, &key }, v { value.size(), value.data() };
        ok = mdb_put(txn, dbi, &k, &v, MDB_APPEND) == 0;
        // As the index writer does: commits keep the dirty pages bounded.
        if ((pending += value.size() + 20) > (32u << 20)) {
            // The pending count takes 20 bytes a record on top of the value for key and page
            // overhead, and a new transaction begins each time it passes 32 MiB.
            ok = ok && mdb_txn_commit(txn) == 0 && mdb_txn_begin(env, nullptr, 0, &txn) == 0;
            pending = 0;
        }
    }
    ok = ok && mdb_txn_commit(txn) == 0 && mdb_env_sync(env, 1) == 0;
    mdb_env_close(env);
    return ok;
}

// Each thread fills a segment of its own with one run of neighbouring records, so the threads
// share no segment. The writer is finished after all of them have joined, and one failed thread
// fails the whole write.
bool writeSegments(const QString &folder, std::uint32_t records, int threads)
{
    QDir(folder).removeRecursively();
    SegmentStoreWriter writer;
    QString error;
    if (!writer.create(folder, { { "inlinks", false } }, &error))
        return false;
    std::vector<std::thread> running;
    running.reserve(std::size_t(threads));
    std::atomic<bool> ok { true };
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            auto segment = writer.segment(0, std::uint32_t(t));
            // The end of one range is the start of the next, so no record is left out or written
            // twice: 10 records on 4 threads split at 0, 2, 5, 7 and 10. The product is taken in
            // 64 bits because records times threads can pass 32.
            const auto from = std::uint32_t(std::uint64_t(records) * unsigned(t) / unsigned(threads));
            const auto to = std::uint32_t(std::uint64_t(records) * unsigned(t + 1) / unsigned(threads));
            bool good = segment != nullptr;
            for (std::uint32_t i = from; good && i < to; ++i)
                good = segment->add(keyOf(i), g_values[i]);
            if (!good || !segment->finish())
                ok = false;
        });
    }
    for (std::thread &thread : running)
        thread.join();
    return ok && writer.finish(&error);
}

// One table of the index copied: integer-keyed databases in `threads` id ranges, the others whole.
struct Source
{
    const char *name;
    // True for a database opened with MDB_INTEGERKEY: its keys are rewritten by storedKey, and its
    // copy is split over threads.
    bool integer;
};
// The position in this list is also the table's number in the segment store and the index of its
// handle in dbis, so the three must keep the same order.
constexpr Source kSources[]
    = { { "meta", false }, { "names", true }, { "nameindex", false }, { "positions", true }, { "inlinks", true } };

// Text keys are kept byte for byte. An integer key is read in the machine's byte order and written
// again by keyOf, which keeps LMDB's numeric order under a comparison of bytes.
std::string storedKey(const MDB_val &key, bool integer)
{
    if (!integer)
        return std::string(static_cast<const char *>(key.mv_data), key.mv_size);
    std::uint32_t id = 0;
    std::memcpy(&id, key.mv_data, std::min<std::size_t>(4, key.mv_size));
    return keyOf(id);
}

bool copyIndex(MDB_env *env, const QString &folder, int threads, std::uint64_t *records)
{
    // Whatever the folder held is deleted first. In --index mode this is the FOLDER argument
    // itself, not a subfolder of it.
    QDir(folder).removeRecursively();
    SegmentStoreWriter writer;
    QString error;
    std::vector<SegmentTable> tables;
    for (const Source &source : kSources)
        tables.push_back({ source.name, false });
    if (!writer.create(folder, tables, &error))
        return false;
    // LMDB opens database handles in one transaction at a time: all of them here, for the threads to share.
    std::vector<MDB_dbi> dbis(std::size(kSources));
    MDB_txn *opening = nullptr;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &opening) != 0)
        return false;
    for (std::size_t t = 0; t < std::size(kSources); ++t)
        if (mdb_dbi_open(opening, kSources[t].name, kSources[t].integer ? MDB_INTEGERKEY : 0, &dbis[t]) != 0) {
            mdb_txn_abort(opening);
            return false;
        }
    // The commit is what makes the handles usable in other transactions; aborting would close them
    // again.
    if (mdb_txn_commit(opening) != 0)
        return false;
    std::atomic<bool> ok { true };
    std::atomic<std::uint64_t> copied { 0 };
    std::vector<std::thread> running;
    for (std::uint32_t t = 0; t < std::size(kSources); ++t) {
        // Text keys have no id range to divide, so such a database is copied by one thread.
        const int parts = kSources[t].integer ? threads : 1;
        for (int part = 0; part < parts; ++part) {
            running.emplace_back([&, t, part, parts] {
                // Each thread reads through its own transaction, since an LMDB read transaction
                // belongs to the thread that began it.
                MDB_txn *txn = nullptr;
                MDB_cursor *cursor = nullptr;
                if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0 || mdb_cursor_open(txn, dbis[t], &cursor) != 0) {
                    ok = false;
                    return;
                }
                auto segment = writer.segment(t, std::uint32_t(part));
                bool good = segment != nullptr;
                // Ids split evenly over the parts; the last part takes what is left.
                const std::uint64_t span = (std::uint64_t(1) << 32) / std::uint64_t(parts);
                // The span is cut from the whole 32-bit range, not from the ids in use. With 8
                // parts it is 536870912, so part 0 takes the ids below that and part 1 starts
                // there.
                unsigned int from = unsigned(span * std::uint64_t(part));
                MDB_val k { sizeof from, &from }, v {};
                // MDB_SET_RANGE stops at the first key equal to or above from, so the id at the
                // start of a range need not exist. A range with no ids at or after it skips the
                // loop and still finishes its segment.
                int rc = kSources[t].integer ? mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE)
                                             : mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
                for (; good && rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
                    // The last part has no upper bound: with 3 parts the span is 1431655765, and
                    // three of them leave one id over, which falls to the last.
                    if (kSources[t].integer && part + 1 < parts) {
                        std::uint32_t id = 0;
                        std::memcpy(&id, k.mv_data, 4);
                        if (id >= span * std::uint64_t(part + 1))
                            break;
                    }
                    good = segment->add(storedKey(k, kSources[t].integer),
                        std::string_view(static_cast<const char *>(v.mv_data), v.mv_size));
                    ++copied;
                }
                mdb_cursor_close(cursor);
                // Nothing was written, so aborting is simply how the read transaction ends.
                mdb_txn_abort(txn);
                if (!good || !segment->finish())
                    ok = false;
            });
        }
    }
    for (std::thread &thread : running)
        thread.join();
    *records = copied;
    if (!ok || !writer.finish(&error))
        std::fprintf(stderr, "engine_segment: %s\n", qPrintable(writer.errorString()));
    return ok && writer.errorString().isEmpty();
}

// Every record of the index read back from the store, in order, and compared.
bool sameRecords(MDB_env *env, const SegmentStore &store)
{
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0)
        return false;
    bool same = true;
    for (const Source &source : kSources) {
        MDB_dbi dbi = 0;
        MDB_cursor *cursor = nullptr;
        if (mdb_dbi_open(txn, source.name, source.integer ? MDB_INTEGERKEY : 0, &dbi) != 0
            || mdb_cursor_open(txn, dbi, &cursor) != 0)
            return false;
        StoreError e;
        auto c = store.cursor(store.table(source.name));
        // An empty key sorts before any other, so this places the cursor on the table's first
        // record, where MDB_FIRST places LMDB's.
        c.seek({}, &e);
        MDB_val k {}, v {};
        // Both cursors move one record at a time and must agree on key and value at each step.
        // This works because both sides hold the records in the same order, the integer keys
        // thanks to keyOf.
        for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); same && rc == 0;
             rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT), c.next(&e))
            same = c.valid() && c.key() == storedKey(k, source.integer)
                && c.value() == std::string_view(static_cast<const char *>(v.mv_data), v.mv_size);
        // The store must run out together with LMDB: a missing record already fails valid() in the
        // loop, and one too many is caught here.
        same = same && !c.valid() && !e.failed();
        mdb_cursor_close(cursor);
    }
    mdb_txn_abort(txn);
    return same;
}

// Copies the index once a round, each copy replacing the one before, then checks the last against
// the index and prints size and time. The exit status is 0 even when the size goal is missed; it
// is 1 when opening, copying or comparing fails.
int copyMain(const QString &index, const QString &folder, int threads, int rounds)
{
    MDB_env *env = nullptr;
    mdb_env_create(&env);
    // Named databases need this set before the environment is opened; the copy uses five.
    mdb_env_set_maxdbs(env, 8);
    if (mdb_env_open(env, QFile::encodeName(index).constData(), MDB_RDONLY, 0644) != 0)
        return std::fprintf(stderr, "engine_segment: cannot open %s\n", qPrintable(index)), 1;
    MDB_txn *txn = nullptr;
    MDB_dbi meta = 0;
    // The length 5 leaves out the terminating zero, and "nodes" below has the same length.
    MDB_val key { 5, const_cast<char *>("edges") }, value {};
    std::uint64_t edges = 0, nodes = 0;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0 && mdb_dbi_open(txn, "meta", 0, &meta) == 0) {
        // Meta values carry a 4-byte checksum after the text.
        if (mdb_get(txn, meta, &key, &value) == 0 && value.mv_size > 4)
            edges = std::stoull(std::string(static_cast<const char *>(value.mv_data), value.mv_size - 4));
        key = { 5, const_cast<char *>("nodes") };
        if (mdb_get(txn, meta, &key, &value) == 0 && value.mv_size > 4)
            nodes = std::stoull(std::string(static_cast<const char *>(value.mv_data), value.mv_size - 4));
    }
    mdb_txn_abort(txn);
    std::vector<double> times;
    std::uint64_t records = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        if (!copyIndex(env, folder, threads, &records))
            return std::fprintf(stderr, "engine_segment: copying the index failed\n"), 1;
        times.push_back(seconds(start, Clock::now()));
    }
    SegmentStore store;
    QString error;
    // The check runs after the timed rounds, so it adds nothing to the copy's time. If the records
    // differ, the error text is empty, because it is set by open.
    if (!store.open(folder, &error) || !sameRecords(env, store))
        return std::fprintf(stderr, "engine_segment: the copy does not read back the same: %s\n", qPrintable(error)), 1;
    mdb_env_close(env);
    const double lmdbBytes = double(QFileInfo(index + QStringLiteral("/data.mdb")).size());
    const double segmentBytes = double(folderBytes(folder));
    // At least 1, so that an index without links, or without a readable count, does not divide by
    // zero.
    const double links = double(std::max<std::uint64_t>(edges, 1));
    std::printf("ROW\tGraph index in the segment store, bytes a link (%.1f M nodes, %.1f M links, all tables)\t%.2f "
                "B\tLMDB data file\t%.2f B\t%.2f x\t<= 1 x\t%s\n",
        double(nodes) / 1e6, links / 1e6, segmentBytes / links, lmdbBytes / links, segmentBytes / lmdbBytes,
        segmentBytes <= lmdbBytes ? "met" : "MISSED");
    std::printf("ROW\tCopy of every record (%.1f M) into the segment store, %d threads\t%.2f s\t-\t-\t-\t-\t-\n",
        double(records) / 1e6, threads, median(times));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && std::string(argv[1]) == "--index")
        return copyMain(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
            argc > 4 ? std::stoi(argv[4]) : 8, argc > 5 ? std::stoi(argv[5]) : 3);
    if (argc < 2) {
        std::fprintf(stderr, "usage: engine_segment FOLDER [RECORDS] [THREADS] [ROUNDS]\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const auto records = std::uint32_t(argc > 2 ? std::stoul(argv[2]) : 2000000);
    const int threads = argc > 3 ? std::stoi(argv[3]) : 8;
    const int rounds = argc > 4 ? std::stoi(argv[4]) : 3;
    // Both stores live in subfolders, so the wipe before each round leaves anything else in FOLDER
    // alone.
    const QString lmdb = folder + QStringLiteral("/lmdb"), segments = folder + QStringLiteral("/segments");
    std::vector<double> lmdbWrite, segmentWrite, lmdbGet, segmentGet, lmdbScan, segmentScan;
    constexpr int kLookups = 200000;
    g_values.reserve(records);
    for (std::uint32_t i = 0; i < records; ++i)
        g_values.push_back(valueOf(i));
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        if (!writeLmdb(lmdb, records))
            return std::fprintf(stderr, "engine_segment: writing LMDB failed\n"), 1;
        lmdbWrite.push_back(seconds(start, Clock::now()));
        start = Clock::now();
        if (!writeSegments(segments, records, threads))
            return std::fprintf(stderr, "engine_segment: writing the segment store failed\n"), 1;
        segmentWrite.push_back(seconds(start, Clock::now()));

        // Seeded with the round: both stores look up the same ids in the same order, and each
        // round tries other ones. They are drawn before the clock starts.
        std::mt19937 random { std::uint32_t(round) };
        std::vector<std::uint32_t> probes(kLookups);
        for (std::uint32_t &p : probes)
            p = std::uint32_t(random() % records);
        // Collects something from each value read, so that the compiler cannot drop the reads as
        // unused.
        std::uint64_t sum = 0;
        {
            MDB_env *env = nullptr;
            MDB_txn *txn = nullptr;
            MDB_dbi dbi = 0;
            mdb_env_create(&env);
            mdb_env_open(env, QFile::encodeName(lmdb).constData(), MDB_RDONLY, 0644);
            mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
            mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi);
            start = Clock::now();
            for (const std::uint32_t p : probes) {
                unsigned int key = p;
                MDB_val k { sizeof key, &key }, v {};
                // The graph index verifies each value it reads: the segment store does it a block at a time.
                if (mdb_get(txn, dbi, &k, &v) == 0)
                    sum += v.mv_size + (XXH3_64bits(v.mv_data, v.mv_size) & 1);
            }
            // Seconds for all lookups turned into microseconds for one: 0.1 s over 200000 lookups
            // is 0.5. Opening the environment and the database is not in the time.
            lmdbGet.push_back(seconds(start, Clock::now()) * 1e6 / kLookups);
            start = Clock::now();
            MDB_cursor *cursor = nullptr;
            mdb_cursor_open(txn, dbi, &cursor);
            MDB_val k {}, v {};
            for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
                 rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT))
                sum += v.mv_size + (XXH3_64bits(v.mv_data, v.mv_size) & 1);
            lmdbScan.push_back(seconds(start, Clock::now()));
            mdb_cursor_close(cursor);
            mdb_txn_abort(txn);
            mdb_env_close(env);
        }
        {
            SegmentStore store;
            QString error;
            if (!store.open(segments, &error))
                return std::fprintf(stderr, "engine_segment: %s\n", qPrintable(error)), 1;
            std::string value;
            start = Clock::now();
            for (const std::uint32_t p : probes) {
                StoreError e;
                // No hash here, unlike the LMDB loop, because the store checks its blocks itself;
                // a second check would be charged to one side.
                if (store.get(0, keyOf(p), &value, &e))
                    sum += value.size();
            }
            segmentGet.push_back(seconds(start, Clock::now()) * 1e6 / kLookups);
            start = Clock::now();
            StoreError e;
            auto cursor = store.cursor(0);
            for (cursor.seek({}, &e); cursor.valid(); cursor.next(&e))
                sum += cursor.value().size();
            segmentScan.push_back(seconds(start, Clock::now()));
        }
        if (sum == 0)
            std::fprintf(stderr, "engine_segment: nothing read\n");
    }
    // Sizes are those of the last round's stores, while the times below are medians over the
    // rounds.
    const double lmdbBytes = double(folderBytes(lmdb)), segmentBytes = double(folderBytes(segments));
    // Prints the value, the reference and their ratio, with a ratio of 0 when the reference is not
    // above zero. The verdict comes from the caller, who compares the unrounded numbers, so a
    // ratio printed as 3.00 can still be a miss.
    auto row = [](const char *what, double value, const char *unit, const char *reference, double against,
                   const char *goal, bool met) {
        std::printf("ROW\t%s\t%.2f %s\t%s\t%.2f %s\t%.2f x\t%s\t%s\n", what, value, unit, reference, against, unit,
            against > 0 ? value / against : 0, goal, met ? "met" : "MISSED");
    };
    char name[160];
    std::snprintf(name, sizeof name, "Segment store write, %.2f M in-link records, %d threads", records / 1e6, threads);
    row(name, median(segmentWrite), "s", "LMDB, one writer, append", median(lmdbWrite), "<= 0.5 x",
        median(segmentWrite) <= 0.5 * median(lmdbWrite));
    row("Segment store bytes on disk", segmentBytes / 1048576.0, "MB", "LMDB", lmdbBytes / 1048576.0, "<= 1 x",
        segmentBytes <= lmdbBytes);
    // Each round gives the mean of its lookups, and the row shows the median of those means.
    row("Segment store random get (cached), mean, verified", median(segmentGet), "us", "LMDB mdb_get", median(lmdbGet),
        "<= 3 x", median(segmentGet) <= 3 * median(lmdbGet));
    row("Segment store scan of every record, verified", median(segmentScan), "s", "LMDB cursor", median(lmdbScan),
        "<= 3 x", median(segmentScan) <= 3 * median(lmdbScan));
    return 0;
}
