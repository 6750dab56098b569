// The build's reading and sorting: gzip lines as both readers hand them out, runs merged without duplicates,
// threads that carry what they throw back, and whole builds that depend on them.
#include "../reports/Mounts.h"
#include "ExpectedIndex.h"
#include "graphgen/GraphGen.h"
#include "indexer/EdgeRuns.h"
#include "indexer/GzipLines.h"
#include "indexer/IndexBuilder.h"
#include "pool/Parallel.h"
#include "store/IndexFormat.h"
#include "store/LinkIndex.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <map>
#include <new>
#include <random>
#include <set>
#include <zlib.h>

namespace {

// One gzip member of `text`.
QByteArray member(const QByteArray &text)
{
    // Zeroed so that zlib finds null allocator hooks and falls back on its own malloc and free.
    z_stream z {};
    // Window bits of 15 + 16 ask zlib for the gzip wrapper, a header before the deflate data and
    // an 8-byte trailer after it; plain 15 would give a zlib stream instead. The rows that cut or
    // flip bytes near the end count on that trailer.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // Room for the worst case up front, so that the single deflate call with Z_FINISH can end the
    // stream without a loop for more output. The buffer is cut to the bytes really written
    // afterwards.
    QByteArray out(qsizetype(deflateBound(&z, uLong(text.size()))) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.constData()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(qsizetype(z.total_out));
    deflateEnd(&z);
    return out;
}

// Makes the parent folders first, so a test can name a file in a release folder that does not
// exist yet. Returns void because QVERIFY and QCOMPARE leave by a bare return; a failure here is
// recorded against the running test but ends only this helper, not its caller.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray manyLines(int count)
{
    QByteArray text;
    for (int i = 0; i < count; ++i)
        text += QByteArray::number(i) + '\t' + QByteArray::number(qint64(i) * 7919 % 100003) + '\n';
    return text;
}

// What one reader made of a file. Lines handed out before a failure stay in the list beside the
// error, so a filled list does not mean success; an empty error does.
struct Read
{
    QList<QByteArray> lines;
    QString error;
};

// Reads through next(), copying each view into a byte array of its own. It also checks the
// reader's numbering as it goes: after the nth line lineNumber() must be n. A mismatch is reported
// as an error, which fails the rows that expect none.
Read readByLine(const QString &path)
{
    Read out;
    GzipLines lines;
    if (Result<void> opened = lines.open(path); !opened) {
        out.error = errorText(opened.error());
        return out;
    }
    std::string_view line;
    while (lines.next(&line)) {
        out.lines.append(QByteArray(line.data(), qsizetype(line.size())));
        if (lines.lineNumber() != quint64(out.lines.size()))
            out.error = QStringLiteral("line number %1 after %2 lines").arg(lines.lineNumber()).arg(out.lines.size());
    }
    // Asked after the loop, because next() returns false both at the end of the file and on a
    // failure. The reader's own error replaces a numbering complaint noted above.
    if (lines.failed())
        out.error = lines.error();
    return out;
}

// The same reading through nextBlock(), turned back into single lines so that both readers can be
// held to one expected list.
Read readByBlock(const QString &path)
{
    Read out;
    GzipLines lines;
    if (Result<void> opened = lines.open(path); !opened) {
        out.error = errorText(opened.error());
        return out;
    }
    std::string block;
    std::uint64_t first = 0;
    while (lines.nextBlock(&block, &first)) {
        if (first != quint64(out.lines.size()) + 1)
            out.error = QStringLiteral("a block from line %1 after %2 lines").arg(first).arg(out.lines.size());
        QByteArray bytes(block.data(), qsizetype(block.size()));
        // One closing newline goes, since split() would make an extra empty line of it. Just one:
        // "a\n\nb\n" becomes "a\n\nb" and splits into "a", "" and "b", so real empty lines
        // survive. A block whose last line has no newline is left as it is.
        if (bytes.endsWith('\n'))
            bytes.chop(1);
        out.lines.append(bytes.split('\n'));
    }
    if (lines.failed())
        out.error = lines.error();
    return out;
}

// The sources of each target as the merge hands them over, decoded from the stored layout: the count, the
// distance back to the target before, the skip entries, then the deltas.
std::map<std::uint32_t, std::vector<std::uint32_t>> mergeAll(
    EdgeRuns &runs, int threads, std::uint64_t memory, bool *ok)
{
    // The callback below changes this map and the previous target without a lock, so it counts on
    // being called for one target at a time, in rising order, however many threads merge.
    std::map<std::uint32_t, std::vector<std::uint32_t>> out;
    std::int64_t previous = -1;
    *ok = runs.merge(threads, memory, [&](std::uint32_t target, std::string_view value, std::uint64_t count) {
        // The varints start after the first 4 bytes of the value, which are not checked here. The
        // pointer is used only once the size test below has shown that those 4 bytes are there.
        const auto *p = reinterpret_cast<const unsigned char *>(value.data()) + 4;
        const auto *end = reinterpret_cast<const unsigned char *>(value.data()) + value.size();
        std::uint64_t n = 0, back = 0, delta = 0, source = 0;
        if (value.size() < 4 || !IndexFormat::readVarint(&p, end, &n) || !IndexFormat::readVarint(&p, end, &back))
            return false;
        // The first target must store a distance of 0 and later ones the gap to the target before:
        // 17 followed by 20 stores 3. A target left out or handed over out of turn breaks the
        // chain.
        if (back != (previous < 0 ? 0 : target - std::uint64_t(previous)))
            return false;
        previous = target;
        // Steps over the skip entries, 12 bytes for each segment of sources after the first. With
        // n sources the segments are n / kInlinkSegment rounded up, so a target that fits one
        // segment has no entries and the step is 0. It needs n to be at least 1.
        p += (n + IndexFormat::kInlinkSegment - 1) / IndexFormat::kInlinkSegment * 12 - 12;
        // A target handed over twice would append to the same list, and the size check at the end
        // would then fail.
        std::vector<std::uint32_t> &sources = out[target];
        while (p < end && IndexFormat::readVarint(&p, end, &delta)) {
            // Deltas add up from 0, so the first is the source itself: 7, 31, 31 decodes to 7, 38,
            // 69. The sum runs straight through segment borders.
            source += delta;
            sources.push_back(std::uint32_t(source));
        }
        // Three counts must agree, the stored one, the one passed beside the value and the number
        // decoded, and the value must be used up to its last byte.
        return n == count && sources.size() == n && p == end;
    });
    return out;
}

} // namespace

// Qt Test calls the private slots in turn; a slot ending in _data fills the table of rows for the
// slot of the same name, which then runs once per row.
class TestEngineBuild : public QObject
{
    Q_OBJECT

private slots:
    void gzipLines_data();
    void gzipLines();
    void mergeDropsDuplicatesAcrossRuns_data();
    void mergeDropsDuplicatesAcrossRuns();
    void threadsCarryTheirExceptions();
    void lastEdgeWithoutNewline();
    void endlessLineInARelease();
    void linksCutToNothingRefused_data();
    void linksCutToNothingRefused();
    void fullDiskNamedAsSuch();
};

void TestEngineBuild::gzipLines_data()
{
    // The file's bytes; the lines both readers must hand out, or the error they must end with.
    QTest::addColumn<QByteArray>("bytes");
    // Compared only in rows without an error. Rows that expect one leave it empty, although a
    // reader may well hand out lines before it meets the damage.
    QTest::addColumn<QList<QByteArray>>("expected");
    QTest::addColumn<QString>("error");
    using Lines = QList<QByteArray>;
    const QByteArray edges = member("0\t1\n0\t2\n");
    QTest::newRow("lines") << edges << Lines { "0\t1", "0\t2" } << QString();
    QTest::newRow("last line without a newline") << member("a\nb") << Lines { "a", "b" } << QString();
    QTest::newRow("empty lines kept") << member("a\n\nb\n") << Lines { "a", "", "b" } << QString();
    QTest::newRow("empty file") << QByteArray() << Lines {} << QString();
    // Gzip files may be joined end to end, and the members read as one text. The next row shows
    // that a member's end is no line end: "b" and "c" on either side of it make the line "bc".
    QTest::newRow("several members") << member("a\n") + member("b\nc\n") << Lines { "a", "b", "c" } << QString();
    QTest::newRow("a line across members") << member("a\nb") + member("c\n") << Lines { "a", "bc" } << QString();
    QTest::newRow("an empty member") << member("a\n") + member("") + member("b\n") << Lines { "a", "b" } << QString();
    // Enough text to need many reads. It is cut into members at a fixed byte, without regard to
    // where a line ends, and the last newline is dropped before splitting so that the expected
    // list gets no empty entry.
    const QByteArray many = manyLines(300000);
    Lines manyExpected = many.chopped(1).split('\n');
    QTest::newRow("many blocks, many members")
        << member(many.left(1500001)) + member(many.mid(1500001)) << manyExpected << QString();
    // The limit counts the bytes of the line without its newline: exactly kMaxLineBytes passes,
    // and the next row adds one byte and is refused. The number is also spelled out in the
    // expected messages, so changing the constant means changing them too.
    const QByteArray longest(qsizetype(GzipLines::kMaxLineBytes), 'x');
    QTest::newRow("a line at the limit") << member("a\n" + longest + "\nb\n") << Lines { "a", longest, "b" }
                                         << QString();
    QTest::newRow("a line past the limit")
        << member("a\n" + longest + "y\nb\n") << Lines {} << QStringLiteral("line 2: a line longer than 65536 bytes");
    // What a tester made: a small file of one endless line.
    QTest::newRow("one endless line") << member(QByteArray(8 << 20, 'a')) << Lines {}
                                      << QStringLiteral("line 1: a line longer than 65536 bytes");
    QTest::newRow("an endless last line") << member(manyLines(5) + QByteArray(3 << 20, 'a')) << Lines {}
                                          << QStringLiteral("line 6: a line longer than 65536 bytes");
    // Ten bytes are the 8-byte trailer and the last 2 bytes of the deflate data. The next row cuts
    // 3 bytes and so stops inside the trailer, where the text itself is already complete.
    QTest::newRow("cut short") << edges.chopped(10) << Lines {}
                               << QStringLiteral("the gzip data ends early (truncated file)");
    QTest::newRow("trailer cut") << edges.chopped(3) << Lines {}
                                 << QStringLiteral("the gzip data ends early (truncated file)");
    QTest::newRow("second member cut") << edges + edges.chopped(10) << Lines {}
                                       << QStringLiteral("the gzip data ends early (truncated file)");
    // Changes every seventh byte between the header and the trailer, leaving both intact, so that
    // the damage has to be noticed in the compressed data.
    QByteArray flipped = member(many.left(100000));
    for (qsizetype i = 20; i < flipped.size() - 8; i += 7)
        flipped[i] = char(0x5a ^ flipped[i]);
    QTest::newRow("corrupt data") << flipped << Lines {} << QStringLiteral("bad gzip data");
    QByteArray badCrc = edges;
    // The trailer is the checksum in 4 bytes, then the length in 4. Six from the end is a byte of
    // the checksum, so the data unpacks without trouble and just the comparison fails.
    badCrc[badCrc.size() - 6] = char(badCrc[badCrc.size() - 6] ^ 1);
    QTest::newRow("wrong checksum") << badCrc << Lines {} << QStringLiteral("bad gzip data (checksum mismatch)");
    QTest::newRow("not gzip") << QByteArray("0\t1\n0\t2\n") << Lines {}
                              << QStringLiteral("bad gzip data (not a gzip header)");
    QTest::newRow("garbage after a member") << edges + "junk" << Lines {} << QStringLiteral("bad gzip data");
}

void TestEngineBuild::gzipLines()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QList<QByteArray>, expected);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.gz"));
    writeFile(path, bytes);
    // Both readers run before the loop starts and go through the same checks, which keeps the two
    // from drifting apart in lines or messages.
    for (const Read &read : { readByLine(path), readByBlock(path) }) {
        if (error.isEmpty()) {
            QVERIFY2(read.error.isEmpty(), qPrintable(read.error));
            QCOMPARE(read.lines.size(), expected.size());
            QVERIFY(read.lines == expected);
        } else {
            // The message has to open with the path and a line number; the row's own text may then
            // stand anywhere in it, so "bad gzip data" also matches a longer message.
            QVERIFY2(read.error.startsWith(path + QStringLiteral(" line ")), qPrintable(read.error));
            QVERIFY2(read.error.contains(error), qPrintable(read.error));
        }
    }
}

