// The build's node tables out of memory: the record sort (runs on disk, merged within few open files), and
// builds through it of unsorted releases and of ranks larger than the sort memory: the same index as in
// memory, and every ranks error on its line.
#include "indexer/IndexBuilder.h"
#include "indexer/RecordSort.h"
#include "store/Segment.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sys/resource.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <zlib.h>

namespace {

using Sorted = std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>>;

void writeGz(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    gzFile file = gzopen(QFile::encodeName(path).constData(), "wb1");
    QVERIFY(file);
    if (!text.isEmpty())
        QCOMPARE(gzwrite(file, text.constData(), unsigned(text.size())), int(text.size()));
    QCOMPARE(gzclose(file), Z_OK);
}

// Records with keys of the given kind; `first` a permutation, so that ties of the key are ordered by it
// and not by the order they were added in.
Sorted makeRecords(int count, const QString &kind)
{
    std::mt19937 random(7);
    std::vector<std::uint32_t> firsts(std::size_t(count), 0);
    for (int i = 0; i < count; ++i)
        firsts[std::size_t(i)] = std::uint32_t(i) * 3;
    std::shuffle(firsts.begin(), firsts.end(), random);
    Sorted records;
    for (int i = 0; i < count; ++i) {
        std::string key;
        if (kind == QLatin1String("few"))
            key = "com.k" + std::to_string(random() % 7);
        else if (kind == QLatin1String("long"))
            key = std::string(505, 'x') + std::to_string(100000 + random() % 900000);
        else
            key = "com.k" + std::to_string(random() % 100000) + (i % 3 ? ".www" : "");
        records.emplace_back(key, firsts[std::size_t(i)], std::uint32_t(random()));
    }
    return records;
}

// Adds the records spread over `threads` threads, each with a buffer of its own.
bool addAll(RecordSort &sort, const Sorted &records, int threads)
{
    std::atomic<bool> ok { true };
    std::vector<std::thread> group;
    group.reserve(std::size_t(threads));
    for (int t = 0; t < threads; ++t) {
        group.emplace_back([&, t] {
            RecordSort::Buffer buffer(sort, threads);
            for (std::size_t i = std::size_t(t); i < records.size(); i += std::size_t(threads)) {
                if (!buffer.add(std::get<0>(records[i]), std::get<1>(records[i]), std::get<2>(records[i]))) {
                    ok = false;
                    return;
                }
            }
            if (!buffer.finish())
                ok = false;
        });
    }
    for (std::thread &thread : group)
        thread.join();
    return ok;
}

bool readAll(RecordSort &sort, Sorted *out)
{
    auto source = sort.read();
    if (!source)
        return false;
    Record record;
    while (source->next(&record))
        out->emplace_back(std::string(record.key), record.first, record.second);
    return source->error().isEmpty();
}

bool leftovers(const QString &parent)
{
    return !QDir(parent).entryList({ QStringLiteral("*.tmp-*") }, QDir::AllEntries | QDir::Hidden).isEmpty();
}

QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
}

// A process limit lowered for one test and set back however it ends.
class Limit
{
public:
    Limit(int resource, rlim_t value)
        : m_resource(resource)
    {
        getrlimit(m_resource, &m_old);
        rlimit lowered = m_old;
        lowered.rlim_cur = value;
        setrlimit(m_resource, &lowered);
    }
    ~Limit() { setrlimit(m_resource, &m_old); }
    Limit(const Limit &) = delete;
    Limit &operator=(const Limit &) = delete;

private:
    int m_resource;
    rlimit m_old {};
};

// Every record of every table of an index but the build time: two builds of one release must agree.
std::map<std::string, std::string> indexContents(const QString &folder)
{
    std::map<std::string, std::string> contents;
    SegmentStore store;
    QString error;
    if (!store.open(folder, &error))
        return contents;
    for (const std::string name : { "meta", "names", "nameindex", "positions", "inlinks" }) {
        const int table = store.table(name);
        if (table < 0)
            continue;
        auto cursor = store.cursor(table);
        StoreError e;
        for (cursor.seek("", &e); cursor.valid(); cursor.next(&e)) {
            if (!(name == "meta" && cursor.key() == "built"))
                contents[std::string(name).append(1, '\0').append(cursor.key())] = std::string(cursor.value());
        }
        if (e.failed())
            contents["damaged"] = e.what;
    }
    return contents;
}

