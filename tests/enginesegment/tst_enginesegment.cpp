// The write-once segment store: what is written is read back by lookup, seek and iteration, across blocks and
// segments written on several threads; and a damaged or foreign store is refused or answers with an error, never
// with wrong bytes, never a crash. QUORVANE_STORE_FUZZ_COPIES sets how many damaged copies the fuzz makes.
#include "store/PageIndex.h"
#include "store/Segment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <map>
#include <random>
#include <thread>

namespace {

using Records = std::map<std::string, std::string>;

// Keys shaped like the engine's: reversed host names, or big-endian ids.
std::string hostKey(std::uint32_t i)
{
    // Since 100003 is prime, i * 7919 % 100003 differs for every i below 100003, so no two keys
    // there are equal. The order is scrambled: i = 1 gives "de.site7919.www" and i = 13 gives
    // "de.site2944.www", which sorts before it. Callers therefore collect the keys in a map before
    // writing.
    static const char *const kTlds[] = { "com", "de", "org", "uk" };
    return std::string(kTlds[i % 4]) + ".site" + std::to_string(i * 7919 % 100003) + ".www";
}

// Big-endian, so that byte order equals numeric order: 255 becomes 00 00 00 FF and 300 becomes 00
// 00 01 2C, which sorts after it. With the low byte first, 300 would sort before 255 and ids added
// in ascending order would break the writer's key order.
std::string idKey(std::uint32_t i)
{
    std::string key(4, '\0');
    for (int b = 0; b < 4; ++b)
        key[std::size_t(b)] = char(i >> (24 - 8 * b));
    return key;
}

// Takes two draws from the generator for each byte, so the same seed and the same sequence of
// sizes give the same values again. Size 0 gives an empty value and draws nothing.
std::string valueOf(std::mt19937 &random, std::size_t size)
{
    std::string value(size, '\0');
    // Half of the bytes from a small alphabet, so compression has something to do.
    for (char &c : value)
        c = random() % 2 ? char('a' + random() % 4) : char(random());
    return value;
}

// What write() puts into a store. The two vectors run in parallel: segments[t] holds the records
// of tables[t], and keys must ascend from one segment to the next as well as inside each.
struct Spec
{
    std::vector<SegmentTable> tables;
    // Per table, its segments' records in key order, segment numbers from 0 with the given step.
    std::vector<std::vector<Records>> segments;
    // Segment s is written under number s * step, so 3 gives 0, 3, 6 and leaves gaps in the
    // numbering.
    std::uint32_t step = 1;
};

// Builds a whole store from the spec, either one segment after another or with a thread for each.
// Returns an empty string on success, otherwise the text of an error.
QString write(const QString &folder, const Spec &spec, bool threads = false)
{
    SegmentStoreWriter writer;
    QString error;
    if (!writer.create(folder, spec.tables, &error))
        return error;
    std::vector<std::thread> running;
    // One slot for each segment, sized before a thread starts, so the jobs write to different
    // elements without a lock. Table t owns slots t * 64 to t * 64 + 63; a table must not have
    // more than 64 segments, or its errors would land in the next table's slots.
    std::vector<QString> errors(spec.tables.size() * 64);
    for (std::uint32_t t = 0; t < spec.segments.size(); ++t) {
        for (std::uint32_t s = 0; s < spec.segments[t].size(); ++s) {
            // The loop counters are captured by value because they move on while the threads run.
            // Everything else is captured by reference and outlives the jobs, since they are
            // joined before this function returns.
            auto job = [&, t, s] {
                auto segment = writer.segment(t, s * spec.step);
                if (!segment) {
                    errors[t * 64 + s] = writer.errorString();
                    return;
                }
                // A refused record only ends the loop; the reason is picked up below, when
                // finish() fails and errorString() is stored.
                for (const auto &[key, value] : spec.segments[t][s])
                    if (!segment->add(key, value))
                        break;
                if (!segment->finish())
                    errors[t * 64 + s] = segment->errorString();
            };
            if (threads)
                running.emplace_back(job);
            else
                job();
        }
    }
    // The error slots and the writer may be touched again only once every job has ended.
    for (std::thread &thread : running)
        thread.join();
    // Slot order, not time order: with several failures the lowest table and segment is reported,
    // however the threads were scheduled.
    for (const QString &e : errors)
        if (!e.isEmpty())
            return e;
    // Comes last because the store as a whole can be completed only after its segments are
    // finished.
    return writer.finish(&error) ? QString() : error;
}

// The records of one table as a reader should see them, in a single ordered map. insert() would
// keep the first of two equal keys, but segments of a valid table share none.
Records all(const std::vector<Records> &segments)
{
    Records out;
    for (const Records &r : segments)
        out.insert(r.begin(), r.end());
    return out;
}

// Keys that are not in `records` but sort before, between and after them.
std::vector<std::string> absentKeys(const Records &records)
{
    // The empty key and a lone zero byte sort before every four-byte id, even 0, because a prefix
    // sorts before the longer key. Five 0xff bytes sort after every four-byte id, the largest
    // included.
    std::vector<std::string> out { std::string(), std::string(1, '\0'), "\xff\xff\xff\xff\xff" };
    int n = 0;
    for (const auto &[key, value] : records) {
        // Every third record, starting with the first, yields neighbours.
        if (n++ % 3 == 0) {
            // Appending a zero byte gives the very next string in byte order, so no other key can
            // lie between the two. This probes the tightest gap above a present key.
            out.push_back(key + '\0');
            // Without its last byte a key becomes a prefix of itself and so sorts just below it,
            // often in the middle of a block.
            if (!key.empty() && key.back() != '\0')
                out.push_back(key.substr(0, key.size() - 1));
        }
    }
    // A neighbour made this way could happen to be a real key, and the callers treat each returned
    // key as absent.
    std::erase_if(out, [&](const std::string &k) { return records.count(k) != 0; });
    return out;
}

// A file that cannot be opened reads as empty, so callers that depend on the content also compare
// sizes or results.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncates and rewrites the existing file instead of renaming a new one over it, so a reader that
// already has the file open meets the new bytes. fileReplacedUnderReader depends on this.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// One of the fuzz's kinds of damage to a file's bytes (`other`: the same file of another index); returns where.
std::uint32_t damage(QByteArray *file, const QByteArray &other, int kind, std::mt19937 &random)
{
    // n must not be 0. As the first call passes the file's size, damage() needs a file with at
    // least one byte.
    auto below = [&](std::uint32_t n) { return std::uint32_t(random() % n); };
    QByteArray &bytes = *file;
    const auto size = std::uint32_t(bytes.size());
    const std::uint32_t at = below(size);
    switch (kind) {
    case 0:
        // One to four single-bit flips within 64 bytes of the chosen position, wrapping to the
        // start at the file's end. Two flips can hit the same bit and cancel out, which is one way
        // a copy ends up unchanged.
        for (std::uint32_t i = 0, flips = 1 + below(4); i < flips; ++i)
            bytes[qsizetype((at + below(64)) % size)] ^= char(1 << below(8));
        break;
    case 1:
        // A run of 1 to 300 random bytes, cut short at the end of the file.
        for (std::uint32_t i = at, stop = std::min(size, at + 1 + below(300)); i < stop; ++i)
            bytes[qsizetype(i)] = char(random());
        break;
    case 2:
        // Keeps the first `at` bytes. As `at` is below the size, the file always gets shorter, and
        // position 0 leaves it empty.
        bytes.truncate(qsizetype(at));
        break;
    case 3:
        // Zeroes the whole 4096-byte page around the position: for 5000 that is bytes 4096 to
        // 8191, or up to the end of a shorter file.
        for (std::uint32_t i = at / 4096 * 4096; i < std::min(size, at / 4096 * 4096 + 4096); ++i)
            bytes[qsizetype(i)] = 0;
        break;
    case 4: {
        // Up to 4096 bytes from the same offset of the other index, starting on a 1024-byte
        // boundary: position 3000 replaces bytes 2048 to 6143. Both files must have the same size
        // for the spliced piece to fit, which the callers check beforehand.
        const std::uint32_t from = at / 1024 * 1024, length = std::min<std::uint32_t>(size - from, 4096);
        bytes.replace(qsizetype(from), qsizetype(length), other.mid(qsizetype(from), qsizetype(length)));
        break;
    }
    // The whole file comes from the other index, so it is consistent in itself and only its ties
    // to the rest of the store can give it away.
    default:
        bytes = other;
        break;
    }
    // The drawn position, used in messages. Zeroing and splicing begin at the boundary below it,
    // and a swapped file is changed regardless of it.
    return at;
}

Spec fuzzSpec()
{
    // A fixed seed, so each call builds the same records and a failing copy can be reproduced from
    // the fuzz seed alone.
    std::mt19937 random(7);
    Spec spec;
    // One table stored plainly and one compressed, so damage reaches both ways of storing a block.
    spec.tables = { { "names", false }, { "pages", true } };
    spec.segments.resize(2);
    for (std::uint32_t s = 0; s < 3; ++s) {
        Records names, pages;
        // Segment s covers i from s * 400 to s * 400 + 399, so its ids begin above the last ones
        // of the segment before.
        for (std::uint32_t i = s * 400; i < (s + 1) * 400; ++i) {
            names[idKey(i)] = valueOf(random, 1 + random() % 40);
            // Every 97th value is 9000 bytes long among others of 10 to 209 bytes, so a few
            // records are far larger than their neighbours. Multiplying the id by 3 leaves absent
            // ids between the keys.
            pages[idKey(i * 3)] = valueOf(random, i % 97 == 0 ? 9000 : 10 + random() % 200);
        }
        spec.segments[0].push_back(names);
        spec.segments[1].push_back(pages);
    }
    return spec;
}

// The tally of one pass over a store. When the store is refused, nothing was read and the other
// fields keep their zeros.
struct Outcome
{
    bool refused = false;
    // Reads that reported an error. That is an allowed answer for a damaged store, unlike the ones
    // counted in `wrong`.
    quint64 errors = 0;
    quint64 wrong = 0;
    // What check() returned, kept apart from the reads so that a caller can ask whether damage was
    // noticed even where no read met it.
    quint64 damage = 0;
    std::string firstWrong;
};

// Every read of the store: each is the written answer or an error.
Outcome readAll(const QString &folder, const std::vector<Records> &tables, const std::vector<std::string> &names)
{
    Outcome outcome;
    SegmentStore store;
    QString error;
    if (!store.open(folder, &error)) {
        outcome.refused = true;
        return outcome;
    }
    // Counts each wrong answer but keeps only the first description, which is enough to start
    // looking.
    auto wrong = [&](const std::string &what) {
        if (outcome.wrong++ == 0)
            outcome.firstWrong = what;
    };
    for (std::size_t t = 0; t < tables.size(); ++t) {
        // Once the store has opened, a table it does not know is a wrong answer, not an error, and
        // there is nothing further to read from it.
        const int table = store.table(names[t]);
        if (table < 0) {
            wrong("table " + names[t] + " missing");
            continue;
        }
        for (const auto &[key, value] : tables[t]) {
            StoreError e;
            std::string got;
            const bool found = store.get(table, key, &got, &e);
            // The error is looked at first, because the result and the value mean something only
            // when the read did not fail.
            if (e.failed())
                ++outcome.errors;
            else if (!found || got != value)
                wrong(names[t] + ": get of a present key");
        }
        for (const std::string &key : absentKeys(tables[t])) {
            StoreError e;
            std::string got, gotKey;
            if (store.get(table, key, &got, &e))
                wrong(names[t] + ": an absent key found");
            // upper_bound gives the first key above the one sought, so the expected floor is the
            // entry before it. With keys 0, 3 and 6, seeking 4 lands on 6 and the floor is 3. If
            // it lands on the first entry, no floor exists and floor() must return false.
            auto below = tables[t].upper_bound(key);
            const bool found = store.floor(table, key, &gotKey, &got, &e);
            if (e.failed())
                ++outcome.errors;
            else if (found != (below != tables[t].begin())
                || (found && (gotKey != std::prev(below)->first || got != std::prev(below)->second)))
                wrong(names[t] + ": floor of an absent key");
        }
        StoreError e;
        auto cursor = store.cursor(table);
        auto expected = tables[t].begin();
        // An empty key starts at the table's first record. The map iterator moves in step with the
        // cursor.
        for (cursor.seek({}, &e); cursor.valid() && !e.failed(); cursor.next(&e), ++expected) {
            // The end test must come first: a cursor that yields more records than were written
            // would otherwise dereference the end iterator.
            if (expected == tables[t].end() || cursor.key() != expected->first || cursor.value() != expected->second) {
                wrong(names[t] + ": iteration");
                break;
            }
        }
        // A cursor stopped by an error may end early; one that stops without an error must have
        // reached the last record. The test on `wrong` keeps a mismatch that left the loop from
        // being counted a second time.
        if (e.failed())
            ++outcome.errors;
        else if (expected != tables[t].end() && outcome.wrong == 0)
            wrong(names[t] + ": iteration ended early");
    }
    // Only the count is wanted here, so the descriptions are dropped.
    outcome.damage = store.check([](const std::string &) {});
    return outcome;
}

} // namespace