void TestEngineBuild::mergeDropsDuplicatesAcrossRuns_data()
{
    // Buffers of `capacity` keys each: a full one is written out as a run, what is left stays in memory.
    QTest::addColumn<int>("buffers");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("threads");
    // Sources of one target (20) beyond the rest: more links than a slice of the merge takes.
    QTest::addColumn<int>("heavy");
    // The plain edges alone are 3 * 1500 = 4500 keys, so one buffer of 50 fills many times over.
    // Six buffers of 100000, two rows down, never fill.
    QTest::newRow("runs on disk") << 1 << 50 << 1 << 0;
    QTest::newRow("runs on disk, merged on 4 threads") << 1 << 50 << 4 << 0;
    QTest::newRow("runs in memory") << 6 << 100000 << 2 << 0;
    QTest::newRow("both") << 3 << 64 << 3 << 0;
    // More runs than one merge reads in its memory: merged into fewer first.
    QTest::newRow("runs merged in two steps") << 1 << 8 << 1 << 0;
    // About 1.2 million keys spread over 4 buffers come to roughly 300000 each, well below the
    // capacity; with 30000 in the next row the same load spills again and again.
    QTest::newRow("a heavy target, runs in memory") << 4 << 1000000 << 3 << 400000;
    QTest::newRow("a heavy target, runs on disk") << 2 << 30000 << 4 << 400000;
}