// A host release written by hand: vertex parts as given, two edge parts, the ranks lines after the header.
void writeRelease(const QString &folder, const std::vector<QByteArray> &vertexParts, const QByteArray &edges,
    const QList<QByteArray> &ranks)
{
    const QString bucket = QStringLiteral("projects/hyperlinkgraph/cc-main-nodes/host/");
    QByteArray vertexList, edgeList;
    for (std::size_t i = 0; i < vertexParts.size(); ++i) {
        const QString name = QStringLiteral("vertices/part-%1.gz").arg(i, 5, 10, QLatin1Char('0'));
        vertexList += (bucket + name + QLatin1Char('\n')).toUtf8();
        writeGz(folder + QLatin1Char('/') + name, vertexParts[i]);
    }
    const qsizetype half = edges.lastIndexOf('\n', edges.size() / 2) + 1;
    writeGz(folder + QStringLiteral("/edges/part-00000.gz"), edges.left(half));
    writeGz(folder + QStringLiteral("/edges/part-00001.gz"), edges.mid(half));
    edgeList = (bucket + QStringLiteral("edges/part-00000.gz\n") + bucket + QStringLiteral("edges/part-00001.gz\n"))
                   .toUtf8();
    writeGz(folder + QStringLiteral("/cc-main-nodes-host-vertices.paths.gz"), vertexList);
    writeGz(folder + QStringLiteral("/cc-main-nodes-host-edges.paths.gz"), edgeList);
    QByteArray ranksText = "#harmonicc_pos\t#harmonicc_val\t#pr_pos\t#pr_val\t#host_rev\n";
    for (const QByteArray &line : ranks)
        ranksText += line + '\n';
    writeGz(folder + QStringLiteral("/cc-main-nodes-host-ranks.txt.gz"), ranksText);
}

QByteArray ranksLine(qsizetype position, const std::string &name)
{
    return QByteArray::number(position) + '\t' + QByteArray::number(1e6 / double(position)) + "\t1\t0.5\t"
        + QByteArray::fromStdString(name);
}

// `count` hosts with links among them. Graph ids follow the names' order (as published) up to `shuffledFrom`,
// the rest are shuffled.
// The first `count - unranked` in hc order are ranked.
struct Graph
{
    std::vector<std::string> names; // by name order
    std::vector<std::uint32_t> graphId; // name order -> graph id
    std::vector<std::uint32_t> hcOrder; // name order indexes, the most central first
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links; // by name order

    Graph(int count, int shuffledFrom)
    {
        std::mt19937 random(11);
        std::set<std::string> distinct;
        while (int(distinct.size()) < count)
            distinct.insert("org.site" + std::to_string(random() % 1000000) + (random() % 2 ? ".www" : ""));
        names.assign(distinct.begin(), distinct.end());
        for (int i = 0; i < count * 4; ++i)
            links.emplace_back(random() % std::uint32_t(count), random() % std::uint32_t(count) / (1 + random() % 4));
        graphId.resize(names.size());
        std::iota(graphId.begin(), graphId.end(), 0);
        hcOrder = graphId;
        std::shuffle(hcOrder.begin(), hcOrder.end(), random);
        std::shuffle(graphId.begin() + shuffledFrom, graphId.end(), random);
    }
    QList<QByteArray> ranks(int unranked) const
    {
        QList<QByteArray> lines;
        for (std::size_t i = 0; i + std::size_t(unranked) < hcOrder.size(); ++i)
            lines.append(ranksLine(qsizetype(i) + 1, names[hcOrder[i]]));
        return lines;
    }
    void write(const QString &folder, const QList<QByteArray> &ranksLines) const
    {
        std::vector<std::uint32_t> byId(names.size());
        for (std::uint32_t i = 0; i < names.size(); ++i)
            byId[graphId[i]] = i;
        std::vector<QByteArray> parts(3);
        for (std::uint32_t id = 0; id < byId.size(); ++id)
            parts[id * 3 / byId.size()]
                += QByteArray::number(id) + '\t' + QByteArray::fromStdString(names[byId[id]]) + '\n';
        QByteArray edges;
        for (const auto &[from, to] : links)
            edges += QByteArray::number(graphId[from]) + '\t' + QByteArray::number(graphId[to]) + '\n';
        writeRelease(folder, parts, edges, ranksLines);
    }
};