// Qt Test runs each private slot as a test, calling its _data slot first where there is one. The
// tests share no members: each builds its stores in a temporary folder of its own, so they can run
// singly or in any order.
class TestEngineSegment : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void seekAndIterate();
    void parallelWriters();
    void writerErrors_data();
    void writerErrors();
    void unfinishedStore();
    void fileReplacedUnderReader();
    void damageFuzz();
    void pageIndexDamageFuzz();
};

void TestEngineSegment::roundTrip_data()
{
    QTest::addColumn<int>("records");
    QTest::addColumn<int>("valueSize");
    QTest::addColumn<int>("segments");
    QTest::addColumn<bool>("compressed");
    QTest::addColumn<bool>("hostKeys");
    QTest::addColumn<int>("blockBytes");
    QTest::newRow("empty table") << 0 << 10 << 1 << false << true << 4096;
    QTest::newRow("one record") << 1 << 10 << 1 << false << true << 4096;
    QTest::newRow("one record, compressed") << 1 << 10 << 1 << true << true << 4096;
    QTest::newRow("one restart run") << 16 << 20 << 1 << false << false << 4096;
    // About a block each: records land on both sides of block and restart edges.
    QTest::newRow("block-sized values") << 40 << 4090 << 1 << false << false << 4096;
    QTest::newRow("many small records") << 5000 << 7 << 1 << false << true << 4096;
    QTest::newRow("many small records, compressed") << 5000 << 7 << 1 << true << true << 4096;
    QTest::newRow("long values") << 6 << 3 << 1 << false << false << 4096; // valueSize 3: see below, MiB values
    QTest::newRow("long values, compressed") << 6 << 3 << 1 << true << false << 4096;
    QTest::newRow("segments") << 3000 << 30 << 7 << false << true << 4096;
    QTest::newRow("segments, compressed") << 3000 << 30 << 7 << true << false << 4096;
    // Blocks of a few records each: every other record is at a block's edge.
    QTest::newRow("small blocks") << 3000 << 100 << 3 << false << true << 256;
    QTest::newRow("large compressed blocks") << 3000 << 100 << 3 << true << true << 65536;
}