void TestEngineBuild::mergeDropsDuplicatesAcrossRuns()
{
    QFETCH(int, buffers);
    QFETCH(int, capacity);
    QFETCH(int, threads);
    QFETCH(int, heavy);
    QTemporaryDir dir;
    EdgeRuns runs(dir.path());
    std::map<std::uint32_t, std::set<std::uint32_t>> expected;
    {
        std::vector<std::unique_ptr<EdgeRuns::Buffer>> sorting;
        // The buffers are built with a reference to the runs and are gone when this block ends,
        // before the merge starts.
        sorting.reserve(std::size_t(buffers));
        for (int b = 0; b < buffers; ++b)
            sorting.push_back(std::make_unique<EdgeRuns::Buffer>(runs, std::uint64_t(capacity), 20));
        // A fixed seed, so a failing row spreads its edges the same way when run again.
        std::mt19937 random(5);
        // Every edge several times, in buffers and runs far apart.
        for (int round = 0; round < 3; ++round) {
            for (std::uint32_t i = 0; i < 1500; ++i) {
                // For i = 130 the target is 130 % 37 = 19 and the source 4037 % 4000 = 37. Within
                // a round no source comes up twice, so the duplicates come from the three rounds
                // alone.
                const std::uint32_t target = i % 37, source = (i * 31 + 7) % 4000;
                expected[target].insert(source);
                // The target sits in the high 32 bits, so ordering the keys as plain numbers
                // orders them by target and then by source.
                QVERIFY(sorting[random() % sorting.size()]->add(std::uint64_t(target) << 32 | source));
            }
            for (std::uint32_t i = 0; i < std::uint32_t(heavy); ++i) {
                // The product stays below 2^32 for 400000 links. Each round shifts the sources by
                // one, so the rounds overlap in part: three times 400000 picks below 1000000 must
                // collide at least 200000 times.
                const std::uint32_t source = (i * 7919 + std::uint32_t(round)) % 1000000;
                expected[20].insert(source);
                QVERIFY(sorting[random() % sorting.size()]->add(std::uint64_t(20) << 32 | source));
            }
        }
        // Comes after the last add and before the merge, so that keys still sitting in a
        // part-filled buffer are counted too.
        for (auto &buffer : sorting)
            buffer->finish();
    }
    bool ok = false;
    const auto got = mergeAll(runs, threads, 64 << 20, &ok);
    QVERIFY2(ok, qPrintable(runs.error()));
    QCOMPARE(got.size(), expected.size());
    for (const auto &[target, sources] : expected) {
        const auto found = got.find(target);
        QVERIFY(found != got.end());
        // A set walks in rising order without repeats, so equality asks the merge for sorted
        // sources as well as for unique ones.
        QCOMPARE(found->second, std::vector<std::uint32_t>(sources.begin(), sources.end()));
    }
}