// `namesPerFile` small cuts the names into many ranges, each joined and sorted on its own.
bool build(const QString &release, const QString &index, quint64 memory, IndexBuildStats *stats, QString *error,
    quint64 namesPerFile = 0)
{
    IndexBuildOptions options;
    options.threads = 3;
    options.sortMemory = memory;
    options.namesPerFile = namesPerFile;
    return buildIndex(release, index, options, stats, error);
}

constexpr quint64 kTiny = 16 << 10;
constexpr quint64 kAmple = 64 << 20;

} // namespace

class TestEngineNodes : public QObject
{
    Q_OBJECT

private slots:
    void sortsRecords_data();
    void sortsRecords();
    void mergesWithinTheOpenFileLimit();
    void diskFailuresReported_data();
    void diskFailuresReported();
    void runFileNameTakenByALink();
    void unsortedAndSpilledBuildTheSameIndex_data();
    void unsortedAndSpilledBuildTheSameIndex();
    void ranksErrorsOnTheirLine_data();
    void ranksErrorsOnTheirLine();
    void nameListedTwiceInAnUnsortedRelease_data();
    void nameListedTwiceInAnUnsortedRelease();
};

void TestEngineNodes::sortsRecords_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<quint64>("memory");
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("onDisk");
    QTest::newRow("nothing") << 0 << "distinct" << kAmple << 2 << false;
    QTest::newRow("in memory, four buffers") << 5000 << "distinct" << kAmple << 4 << false;
    QTest::newRow("many runs, one buffer") << 20000 << "distinct" << kTiny << 1 << true;
    QTest::newRow("many runs, four buffers") << 20000 << "distinct" << kTiny << 4 << true;
    QTest::newRow("equal keys, many runs") << 20000 << "few" << kTiny << 3 << true;
    QTest::newRow("equal keys, in memory") << 3000 << "few" << kAmple << 3 << false;
    QTest::newRow("511-byte keys, many runs") << 600 << "long" << kTiny << 2 << true;
}

void TestEngineNodes::sortsRecords()
{
    QFETCH(int, count);
    QFETCH(QString, keys);
    QFETCH(quint64, memory);
    QFETCH(int, threads);
    QFETCH(bool, onDisk);
    QTemporaryDir dir;
    const Sorted records = makeRecords(count, keys);
    Sorted expected = records;
    std::sort(expected.begin(), expected.end(), [](const auto &a, const auto &b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    Sorted got;
    {
        RecordSort sort(dir.path(), QStringLiteral("runs"), memory);
        QVERIFY2(addAll(sort, records, threads), qPrintable(sort.error()));
        QCOMPARE(sort.runFiles() > 0, onDisk);
        QVERIFY2(readAll(sort, &got), qPrintable(sort.error()));
    }
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
    QCOMPARE(filesIn(dir.path()), QStringList());
}

void TestEngineNodes::mergesWithinTheOpenFileLimit()
{
    QTemporaryDir dir;
    const Sorted records = makeRecords(120000, QStringLiteral("distinct"));
    Sorted expected = records;
    std::sort(expected.begin(), expected.end());
    const auto open = qsizetype(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
    Sorted got;
    {
        // Far more runs than descriptors are left: merged in several passes.
        Limit limit(RLIMIT_NOFILE, rlim_t(open + 24));
        RecordSort sort(dir.path(), QStringLiteral("runs"), 256 << 10);
        QVERIFY2(addAll(sort, records, 2), qPrintable(sort.error()));
        QVERIFY2(sort.runFiles() > std::uint64_t(open) + 24, qPrintable(QString::number(sort.runFiles())));
        QVERIFY2(readAll(sort, &got), qPrintable(sort.error()));
    }
    QVERIFY(got == expected);
    QCOMPARE(filesIn(dir.path()), QStringList());
}

void TestEngineNodes::diskFailuresReported_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("fileSizeLimit");
    QTest::addColumn<QString>("message");
    QTest::newRow("folder missing") << "missing" << false << "cannot create";
    QTest::newRow("a file for the folder") << "file" << false << "cannot create";
    QTest::newRow("disk full") << "" << true << "cannot write";
}

void TestEngineNodes::diskFailuresReported()
{
    QFETCH(QString, folder);
    QFETCH(bool, fileSizeLimit);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString where = folder.isEmpty() ? dir.path() : dir.filePath(folder);
    const Sorted records = makeRecords(50000, QStringLiteral("distinct"));
    // A write past the limit fails with EFBIG, as one past the end of the disk fails with ENOSPC.
    std::signal(SIGXFSZ, SIG_IGN);
    std::unique_ptr<Limit> limit;
    if (fileSizeLimit)
        limit = std::make_unique<Limit>(RLIMIT_FSIZE, rlim_t(8 << 10));
    RecordSort sort(where, QStringLiteral("runs"), 1 << 20);
    Sorted got;
    const bool ok = addAll(sort, records, 1) && readAll(sort, &got);
    limit.reset();
    QVERIFY(!ok);
    QVERIFY2(sort.error().contains(message), qPrintable(sort.error()));
    QVERIFY2(sort.error().contains(where + QStringLiteral("/runs-")), qPrintable(sort.error()));
    sort.clear();
    QCOMPARE(filesIn(dir.path()), QStringList { QStringLiteral("file") });
}

void TestEngineNodes::runFileNameTakenByALink()
{
    QTemporaryDir dir, elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("precious"));
    QFile file(target);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("keep");
    file.close();
    QVERIFY(QFile::link(target, dir.filePath(QStringLiteral("runs-0"))));
    {
        RecordSort sort(dir.path(), QStringLiteral("runs"), kTiny);
        QVERIFY(!addAll(sort, makeRecords(2000, QStringLiteral("distinct")), 1));
        QVERIFY2(sort.error().contains(QStringLiteral("runs-0: cannot create")), qPrintable(sort.error()));
    }
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("keep"));
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("runs-0"))).isSymLink());
}