// Writes one table and reads it back by lookup, by absent key, by iteration and through the
// integrity check, each compared with the map the records came from.
void TestEngineSegment::roundTrip()
{
    QFETCH(int, records);
    // The value 3 is a switch, not a size: the six records then get 1048576, 1049576, 0, 1051576,
    // 1052576 and 1053576 bytes. Any other number gives values of that size or up to two bytes
    // more.
    QFETCH(int, valueSize);
    QFETCH(int, segments);
    QFETCH(bool, compressed);
    QFETCH(bool, hostKeys);
    QFETCH(int, blockBytes);
    // Seeded from the row's own numbers, so a row repeats exactly. The plain and compressed rows
    // of 5000 records both get seed 155001 and therefore hold the same data.
    std::mt19937 random(std::uint32_t(records * 31 + segments));
    Records want;
    for (int i = 0; i < records; ++i) {
        // Three values of 1 MiB and more for the long-value rows, one of them empty.
        const std::size_t size = valueSize == 3 ? (i == 2 ? 0 : (std::size_t(1) << 20) + std::size_t(i) * 1000)
                                                : std::size_t(valueSize) + random() % 3;
        // Ids five apart leave room for absent keys between present ones.
        want[hostKeys ? hostKey(std::uint32_t(i)) : idKey(std::uint32_t(i) * 5)] = valueOf(random, size);
    }
    Spec spec;
    spec.tables = { { "only", compressed, std::uint32_t(blockBytes) } };
    spec.segments.resize(1);
    // Segments are numbered 0, 3, 6 and so on, so the reader must cope with numbers that are not
    // consecutive.
    spec.step = 3;
    // Segments cut the records in key order, a few of them empty.
    std::vector<Records> parts { std::size_t(segments) };
    // Integer division spreads the records evenly and never steps back: with 3000 records in 7
    // segments, record 428 goes to 428 * 7 / 3000 = 0 and record 429 to 1. For the empty table the
    // loop does not run and its one segment stays empty.
    std::size_t n = 0;
    for (const auto &[key, value] : want)
        parts[n++ * std::size_t(segments) / std::max<std::size_t>(want.size(), 1)][key] = value;
    spec.segments[0] = parts;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString error = write(dir.path(), spec);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    SegmentStore store;
    QString openError;
    QVERIFY2(store.open(dir.path(), &openError), qPrintable(openError));
    const int table = store.table("only");
    QCOMPARE(table, 0);
    QCOMPARE(store.table("other"), -1);
    // The count must cover the table's segments together, not just one of them.
    QCOMPARE(store.records(table), quint64(want.size()));
    for (const auto &[key, value] : want) {
        StoreError e;
        std::string got;
        QVERIFY2(store.get(table, key, &got, &e), e.what.c_str());
        QVERIFY(got == value);
    }
    for (const std::string &key : absentKeys(want)) {
        StoreError e;
        std::string got;
        QVERIFY(!store.get(table, key, &got, &e));
        // In an undamaged store, a missing key is a plain "not found"; an error here would mean
        // the lookup mistook absence for damage.
        QVERIFY2(!e.failed(), e.what.c_str());
    }
    StoreError e;
    auto cursor = store.cursor(table);
    auto expected = want.begin();
    // The cursor also becomes invalid when a read fails, so leaving the loop proves nothing by
    // itself. The two checks after it tell a complete pass from one that broke off.
    for (cursor.seek({}, &e); cursor.valid(); cursor.next(&e), ++expected) {
        QVERIFY(expected != want.end());
        QVERIFY(cursor.key() == expected->first);
        QVERIFY(cursor.value() == expected->second);
    }
    QVERIFY2(!e.failed(), e.what.c_str());
    QVERIFY(expected == want.end());
    std::vector<std::string> found;
    QCOMPARE(store.check([&](const std::string &what) { found.push_back(what); }), quint64(0));
}