void TestEngineBuild::threadsCarryTheirExceptions()
{
    // A throw on one of the threads comes out of the loop, and the others take no new work.
    std::atomic<int> done { 0 };
    bool caught = false;
    try {
        parallelFor(4, 10000, [&](int i) {
            if (i == 3)
                throw std::bad_alloc();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            ++done;
        });
    } catch (const std::bad_alloc &) {
        caught = true;
    }
    QVERIFY(caught);
    // Had the loop run on after the throw, 9999 calls would have counted. The short sleep keeps
    // the other threads from getting through the work before the throw takes hold.
    QVERIFY2(done < 9000, qPrintable(QString::number(done)));

    // The stop action frees a thread that waits for the one that threw.
    std::mutex mutex;
    std::condition_variable wake;
    // Declared before the group, like the mutex and the condition variable, so that they outlive
    // the threads that use them.
    bool stopped = false;
    ThreadGroup group([&] {
        std::lock_guard lock(mutex);
        stopped = true;
        wake.notify_all();
    });
    group.start([&] {
        std::unique_lock lock(mutex);
        // The predicate covers the case where the other thread throws, and the stop action runs,
        // before this one has begun to wait; a bare wait would then miss the wake-up and sleep for
        // good.
        wake.wait(lock, [&] { return stopped; });
    });
    group.start([] { throw std::runtime_error("disk on fire"); });
    QString what;
    try {
        group.join();
    } catch (const std::runtime_error &e) {
        what = QString::fromUtf8(e.what());
    }
    QCOMPARE(what, QStringLiteral("disk on fire"));
    QVERIFY(stopped);
}