void TestEngineNodes::unsortedAndSpilledBuildTheSameIndex_data()
{
    // Each row against the same graph built in memory from its published layout (or, with nodes left
    // unranked, which then follow in graph-id order, from the same layout).
    QTest::addColumn<int>("shuffledFrom");
    QTest::addColumn<int>("unranked");
    QTest::addColumn<quint64>("memory");
    QTest::addColumn<quint64>("namesPerFile");
    QTest::newRow("published, ranks on disk") << 3000 << 0 << kTiny << quint64(0);
    QTest::newRow("published, some unranked, ranks on disk") << 3000 << 70 << kTiny << quint64(0);
    QTest::newRow("unsorted, in memory") << 0 << 0 << kAmple << quint64(0);
    QTest::newRow("unsorted, on disk") << 0 << 0 << kTiny << quint64(0);
    QTest::newRow("unsorted, some unranked, on disk") << 0 << 70 << kTiny << quint64(0);
    QTest::newRow("sorted but the last part, in memory") << 2000 << 0 << kAmple << quint64(0);
    // Ranges that end inside a vertex part and between the parts; of one name each.
    QTest::newRow("published, ranges of 130 names, in memory") << 3000 << 0 << kAmple << quint64(130);
    QTest::newRow("published, some unranked, ranges of 130 names, on disk") << 3000 << 70 << kTiny << quint64(130);
    QTest::newRow("unsorted, ranges of 130 names, in memory") << 0 << 0 << kAmple << quint64(130);
    QTest::newRow("unsorted, some unranked, ranges of 130 names, on disk") << 0 << 70 << kTiny << quint64(130);
    QTest::newRow("sorted but the last part, ranges of one name") << 2000 << 0 << kAmple << quint64(1);
}

void TestEngineNodes::unsortedAndSpilledBuildTheSameIndex()
{
    QFETCH(int, shuffledFrom);
    QFETCH(int, unranked);
    QFETCH(quint64, memory);
    QFETCH(quint64, namesPerFile);
    QTemporaryDir dir;
    const Graph graph(3000, shuffledFrom);
    const Graph reference(3000, unranked == 0 ? 3000 : shuffledFrom);
    graph.write(dir.filePath(QStringLiteral("release")), graph.ranks(unranked));
    reference.write(dir.filePath(QStringLiteral("reference")), reference.ranks(unranked));
    QString error;
    IndexBuildStats stats, referenceStats;
    QVERIFY2(build(dir.filePath(QStringLiteral("reference")), dir.filePath(QStringLiteral("expected")), kAmple,
                 &referenceStats, &error),
        qPrintable(error));
    QCOMPARE(referenceStats.nodeRunFiles, quint64(0));
    QVERIFY2(build(dir.filePath(QStringLiteral("release")), dir.filePath(QStringLiteral("index")), memory, &stats,
                 &error, namesPerFile),
        qPrintable(error));
    QCOMPARE(stats.nodeRunFiles > 0, memory == kTiny);
    QCOMPARE(stats.nodes, quint64(3000));
    const auto expected = indexContents(dir.filePath(QStringLiteral("expected")));
    const auto got = indexContents(dir.filePath(QStringLiteral("index")));
    QVERIFY(expected.size() > 1000);
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
    QVERIFY(!leftovers(dir.path()));
    // Nothing of the build's own is left in the index: a build may replace it.
    QVERIFY2(
        build(dir.filePath(QStringLiteral("release")), dir.filePath(QStringLiteral("index")), memory, &stats, &error),
        qPrintable(error));
}