// Seek lands on the first key not below the one sought, and floor on the last not above it, wherever that falls:
// inside a block, on a block's or a segment's first key, in the gap between segments, past either end.
void TestEngineSegment::seekAndIterate()
{
    Spec spec;
    spec.tables = { { "ids", false } };
    spec.segments.resize(1);
    std::mt19937 random(3);
    // Four segments of 700 even ids, beginning at 0, 10000, 20000 and 30000. The first ends at
    // 1398, so wide gaps lie between segments and every odd id is absent.
    for (std::uint32_t s = 0; s < 4; ++s) {
        Records part;
        for (std::uint32_t i = 0; i < 700; ++i)
            part[idKey(s * 10000 + i * 2)] = valueOf(random, 1 + random() % 60);
        spec.segments[0].push_back(part);
    }
    QTemporaryDir dir;
    const QString error = write(dir.path(), spec);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    SegmentStore store;
    QString openError;
    QVERIFY2(store.open(dir.path(), &openError), qPrintable(openError));
    const Records want = all(spec.segments[0]);
    // An odd step makes the probes alternate between even and odd ids, so some hit a key and
    // others fall between two. They run on to 40996, well past the last key, 31398.
    for (std::uint32_t probe = 0; probe < 41000; probe += 37) {
        StoreError e;
        auto cursor = store.cursor(0);
        // seek() must succeed even when no key is left; whether it landed on a record is for
        // valid() to say.
        QVERIFY(cursor.seek(idKey(probe), &e));
        QVERIFY2(!e.failed(), e.what.c_str());
        // The last key not above the probe, or none before the first.
        std::string floorKey, floorValue;
        // Probe 37 has floor 36 and next key 38. Probe 1406 falls in the gap after the first
        // segment, so its floor is 1398 and the seek must cross to 10000.
        auto below = want.upper_bound(idKey(probe));
        const bool floorFound = store.floor(0, idKey(probe), &floorKey, &floorValue, &e);
        QVERIFY2(!e.failed(), e.what.c_str());
        QCOMPARE(floorFound, below != want.begin());
        if (floorFound) {
            --below;
            QVERIFY(floorKey == below->first);
            QVERIFY(floorValue == below->second);
        }
        auto expected = want.lower_bound(idKey(probe));
        // Follows the cursor for up to three records, so that a landing near the end of a block
        // also tests the step into the next one.
        for (int step = 0; step < 3; ++step, ++expected) {
            if (expected == want.end()) {
                QVERIFY(!cursor.valid());
                break;
            }
            QVERIFY(cursor.valid());
            QVERIFY2(cursor.key() == expected->first, qPrintable(QString::number(probe)));
            QVERIFY(cursor.value() == expected->second);
            QVERIFY(cursor.next(&e));
        }
    }
}