void TestEngineBuild::lastEdgeWithoutNewline()
{
    // The last edge of the file has no newline; it counts like the others.
    QTemporaryDir dir;
    const QString release = dir.filePath(QStringLiteral("d"));
    writeFile(release + QStringLiteral("/d-domain-vertices.txt.gz"),
        member("0\tcom.alpha\t3\n1\tcom.beta\t1\n2\torg.gamma\t12\n"));
    writeFile(release + QStringLiteral("/d-domain-edges.txt.gz"), member("0\t2\n1\t2\n") + member("2\t0\n2\t1"));
    writeFile(release + QStringLiteral("/d-domain-ranks.txt.gz"),
        member("#harmonicc_pos\t#harmonicc_val\t#pr_pos\t#pr_val\t#host_rev\t#n_hosts\n"
               "1\t9.0\t1\t0.5\torg.gamma\t12\n"
               "2\t8.0\t2\t0.3\tcom.alpha\t3\n"
               "3\t7.0\t3\t0.1\tcom.beta\t1"));
    QString error;
    IndexBuildStats stats;
    const QString folder = dir.filePath(QStringLiteral("index"));
    QVERIFY2(buildIndex(release, folder, IndexBuildOptions(), &stats, &error), qPrintable(error));
    QCOMPARE(stats.inputEdges, quint64(4));
    QCOMPARE(stats.edges, quint64(4));
    LinkIndex index;
    QVERIFY2(index.open(folder, &error), qPrintable(error));
    std::vector<quint32> got;
    // Only the last edge, "2\t1", points at com.beta, so its single inlink from org.gamma proves
    // that this edge was read.
    QCOMPARE(index.inlinks(*index.find("com.beta"), 0, 10, &got), quint64(1));
    QCOMPARE(got, std::vector<quint32> { *index.find("org.gamma") });
    QCOMPARE(index.rank(*index.find("com.beta")), 0);
}

void TestEngineBuild::endlessLineInARelease()
{
    // A single large edges file that turns into one endless line, refused with its file and line.
    QTemporaryDir dir;
    const QString release = dir.filePath(QStringLiteral("d"));
    writeFile(release + QStringLiteral("/d-domain-vertices.txt.gz"), member("0\tcom.alpha\t3\n1\tcom.beta\t1\n"));
    const QString edges = release + QStringLiteral("/d-domain-edges.txt.gz");
    QByteArray lines;
    for (int i = 0; i < 200000; ++i)
        lines += "0\t1\n";
    writeFile(edges, member(lines + QByteArray(16 << 20, '1')));
    writeFile(release + QStringLiteral("/d-domain-ranks.txt.gz"),
        member("#harmonicc_pos\t#harmonicc_val\t#pr_pos\t#pr_val\t#host_rev\t#n_hosts\n"
               "1\t9.0\t1\t0.5\tcom.alpha\t3\n"));
    QString error;
    IndexBuildOptions options;
    options.threads = 4;
    QVERIFY(!buildIndex(release, dir.filePath(QStringLiteral("index")), options, nullptr, &error));
    QVERIFY2(
        error.startsWith(edges + QStringLiteral(" line 200001: a line longer than 65536 bytes")), qPrintable(error));
}