void TestEngineNodes::ranksErrorsOnTheirLine_data()
{
    // Changes to the ranks file's lines ("LINE=NAME": that line ranks NAME, a number for the name of that
    // line; "LINE:TEXT": the line replaced), the line the error must name, and what it says.
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("message");
    const QString unknown = QStringLiteral("not one of the graph's vertices"), twice = QStringLiteral("ranked twice");
    const QString longName = QStringLiteral("1500=com.") + QString(4996, QLatin1Char('x'));
    const struct
    {
        const char *name;
        QStringList changes;
        int line;
        QString message;
    } rows[] = {
        { "unknown name", { "1500=com.nowhere" }, 1500, unknown },
        { "ranked twice: the later line", { "2500=300" }, 2500, twice },
        { "ranked twice, then unknown", { "2500=300", "2800=com.nowhere" }, 2500, twice },
        { "unknown, then ranked twice", { "900=com.nowhere", "2500=300" }, 900, unknown },
        { "short line, then unknown", { "1200:5\t1\tcom.x", "2000=com.nowhere" }, 1200,
            "expected 5 tab-separated fields" },
        { "unknown, then short line", { "700=com.nowhere", "1200:5\t1\tcom.x" }, 700, unknown },
        { "position skipped after unknown", { "2990=com.nowhere", "2991:7\t1\t1\t0.5\torg.x" }, 2990, unknown },
        { "one line more than vertices", { "3002=10" }, 3002, twice },
        { "lines beyond the vertices", { "3002=10", "3003=11", "3004=com.nowhere" }, 3002, twice },
        // A name no vertex can have, longer than the sort takes a key.
        { "name of 5000 bytes", { longName }, 1500, unknown },
        { "unknown, then a name of 5000 bytes", { "900=com.nowhere", longName }, 900, unknown },
        { "name of 5000 bytes, then unknown", { longName, "2000=com.nowhere" }, 1500, unknown },
    };
    for (const auto &row : rows) {
        for (const char *where :
            { "on disk", "in memory", "in ranges of 100 names, on disk", "in ranges of 100 names, in memory" })
            QTest::addRow("%s, %s", row.name, where) << row.changes << row.line << row.message;
    }
}

void TestEngineNodes::ranksErrorsOnTheirLine()
{
    QFETCH(QStringList, changes);
    QFETCH(int, line);
    QFETCH(QString, message);
    const bool onDisk = QByteArray(QTest::currentDataTag()).endsWith("on disk");
    const quint64 namesPerFile = QByteArray(QTest::currentDataTag()).contains("ranges of 100") ? 100 : 0;
    QTemporaryDir dir;
    const Graph graph(3000, 3000);
    QList<QByteArray> ranks = graph.ranks(0);
    auto nameOn = [&](int number) { return ranks[number - 2].split('\t').last().toStdString(); };
    for (const QString &change : changes) {
        const qsizetype cut = change.indexOf(QRegularExpression(QStringLiteral("[=:]")));
        const int number = change.left(cut).toInt();
        const QString rest = change.mid(cut + 1);
        QByteArray text;
        if (change[cut] == QLatin1Char(':'))
            text = rest.toUtf8();
        else
            text = ranksLine(number - 1, rest[0].isDigit() ? nameOn(rest.toInt()) : rest.toStdString());
        if (number - 2 == ranks.size())
            ranks.append(text);
        else
            ranks[number - 2] = text;
    }
    const QString release = dir.filePath(QStringLiteral("release"));
    graph.write(release, ranks);
    QString error;
    IndexBuildStats stats;
    QVERIFY(
        !build(release, dir.filePath(QStringLiteral("index")), onDisk ? kTiny : kAmple, &stats, &error, namesPerFile));
    QVERIFY2(error.contains(QStringLiteral("cc-main-nodes-host-ranks.txt.gz line %1: ").arg(line)), qPrintable(error));
    QVERIFY2(error.contains(message), qPrintable(error));
    QVERIFY(!leftovers(dir.path()));
}