// One thread per segment, three tables at once; each table reads back whole and in order.
void TestEngineSegment::parallelWriters()
{
    // Eight segments in each of three tables make 24 writing threads, with the middle table
    // compressed.
    Spec spec;
    spec.tables = { { "a", false }, { "b", true }, { "c", false } };
    spec.segments.resize(3);
    std::mt19937 random(11);
    for (std::uint32_t t = 0; t < 3; ++t)
        for (std::uint32_t s = 0; s < 8; ++s) {
            Records part;
            // The letter for the segment number comes first in the key: segment 1 holds
            // "bcom.site0.www" and the like. All its keys thus sort after those of segment 0,
            // although the host names repeat. The empty substr only supplies a string for the
            // letter to be appended to.
            for (std::uint32_t i = 0; i < 300 + t * 100; ++i)
                part[hostKey(0).substr(0, 0) + char('a' + s) + hostKey(i)] = valueOf(random, 5 + random() % 100);
            spec.segments[t].push_back(part);
        }
    QTemporaryDir dir;
    const QString error = write(dir.path(), spec, true);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    std::vector<Records> tables;
    for (const auto &segments : spec.segments)
        tables.push_back(all(segments));
    // The names must follow the order of spec.tables, since readAll pairs them with the records by
    // position.
    const Outcome outcome = readAll(dir.path(), tables, { "a", "b", "c" });
    QVERIFY(!outcome.refused);
    QCOMPARE(outcome.errors, quint64(0));
    QVERIFY2(outcome.wrong == 0, outcome.firstWrong.c_str());
    QCOMPARE(outcome.damage, quint64(0));
}

void TestEngineSegment::writerErrors_data()
{
    // `fault` selects the misuse in writerErrors; `message` is a fragment the reported error must
    // contain, so the rest of the wording may change.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");
    QTest::newRow("keys out of order") << "order"
                                       << "ascending byte order";
    QTest::newRow("a duplicate key") << "duplicate"
                                     << "ascending byte order";
    QTest::newRow("segments overlap") << "overlap"
                                      << "not after the end of the one before";
    QTest::newRow("a segment number twice") << "twice"
                                            << "twice";
    QTest::newRow("a segment left unfinished") << "unfinished"
                                               << "was not finished";
    QTest::newRow("blocks too small to hold a record's sizes") << "blocksize"
                                                               << "asks for blocks of 16 bytes";
}

// A writer refuses what would make a store that cannot be read in order, and then writes no table of contents.
void TestEngineSegment::writerErrors()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);
    QTemporaryDir dir;
    SegmentStoreWriter writer;
    QString error;
    // This misuse is refused by create() itself, before there is a segment to write.
    if (fault == QLatin1String("blocksize")) {
        QVERIFY(!writer.create(dir.path(), { { "t", false, 16 } }, &error));
        QVERIFY2(error.contains(message), qPrintable(error));
        return;
    }
    QVERIFY(writer.create(dir.path(), { { "t", false } }, &error));
    {
        // The inner scope destroys the segment writers before the store is finished. For
        // "unfinished" this means the segment goes away without finish() having been called.
        auto first = writer.segment(0, 0);
        QVERIFY(first);
        QVERIFY(first->add("b", "1"));
        if (fault == QLatin1String("order")) {
            QVERIFY(!first->add("a", "2"));
            error = first->errorString();
        } else if (fault == QLatin1String("duplicate")) {
            // Keys must rise strictly, so an equal key is refused just as a smaller one is.
            QVERIFY(!first->add("b", "2"));
            error = first->errorString();
        } else {
            QVERIFY(first->add("d", "2"));
            if (fault != QLatin1String("unfinished"))
                QVERIFY(first->finish());
        }
        // The first segment spans "b" to "d", and "c" falls inside that range. The second segment
        // is in order by itself and finishes without complaint, so the overlap comes out only when
        // the store is finished.
        if (fault == QLatin1String("overlap")) {
            auto second = writer.segment(0, 1);
            QVERIFY(second->add("c", "3"));
            QVERIFY(second->finish());
        } else if (fault == QLatin1String("twice")) {
            // Asking for a number already handed out gives a null segment at once, and the store
            // must still refuse to finish afterwards.
            QVERIFY(!writer.segment(0, 0));
        }
    }
    // The order and duplicate cases already have their message from the segment. In the others,
    // finishing the store must fail and supply it.
    if (error.isEmpty())
        QVERIFY(!writer.finish(&error));
    QVERIFY2(error.contains(message), qPrintable(error));
    // The table of contents is what marks a store as finished, so after a refusal a reader must
    // not find one.
    QVERIFY(!QFile::exists(QDir(dir.path()).filePath(QLatin1String(SegmentFormat::kTocName))));
}