void TestEngineBuild::linksCutToNothingRefused_data()
{
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("emptied"); // which edge files: "first" or "all"
    QTest::addColumn<QByteArray>("content"); // what they are made
    QTest::addColumn<QString>("error"); // after the file's name; empty: the build succeeds
    // A whole gzip stream with nothing in it, header and trailer included. It is not the same as
    // the 0-byte content of the rows above it, which is refused even when it is the one links
    // file.
    const QByteArray noLines = member(QByteArray());
    QTest::newRow("a 0-byte links file") << "domain"
                                         << "first" << QByteArray() << ": 0 bytes, so none of its links";
    QTest::newRow("a 0-byte links part") << "host"
                                         << "first" << QByteArray() << ": 0 bytes, so none of its links";
    QTest::newRow("a part of no lines beside parts of links")
        << "host"
        << "first" << noLines << ": holds no links where the release's other parts do";
    QTest::newRow("every part of no lines: a release of no links") << "host"
                                                                   << "all" << noLines << QString();
    QTest::newRow("a links file of no lines: the same") << "domain"
                                                        << "all" << noLines << QString();
}

// A links file or part that arrived empty is refused by its name rather than built into an index that lacks
// its links; only a release whose every links file is a whole stream of nothing is an index of no links.
void TestEngineBuild::linksCutToNothingRefused()
{
    QFETCH(QString, level);
    QFETCH(QString, emptied);
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString release = dir.filePath(QStringLiteral("release"));
    GraphGenOptions g;
    g.level = level == u"host" ? GraphLevel::Host : GraphLevel::Domain;
    g.nodes = 400;
    g.edges = 4000;
    g.parts = 2;
    QString why;
    GraphGenStats generated;
    QVERIFY2(generateGraph(release, g, &generated, &why), qPrintable(why));
    QStringList edgeFiles;
    // Edge files may lie in the release folder itself or as parts under edges; a folder that is
    // missing simply adds nothing. Sorting by name fixes which file counts as the first.
    for (const QString &sub : { QString(), QStringLiteral("/edges") }) {
        const QDir folder(release + sub);
        for (const QString &name :
            folder.entryList({ QStringLiteral("*edges.txt.gz"), QStringLiteral("part-*.gz") }, QDir::Files, QDir::Name))
            edgeFiles << folder.filePath(name);
    }
    QVERIFY(!edgeFiles.isEmpty());
    // A host release must have a second part, or emptying the first would leave no part with links
    // to compare it with.
    QVERIFY(g.level == GraphLevel::Domain || edgeFiles.size() > 1);
    for (const QString &file : emptied == u"all" ? edgeFiles : edgeFiles.mid(0, 1))
        writeFile(file, content);
    IndexBuildStats stats;
    QString got;
    const bool built = buildIndex(release, dir.filePath(QStringLiteral("index")), IndexBuildOptions(), &stats, &got);
    if (error.isEmpty()) {
        QVERIFY2(built, qPrintable(got));
        QCOMPARE(stats.edges, quint64(0));
        // The vertices were not touched, so the index still has its 400 nodes, just without links.
        QCOMPARE(stats.nodes, quint64(400));
    } else {
        QVERIFY(!built);
        QVERIFY2(got.startsWith(edgeFiles.first() + error), qPrintable(got));
        // A refused build must leave no index folder behind.
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("index"))));
    }
}

// A disk that fills while the index is written: the message says so, not the "Input/output error" the
// store's library makes of a write cut short.
void TestEngineBuild::fullDiskNamedAsSuch()
{
    TmpfsMount disk("100k");
    if (!disk.ok())
        QSKIP(qPrintable(QStringLiteral("needs a small tmpfs: ") + disk.reason()));
    QTemporaryDir dir;
    // The release goes to the ordinary temporary folder and only the index to the small mount, so
    // the space runs out in the build and not while the graph is generated.
    const QString release = dir.filePath(QStringLiteral("release"));
    GraphGenOptions g;
    g.level = GraphLevel::Host;
    g.nodes = 6000;
    g.edges = 100000;
    QString error;
    GraphGenStats generated;
    QVERIFY2(generateGraph(release, g, &generated, &error), qPrintable(error));
    QVERIFY(!buildIndex(release, disk.path(QStringLiteral("index")), IndexBuildOptions(), nullptr, &error));
    QVERIFY2(error.contains(QLatin1String("No space left on device")), qPrintable(error));
    // After the failure the mount must be empty again, with no half-written index on it.
    QCOMPARE(disk.entries(), QStringList());
}

// Supplies main() with a core application and no GUI, so no display is needed. The moc output is
// included below because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestEngineBuild)
#include "tst_enginebuild.moc"