void TestEngineNodes::nameListedTwiceInAnUnsortedRelease_data()
{
    QTest::addColumn<quint64>("memory");
    QTest::addColumn<quint64>("namesPerFile");
    QTest::newRow("on disk") << kTiny << quint64(0);
    QTest::newRow("in memory") << kAmple << quint64(0);
    // A range may end between a name's two listings' ranks lines' neighbours: each range joins on its own.
    QTest::newRow("ranges of 50 names, on disk") << kTiny << quint64(50);
    QTest::newRow("ranges of 50 names, in memory") << kAmple << quint64(50);
}

void TestEngineNodes::nameListedTwiceInAnUnsortedRelease()
{
    QFETCH(quint64, memory);
    QFETCH(quint64, namesPerFile);
    QTemporaryDir dir;
    // Many names, so that the tiny budget sorts them in runs; two of them come twice. Each is read as one
    // node, the later listing's links merged into it, and named in a warning with both places.
    const Graph graph(3000, 0);
    std::vector<std::uint32_t> byId(3000);
    for (std::uint32_t i = 0; i < 3000; ++i)
        byId[graph.graphId[i]] = i;
    std::vector<QByteArray> parts(3);
    std::set<std::string> gone;
    for (std::uint32_t id = 0; id < 3000; ++id) {
        std::string name = graph.names[byId[id]];
        if (id == 2900 || id == 2100)
            gone.insert(name);
        if (id == 2900)
            name = graph.names[byId[5]];
        if (id == 2100)
            name = graph.names[byId[1700]];
        parts[id / 1000] += QByteArray::number(id) + '\t' + QByteArray::fromStdString(name) + '\n';
    }
    QList<QByteArray> ranks;
    for (std::uint32_t i : graph.hcOrder) {
        if (!gone.count(graph.names[i]))
            ranks.append(ranksLine(ranks.size() + 1, graph.names[i]));
    }
    // Links to each listing of a repeated name, and from each.
    const QByteArray edges = "2900\t17\n5\t17\n17\t2900\n18\t5\n2100\t1700\n";
    const QString release = dir.filePath(QStringLiteral("release"));
    writeRelease(release, parts, edges, ranks);
    QString error;
    IndexBuildStats stats;
    const QString folder = dir.filePath(QStringLiteral("index"));
    QVERIFY2(build(release, folder, memory, &stats, &error, namesPerFile), qPrintable(error));
    QCOMPARE(stats.nodes, quint64(2998));
    const auto warning = [&](std::uint32_t first, std::uint32_t again) {
        const auto where = [&](std::uint32_t id) {
            return QStringLiteral("%1/vertices/part-%2.gz line %3")
                .arg(release)
                .arg(id / 1000, 5, 10, QLatin1Char('0'))
                .arg(id % 1000 + 1);
        };
        return QStringLiteral(
            "\"%1\" is listed again at %2 (first at %3): read as one node, its links and hosts together")
            .arg(QString::fromStdString(graph.names[byId[first]]), where(again), where(first));
    };
    QStringList expected { warning(5, 2900), warning(1700, 2100) };
    if (graph.names[byId[1700]] < graph.names[byId[5]])
        std::swap(expected[0], expected[1]);
    QCOMPARE(stats.warnings, expected);
    LinkIndex index;
    QVERIFY2(index.open(folder, &error), qPrintable(error));
    QCOMPARE(index.nodeCount(), quint64(2998));
    const auto idOf = [&](std::uint32_t graphId) { return *index.find(graph.names[byId[graphId]]); };
    std::vector<quint32> got;
    // One node: linked from both 17 and 18, and linking 17 once; a link between its two listings is none.
    QCOMPARE(index.inlinks(idOf(5), 0, 10, &got), quint64(2));
    QCOMPARE(std::set<quint32>(got.begin(), got.end()), std::set<quint32>({ idOf(17), idOf(18) }));
    QCOMPARE(index.inlinks(idOf(17), 0, 10, &got), quint64(1));
    QCOMPARE(got, std::vector<quint32>({ idOf(5) }));
    QCOMPARE(index.inlinks(idOf(1700), 0, 10, &got), quint64(0));
    QCOMPARE(stats.selfLinks, quint64(1));
    QVERIFY(!leftovers(dir.path()));
}

QTEST_GUILESS_MAIN(TestEngineNodes)
#include "tst_enginenodes.moc"