// Without its table of contents a store was never finished, and a rebuild starts by taking the old one away.
void TestEngineSegment::unfinishedStore()
{
    QTemporaryDir dir;
    Spec spec = fuzzSpec();
    QVERIFY(write(dir.path(), spec).isEmpty());
    SegmentStoreWriter again;
    QString error;
    // create() alone must invalidate the finished store; nothing is written after it, as if the
    // rebuild had stopped right there.
    QVERIFY(again.create(dir.path(), spec.tables, &error));
    SegmentStore store;
    QVERIFY(!store.open(dir.path(), &error));
    QVERIFY2(error.contains(QLatin1String("never finished")), qPrintable(error));
    // A folder that does not exist has to be refused in the ordinary way too.
    QVERIFY(!store.open(dir.path() + QStringLiteral("/missing"), &error));
}

// A reader keeps the files it opened: a rebuilt store renamed over them is not seen until reopened, and a file
// cut or rewritten in place gives errors, not a signal and not the other store's bytes.
void TestEngineSegment::fileReplacedUnderReader()
{
    QTemporaryDir dir;
    const Spec spec = fuzzSpec();
    // Two stores with the same records but separate identities: only the index id tells their
    // blocks apart, as the values are equal.
    const QString a = dir.filePath(QStringLiteral("a")), b = dir.filePath(QStringLiteral("b"));
    QVERIFY(write(a, spec).isEmpty());
    QVERIFY(write(b, spec).isEmpty());
    const std::vector<Records> tables { all(spec.segments[0]), all(spec.segments[1]) };
    const QString file = QDir(a).filePath(QString::fromStdString(SegmentFormat::fileName(1, 1)));
    SegmentStore store;
    QString error;
    QVERIFY(store.open(a, &error));
    // Rebuilt in the same folder while open: the reader still answers from the files it opened.
    QVERIFY(write(a, spec).isEmpty());
    for (const auto &[key, value] : tables[1]) {
        StoreError e;
        std::string got;
        QVERIFY2(store.get(1, key, &got, &e) && got == value, e.what.c_str());
    }
    SegmentStore current;
    QVERIFY2(current.open(a, &error), qPrintable(error));
    // Every build gets an id of its own, even from identical records in the same folder. Without
    // this, files of two builds could be mixed unnoticed.
    QVERIFY(current.indexId() != store.indexId());
    // Another index's file written into the open one, then the file cut to a few bytes.
    const QByteArray other = readFile(QDir(b).filePath(QString::fromStdString(SegmentFormat::fileName(1, 1))));
    QVERIFY(writeFile(file, other));
    // First the other index's whole file, then only its first 100 bytes, both under the reader
    // that is already open.
    for (const QByteArray &content : { other, other.left(100) }) {
        QVERIFY(writeFile(file, content));
        quint64 errors = 0;
        for (const auto &[key, value] : tables[1]) {
            StoreError e;
            std::string got;
            // Comparing values could not expose the foreign file, because its records are the
            // same. That is why the errors are counted and at least one is required below.
            if (current.get(1, key, &got, &e))
                QVERIFY(got == value);
            else
                QVERIFY(e.failed());
            errors += e.failed();
        }
        QVERIFY(errors > 0);
        QVERIFY(current.check([](const std::string &) {}) > 0);
    }
}

// Copies of a store damaged in every way a disk or a careless copy can: each is refused at open, or every read
// gives the written answer or an error, and the check finds the damage.
void TestEngineSegment::damageFuzz()
{
    // A variable that is set but holds no number counts as 0. No copy is then made, and the final
    // check that some were refused fails.
    const int copies = qEnvironmentVariableIsSet("QUORVANE_STORE_FUZZ_COPIES")
        ? qEnvironmentVariableIntValue("QUORVANE_STORE_FUZZ_COPIES")
        : 300;
    // Without the variable the seed is 0, so an ordinary run damages the same bytes each time.
    const auto seed = std::uint32_t(qEnvironmentVariableIntValue("QUORVANE_STORE_FUZZ_SEED"));
    QTemporaryDir dir;
    const Spec spec = fuzzSpec();
    const QString clean = dir.filePath(QStringLiteral("clean")), foreign = dir.filePath(QStringLiteral("foreign"));
    QVERIFY(write(clean, spec).isEmpty());
    // The same records again: same shape, same offsets, another index.
    QVERIFY(write(foreign, spec).isEmpty());
    const std::vector<Records> tables { all(spec.segments[0]), all(spec.segments[1]) };
    // Same order as the tables in fuzzSpec(), because readAll pairs names and records by position.
    const std::vector<std::string> names { "names", "pages" };
    QStringList files = QDir(clean).entryList(QDir::Files);
    QVERIFY(files.contains(QLatin1String(SegmentFormat::kTocName)));
    std::map<QString, QByteArray> original, other;
    for (const QString &f : files) {
        original[f] = readFile(QDir(clean).filePath(f));
        other[f] = readFile(QDir(foreign).filePath(f));
        // damage() splices from the other index at equal offsets, so the two files must match in
        // size.
        QCOMPARE(original[f].size(), other[f].size());
    }
    const QString copy = dir.filePath(QStringLiteral("copy"));
    std::mt19937 random(seed);
    auto below = [&](std::uint32_t n) { return std::uint32_t(random() % n); };
    // `unchanged` copies are left out of the other tallies. A copy can count under wrong, unseen
    // and withErrors at once, so the numbers need not add up to the number of copies.
    quint64 refused = 0, withErrors = 0, wrong = 0, unseen = 0, unchanged = 0;
    static const char *const kKinds[]
        = { "bit flips", "byte run", "truncation", "zeroed block", "foreign block", "foreign segment" };
    for (int n = 0; n < copies; ++n) {
        // Starts from an empty folder, so nothing from the previous copy remains.
        QDir(copy).removeRecursively();
        QDir().mkpath(copy);
        const QString target = files[int(below(std::uint32_t(files.size())))];
        // QByteArray shares its data until one side is modified, so damaging this copy leaves the
        // stored bytes intact for later rounds.
        QByteArray bytes = original[target];
        const int kind = int(below(6));
        const std::uint32_t at = damage(&bytes, other[target], kind, random);
        for (const QString &f : files)
            QVERIFY(writeFile(QDir(copy).filePath(f), f == target ? bytes : original[f]));
        // Some damage changes nothing, such as flips that cancel out or a spliced piece that is
        // equal in both indexes. Such a copy is valid, and expecting the check to complain about
        // it would be wrong.
        if (bytes == original[target]) {
            ++unchanged;
            continue;
        }
        const Outcome outcome = readAll(copy, tables, names);
        refused += outcome.refused;
        withErrors += !outcome.refused && outcome.errors > 0;
        if (outcome.wrong > 0) {
            ++wrong;
            // All draws come from one generator, so copy n depends on those before it. To repeat
            // it, set the same seed and ask for at least n + 1 copies.
            qWarning("copy %d (%s in %s, byte %u, seed %u): %s", n, kKinds[kind], qPrintable(target), at, seed,
                outcome.firstWrong.c_str());
        }
        // Every byte of a store is under a checksum: damage that opens is found by the check.
        if (!outcome.refused && outcome.damage == 0) {
            ++unseen;
            qWarning("copy %d (%s in %s, byte %u, seed %u): the check found nothing", n, kKinds[kind],
                qPrintable(target), at, seed);
        }
    }
    qInfo("%d damaged copies: %llu refused at open, %llu opened with read errors, %llu wrong, %llu unseen, "
          "%llu unchanged",
        copies, refused, withErrors, wrong, unseen, unchanged);
    QCOMPARE(wrong, quint64(0));
    QCOMPARE(unseen, quint64(0));
    // Guards against a fuzz that does nothing: among this many copies some must have been stopped
    // at open.
    QVERIFY(refused > 0);
}

namespace {

// Pages of two sites from a few hosts, with titles that do not repeat, so that the blocks are many and distinct.
std::vector<std::vector<PageEntry>> fuzzPages()
{
    std::vector<std::vector<PageEntry>> sites(2);
    std::mt19937 random(7);
    for (std::size_t site = 0; site < sites.size(); ++site) {
        // The first site gets 300 pages and the second 390, so a mix-up of the two sites shows in
        // the counts as well.
        for (std::uint32_t n = 0; n < 300 + 90 * site; ++n) {
            PageEntry e;
            // The site number and the scrambled page number make every address unique across both
            // sites. The test relies on this when it treats a hit on another page as wrong.
            e.url = "http://h" + std::to_string(n % 23) + ".test/" + std::to_string(site) + "/"
                + std::to_string(n * 7919 % 100003);
            e.title = valueOf(random, 20 + n % 40);
            e.date = "2024-05-18T01:58:10Z";
            e.warcFile = "CC-MAIN-test-" + std::to_string(n % 3) + ".warc.gz";
            e.warcOffset = n * 1000ull;
            e.warcLength = 900 + n % 100;
            e.status = 200;
            e.links.push_back(PageLink { "http://site" + std::to_string(site) + ".test/", "A@/href", "x", 0 });
            sites[site].push_back(std::move(e));
        }
        // A page's position after this sort is the number writePages stores it under and the one
        // the test later asks for.
        std::sort(sites[site].begin(), sites[site].end(),
            [](const PageEntry &a, const PageEntry &b) { return a.url < b.url; });
    }
    return sites;
}

// Writes the pages in order of site and number, then the metadata, then finishes. Returns an empty
// string on success and stops at the first failure with its text.
QString writePages(const QString &folder, const std::vector<std::vector<PageEntry>> &sites)
{
    PageIndexWriter writer;
    QString error;
    if (!writer.create(folder, &error))
        return error;
    for (std::size_t site = 0; site < sites.size(); ++site)
        for (std::uint32_t n = 0; n < sites[site].size(); ++n)
            if (!writer.addPage(std::uint16_t(site), n, sites[site][n], &error))
                return error;
    // Each site's entry holds tab-separated fields: "site.0" becomes "site0.test", 300 and 300.
    for (std::size_t site = 0; site < sites.size(); ++site)
        if (!writer.setMeta("site." + std::to_string(site),
                "site" + std::to_string(site) + ".test\t" + std::to_string(sites[site].size()) + "\t"
                    + std::to_string(sites[site].size()),
                &error))
            return error;
    if (!writer.setMeta("sites", std::to_string(sites.size()), &error) || !writer.setMeta("scope", "site", &error)
        || !writer.finish(&error))
        return error;
    return {};
}

} // namespace

// The page index over the store: a damaged or foreign copy is refused at open, or each answer is the page written
// or an error, and the check finds the damage.
void TestEngineSegment::pageIndexDamageFuzz()
{
    const int copies = qEnvironmentVariableIsSet("QUORVANE_STORE_FUZZ_COPIES")
        ? qEnvironmentVariableIntValue("QUORVANE_STORE_FUZZ_COPIES")
        : 150;
    const auto seed = std::uint32_t(qEnvironmentVariableIntValue("QUORVANE_STORE_FUZZ_SEED"));
    QTemporaryDir dir;
    const auto sites = fuzzPages();
    const QString clean = dir.filePath(QStringLiteral("clean")), foreign = dir.filePath(QStringLiteral("foreign"));
    // Comparing with an empty string instead of testing isEmpty() makes a failure print the
    // writer's error.
    QCOMPARE(writePages(clean, sites), QString());
    QCOMPARE(writePages(foreign, sites), QString());
    const QStringList files = QDir(clean).entryList(QDir::Files);
    std::map<QString, QByteArray> original, other;
    for (const QString &f : files) {
        original[f] = readFile(QDir(clean).filePath(f));
        other[f] = readFile(QDir(foreign).filePath(f));
        QCOMPARE(original[f].size(), other[f].size());
    }
    {
        // The undamaged index has to open and pass its check first; otherwise later findings could
        // not be put down to the damage. The scope closes it before the copies are made.
        PageIndex index;
        QString error;
        QVERIFY2(index.open(clean, &error), qPrintable(error));
        QCOMPARE(index.check([](const std::string &what) { qWarning("%s", what.c_str()); }), quint64(0));
    }
    const QString copy = dir.filePath(QStringLiteral("copy"));
    std::mt19937 random(seed);
    quint64 refused = 0, withErrors = 0, wrong = 0, unseen = 0, unchanged = 0;
    for (int n = 0; n < copies; ++n) {
        QDir(copy).removeRecursively();
        QDir().mkpath(copy);
        const QString &target = files[int(random() % std::uint32_t(files.size()))];
        QByteArray bytes = original[target];
        const int kind = int(random() % 6);
        const std::uint32_t at = damage(&bytes, other[target], kind, random);
        for (const QString &f : files)
            QVERIFY(writeFile(QDir(copy).filePath(f), f == target ? bytes : original[f]));
        if (bytes == original[target]) {
            ++unchanged;
            continue;
        }
        PageIndex index;
        QString error;
        // Refusal is an accepted outcome, and there is no open index left to read or check.
        if (!index.open(copy, &error)) {
            ++refused;
            continue;
        }
        std::string firstWrong;
        quint64 errors = 0;
        // Bounded by both counts, since a damaged copy may open with fewer sites than were
        // written.
        for (std::size_t site = 0; site < sites.size() && site < index.sites().size(); ++site) {
            for (std::uint32_t o = 0; o < sites[site].size(); ++o) {
                PageEntry read;
                ReadError e;
                if (index.page(std::uint16_t(site), o, &read, &e)) {
                    if (!(read == sites[site][o]) && firstWrong.empty())
                        firstWrong = "page " + std::to_string(o) + " of site " + std::to_string(site);
                } else {
                    ++errors;
                }
                // Looks the page up by its address as well, a second path to the same record; each
                // hit must name this very site and page.
                const auto found = index.findPage(sites[site][o].url, &e);
                for (const auto &[s, p] : found)
                    if ((s != site || p != o) && firstWrong.empty())
                        firstWrong = "the address of page " + std::to_string(o) + " of site " + std::to_string(site);
                // A page may be counted for both reads, which does no harm: only whether the total
                // is above zero is used.
                errors += e.failed();
            }
            PageSiteHosts hosts;
            ReadError e;
            errors += !index.siteHosts(std::uint16_t(site), &hosts, &e);
        }
        withErrors += errors > 0;
        if (!firstWrong.empty()) {
            ++wrong;
            qWarning("copy %d (kind %d in %s, byte %u, seed %u): %s", n, kind, qPrintable(target), at, seed,
                firstWrong.c_str());
        }
        if (index.check([](const std::string &) {}) == 0) {
            ++unseen;
            qWarning("copy %d (kind %d in %s, byte %u, seed %u): the check found nothing", n, kind, qPrintable(target),
                at, seed);
        }
    }
    qInfo("%d damaged page index copies: %llu refused at open, %llu opened with read errors, %llu wrong, %llu unseen, "
          "%llu unchanged",
        copies, refused, withErrors, wrong, unseen, unchanged);
    QCOMPARE(wrong, quint64(0));
    QCOMPARE(unseen, quint64(0));
    // As in damageFuzz, at least one copy has to be stopped at open, so a run without effective
    // damage cannot pass.
    QVERIFY(refused > 0);
}

// Creates a QCoreApplication only, so this test needs no display.
QTEST_GUILESS_MAIN(TestEngineSegment)
#include "tst_enginesegment.moc"
