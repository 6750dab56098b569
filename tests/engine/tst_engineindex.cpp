// Index building and reading on generated and hand-written releases of both levels, and every kind of bad input.
#include "ExpectedIndex.h"
#include "graphgen/GraphGen.h"
#include "indexer/EdgeRuns.h"
#include "indexer/IndexBuilder.h"
#include "indexer/TerminalProgress.h"
#include "store/LinkIndex.h"

#include "store/Segment.h"
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <sys/resource.h>
#include <zlib.h>

// Lets ErrorKind travel through QVariant, which badInput_data and badInput need to pass it as a
// table column with addColumn and QFETCH.
Q_DECLARE_METATYPE(ErrorKind)

namespace {

// Writes text as one gzip file, making its folder first. Opening with "wb" empties a file that is
// already there, which is how tests swap a good file for a spoiled one. It returns void because
// the QVERIFY and QCOMPARE macros leave the function with a plain return on failure.
void writeGz(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    gzFile file = gzopen(QFile::encodeName(path).constData(), "wb");
    QVERIFY(file);
    // An empty text passes too: gzwrite returns 0, which equals its size. For a longer text a
    // result of 0 means an error and fails the comparison.
    QCOMPARE(gzwrite(file, text.constData(), unsigned(text.size())), int(text.size()));
    // Closing writes what zlib still holds and the gzip trailer, so a late write error shows up
    // here and not in gzwrite.
    QCOMPARE(gzclose(file), Z_OK);
}

// A small host release written by hand: 4 vertices in two parts, not sorted by name; a duplicate edge, a
// self-link and a vertex the ranks file leaves out.
void writeHandRelease(const QString &folder)
{
    // The lists name the parts with this bucket path in front, while the files lie directly under
    // the release folder. "projects/hyperlinkgraph/hand/host/edges/part-00000.gz" in a list
    // therefore stands for "edges/part-00000.gz" on disk, and the build has to match the two.
    const QString bucket = QStringLiteral("projects/hyperlinkgraph/hand/host/");
    writeGz(folder + QStringLiteral("/hand-host-vertices.paths.gz"),
        (bucket + QStringLiteral("vertices/part-00000.gz\n") + bucket + QStringLiteral("vertices/part-00001.gz\n"))
            .toUtf8());
    writeGz(folder + QStringLiteral("/hand-host-edges.paths.gz"),
        (bucket + QStringLiteral("edges/part-00000.gz\n") + bucket + QStringLiteral("edges/part-00001.gz\n")).toUtf8());
    writeGz(folder + QStringLiteral("/vertices/part-00000.gz"), "0\tcom.alpha\n1\tcom.beta\n");
    // Ids run on across the parts: part 0 ends with 1, so this one starts with 2. Some badInput
    // rows break exactly this rule.
    writeGz(folder + QStringLiteral("/vertices/part-00001.gz"), "2\tcom.gamma\n3\tcom.delta\n");
    // Five lines here and three in the next part make 8 input edges. Dropping the second "0 2" and
    // the self-link "1 1" leaves 6, the numbers handWrittenHostGraph expects.
    writeGz(folder + QStringLiteral("/edges/part-00000.gz"), "0\t1\n0\t2\n0\t2\n1\t1\n1\t2\n");
    writeGz(folder + QStringLiteral("/edges/part-00001.gz"), "2\t1\n3\t1\n3\t2\n");
    // The ranks order, not the vertex order, sets the ids in the index: beta 0, gamma 1, alpha 2.
    // Vertex 3, com.delta, has no line here and gets the id after them, 3.
    writeGz(folder + QStringLiteral("/hand-host-ranks.txt.gz"),
        "#harmonicc_pos\t#harmonicc_val\t#pr_pos\t#pr_val\t#host_rev\n"
        "1\t9.5E7\t2\t0.5\tcom.beta\n"
        "2\t8.0E7\t1\t0.3\tcom.gamma\n"
        "3\t7.0E6\t3\t0.1\tcom.alpha\n");
}

// Writes a release of the domain level: one file each for vertices and edges, with no parts and no
// path lists, and a host count as an extra last column in both vertices and ranks. The ranks order
// turns org.gamma, vertex 2, into index id 0.
void writeDomainRelease(const QString &folder)
{
    writeGz(
        folder + QStringLiteral("/d-domain-vertices.txt.gz"), "0\tcom.alpha\t3\n1\tcom.beta\t1\n2\torg.gamma\t12\n");
    writeGz(folder + QStringLiteral("/d-domain-edges.txt.gz"), "0\t2\n1\t2\n2\t0\n");
    writeGz(folder + QStringLiteral("/d-domain-ranks.txt.gz"),
        "#harmonicc_pos\t#harmonicc_val\t#pr_pos\t#pr_val\t#host_rev\t#n_hosts\n"
        "1\t9.0\t1\t0.5\torg.gamma\t12\n"
        "2\t8.0\t2\t0.3\tcom.alpha\t3\n"
        "3\t7.0\t3\t0.1\tcom.beta\t1\n");
}

// Returns true if parent holds an entry, hidden ones included, with ".tmp-" in its name. Tests
// pass the folder that the index sits in, so that anything a build leaves beside the index is
// found.
bool leftovers(const QString &parent)
{
    return !QDir(parent).entryList({ QStringLiteral("*.tmp-*") }, QDir::AllEntries | QDir::Hidden).isEmpty();
}

} // namespace

// Qt Test runs the private slots and takes the rows for a slot X from a slot named X_data, so both
// must be renamed together. Slots that need files work in a QTemporaryDir of their own and share
// no members, which keeps them independent of the order they run in. The class is defined in a
// .cpp file, so the moc file included at the end is needed for Q_OBJECT.
class TestEngineIndex : public QObject
{
    Q_OBJECT

private slots:
    void generatedGraphs_data();
    void generatedGraphs();
    void rankBlocksReused_data();
    void rankBlocksReused();
    void handWrittenHostGraph();
    void domainGraphKeepsHostCounts();
    void inlinkPages_data();
    void inlinkPages();
    void badInput_data();
    void badInput();
    void percentSignsInFolderNames_data();
    void percentSignsInFolderNames();
    void failedBuildKeepsTheIndexThere();
    void rebuildReplacesTheIndex();
    void refusesAFolderThatIsNotAnIndex();
    void interruptedBuildLeavesNothing();
    void lowOpenFileLimit();
    void openRefuses_data();
    void openRefuses();
    void generatorIsSeeded();
    void generatorListsEveryNameOnce_data();
    void generatorListsEveryNameOnce();
    void generatorRefusesANameTwice_data();
    void generatorRefusesANameTwice();
    void commandLine_data();
    void commandLine();
    void infoDescribesTheIndex();
    void progressLine();

private:
    // Builds a generated graph of `nodes` nodes and checks every node of the index.
    void generatedGraphs(quint64 nodes);
};

void TestEngineIndex::generatedGraphs_data()
{
    // QFETCH finds a column by its name and type, and a streamed value must have exactly the type
    // of its column. That is why the rows cast the level to int and the memory to quint64.
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("parts");
    QTest::addColumn<int>("threads");
    QTest::addColumn<quint64>("sortMemory");
    QTest::addColumn<bool>("runFiles");
    // A sort memory of a few hundred bytes makes every thread write dozens of runs: the external path.
    QTest::newRow("host, in memory") << int(GraphLevel::Host) << 5 << 3 << (quint64(64) << 20) << false;
    // The last column says whether the build must have written run files. The test compares it
    // with the build's own count, so a row meant for the disk cannot pass by sorting in memory.
    QTest::newRow("host, runs on disk") << int(GraphLevel::Host) << 5 << 3 << quint64(2400) << true;
    // Measured as in the row below, where 80000 bytes hold 5000 keys of 16 bytes, 800 bytes hold
    // 50 keys.
    QTest::newRow("host, one thread, runs") << int(GraphLevel::Host) << 3 << 1 << quint64(800) << true;
    // Runs of 5000 keys: the merge starts slices from places inside a run file, not only at its start.
    QTest::newRow("host, one thread, long runs") << int(GraphLevel::Host) << 3 << 1 << quint64(80000) << true;
    QTest::newRow("domain, in memory") << int(GraphLevel::Domain) << 4 << 2 << (quint64(64) << 20) << false;
    QTest::newRow("domain, runs on disk") << int(GraphLevel::Domain) << 4 << 2 << quint64(1600) << true;
}

void TestEngineIndex::rankBlocksReused_data()
{
    // The columns are those of generatedGraphs_data, because both slots run the same method, which
    // fetches these five by name. A column added there is needed here as well.
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("parts");
    QTest::addColumn<int>("threads");
    QTest::addColumn<quint64>("sortMemory");
    QTest::addColumn<bool>("runFiles");
    QTest::newRow("host, in memory") << int(GraphLevel::Host) << 5 << 4 << (quint64(64) << 20) << false;
    QTest::newRow("domain, runs on disk") << int(GraphLevel::Domain) << 4 << 3 << (quint64(1) << 20) << true;
}

// A ranks file of several blocks of lines: the blocks the parsers are done with are filled again.
void TestEngineIndex::rankBlocksReused()
{
    generatedGraphs(80000);
}

void TestEngineIndex::generatedGraphs()
{
    // A small graph is enough here: these rows vary level, parts, threads and sort memory, while
    // rankBlocksReused covers the large ranks file.
    generatedGraphs(3000);
}

void TestEngineIndex::generatedGraphs(quint64 nodes)
{
    // QFETCH reads the current row of whichever slot is running, so this shared method can serve
    // both generatedGraphs and rankBlocksReused.
    QFETCH(int, level);
    QFETCH(int, parts);
    QFETCH(int, threads);
    QFETCH(quint64, sortMemory);
    QFETCH(bool, runFiles);
    QTemporaryDir dir;
    GraphGenOptions gen;
    gen.level = GraphLevel(level);
    gen.nodes = nodes;
    gen.edges = 40000;
    gen.parts = parts;
    // A fixed seed gives the same release on each run, so that a failure can be repeated.
    gen.seed = 7;
    gen.threads = 2;
    // A node with a known name, looked up again at the end of the test to check its links.
    gen.sites = { { "test.example-garden", 300 } };
    const QString release = dir.filePath(QStringLiteral("release"));
    GraphGenStats genStats;
    QString error;
    QVERIFY2(generateGraph(release, gen, &genStats, &error), qPrintable(error));

    // The thread count and sort memory change how the index is built, not what it must hold: the
    // checks below are the same for each row, apart from runFiles.
    IndexBuildOptions options;
    options.threads = threads;
    options.sortMemory = sortMemory;
    IndexBuildStats stats;
    const QString folder = dir.filePath(QStringLiteral("index"));
    QVERIFY2(buildIndex(release, folder, options, &stats, &error), qPrintable(error));
    // Shows that the row took the path it is meant for, in memory or through run files. Without
    // this a change in the memory accounting could leave the external sort untested while the test
    // still passes.
    QCOMPARE(stats.runFiles > 0, runFiles);
    // Compared with the count the generator reports rather than with the number asked for in
    // gen.edges.
    QCOMPARE(stats.inputEdges, genStats.edges);
    QVERIFY(!leftovers(dir.path()));

    // The reference is worked out from the release files and not from the index, so a mistake in
    // the build does not slip into both sides of the comparison.
    const Expected expected = expectedIndex(release, GraphLevel(level));
    LinkIndex index;
    QVERIFY2(index.open(folder, &error), qPrintable(error));
    QCOMPARE(int(index.level()), level);
    QCOMPARE(index.nodeCount(), quint64(expected.names.size()));
    // The edge count is checked in two places, as the index stores it and as the build reports it.
    // Both exclude duplicates and self-links, unlike inputEdges.
    QCOMPARE(index.edgeCount(), expected.edges);
    QCOMPARE(stats.edges, expected.edges);
    quint64 withLinks = 0, most = 0;
    // One vector serves the whole loop. This works because inlinks replaces what the vector held,
    // a rule inlinkPages checks on its own.
    std::vector<quint32> got;
    for (quint32 id = 0; id < expected.names.size(); ++id) {
        // Each id is checked in both directions: from id to name, and from that name back to the
        // same id.
        const std::string name = index.name(id);
        QCOMPARE(QByteArray::fromStdString(name), expected.names[id]);
        QCOMPARE(index.find(name), std::optional<quint32>(id));
        if (GraphLevel(level) == GraphLevel::Domain)
            QCOMPARE(index.hostCount(id), expected.hosts[id]);
        // The largest 32-bit number as page size asks for the whole list at once. The return value
        // is the length of the full list, whatever the page.
        const quint64 total = index.inlinks(id, 0, 0xffffffffu, &got);
        QCOMPARE(total, quint64(expected.inlinks[id].size()));
        // A plain comparison with QFAIL lets the message name the node, which an id or two unequal
        // vectors would not tell.
        if (got != expected.inlinks[id])
            QFAIL(qPrintable(QStringLiteral("in-links of %1 differ").arg(QString::fromStdString(name))));
        withLinks += total > 0;
        most = std::max(most, total);
    }
    // The generator's skew: most nodes without in-links, a few with very many.
    QVERIFY2(withLinks < expected.names.size() / 4, qPrintable(QString::number(withLinks)));
    // The bound grows with the graph: for 40000 distinct links the longest list must have more
    // than 800 entries.
    QVERIFY2(most > expected.edges / 50, qPrintable(QString::number(most)));
    const auto garden = index.find("test.example-garden");
    QVERIFY(garden);
    // A page size of 0 and no vector ask for the count alone. The bound stays below the 300 given
    // in gen.sites, since an index does not count duplicates and self-links.
    QVERIFY(index.inlinks(*garden, 0, 0, nullptr) > 200);
    // Valid ids end at the size minus one, so this is the first id past the end. It must give an
    // empty name and not read outside the data.
    QCOMPARE(index.name(quint32(expected.names.size())), std::string());
    QVERIFY(!index.find("com.no-such-node"));
}

// Checks the numbering, the ranks, the folding of edges and the lookups on a graph small enough to
// work out by hand. The expected ids follow from the ranks file in writeHandRelease.
void TestEngineIndex::handWrittenHostGraph()
{
    QTemporaryDir dir;
    const QString release = dir.filePath(QStringLiteral("hand"));
    writeHandRelease(release);
    QString error;
    IndexBuildStats stats;
    const QString folder = dir.filePath(QStringLiteral("index"));
    QVERIFY2(buildIndex(release, folder, IndexBuildOptions(), &stats, &error), qPrintable(error));
    // Counts the lines read, five from the first edge part and three from the second, before
    // anything is dropped.
    QCOMPARE(stats.inputEdges, quint64(8));
    QCOMPARE(stats.edges, quint64(6)); // without the duplicate and the self-link

    LinkIndex index;
    QVERIFY2(index.open(folder, &error), qPrintable(error));
    QCOMPARE(index.level(), GraphLevel::Host);
    QCOMPARE(index.source(), QStringLiteral("hand"));
    // Numbered by centrality; the unranked delta last.
    const std::vector<std::string> byRank { "com.beta", "com.gamma", "com.alpha", "com.delta" };
    for (quint32 id = 0; id < byRank.size(); ++id) {
        QCOMPARE(index.name(id), byRank[id]);
        QCOMPARE(index.find(byRank[id]), std::optional<quint32>(id));
    }
    // 10 for the most central, 0 for the last, logarithmic between: 10 * (1 - ln(r + 1) / ln 4).
    QCOMPARE(index.rank(0), 10);
    // For r = 1 the formula gives 10 * (1 - ln 2 / ln 4) = 5.
    QCOMPARE(index.rank(1), 5);
    // For r = 2 it gives 10 * (1 - ln 3 / ln 4), about 2.08, which becomes 2.
    QCOMPARE(index.rank(2), 2);
    QCOMPARE(index.rank(3), 0);
    std::vector<quint32> got;
    // Id 0 is com.beta, vertex 1. Its links come from vertices 0, 2 and 3, that is alpha, gamma
    // and delta with the ids 2, 1 and 3. The list comes back in ascending id order, and beta's
    // link to itself is missing from it.
    QCOMPARE(index.inlinks(0, 0, 100, &got), quint64(3));
    QCOMPARE(got, (std::vector<quint32> { 1, 2, 3 }));
    // Id 1 is com.gamma, vertex 2. The link from alpha stands twice in the release but gives a
    // single entry, id 2.
    QCOMPARE(index.inlinks(1, 0, 100, &got), quint64(3));
    QCOMPARE(got, (std::vector<quint32> { 0, 2, 3 }));
    // No edge points to com.alpha. The vector still holds the list of the call before, so the
    // empty check also shows that it gets cleared.
    QCOMPARE(index.inlinks(2, 0, 100, &got), quint64(0));
    QVERIFY(got.empty());
    // A name must match in full: this one is com.alpha without its last letter, so a search that
    // stops at the nearest or a longer name would wrongly find it.
    QVERIFY(!index.find("com.alph"));
    QVERIFY(!index.find(""));
}

// Checks that host counts follow their names into the new numbering. In the release org.gamma is
// vertex 2 with 12 hosts; in the index it is id 0.
void TestEngineIndex::domainGraphKeepsHostCounts()
{
    QTemporaryDir dir;
    const QString release = dir.filePath(QStringLiteral("d"));
    writeDomainRelease(release);
    QString error;
    const QString folder = dir.filePath(QStringLiteral("index"));
    QVERIFY2(buildIndex(release, folder, IndexBuildOptions(), nullptr, &error), qPrintable(error));
    LinkIndex index;
    QVERIFY2(index.open(folder, &error), qPrintable(error));
    QCOMPARE(index.level(), GraphLevel::Domain);
    QCOMPARE(index.name(0), std::string("org.gamma"));
    QCOMPARE(index.hostCount(0), quint64(12));
    // Id 2 is com.beta, third in the ranks file, with a single host. In the vertices file it
    // stands second, so counts kept in vertex order would fail here.
    QCOMPARE(index.hostCount(2), quint64(1));
    std::vector<quint32> got;
    // The edges 0 to 2 and 1 to 2 come from com.alpha and com.beta, which have the ids 1 and 2 in
    // the index.
    QCOMPARE(index.inlinks(0, 0, 10, &got), quint64(2));
    QCOMPARE(got, (std::vector<quint32> { 1, 2 }));
}

void TestEngineIndex::inlinkPages_data()
{
    // The start is a position in the list, not a node id: for the list 1, 2, 3 of node 0, start 1
    // begins with id 2.
    QTest::addColumn<quint64>("start");
    QTest::addColumn<quint32>("max");
    QTest::addColumn<QList<quint32>>("expected");
    QTest::newRow("first page") << quint64(0) << quint32(100) << QList<quint32> { 1, 2, 3 };
    QTest::newRow("two") << quint64(0) << quint32(2) << QList<quint32> { 1, 2 };
    QTest::newRow("from the second") << quint64(1) << quint32(100) << QList<quint32> { 2, 3 };
    QTest::newRow("the last") << quint64(2) << quint32(1) << QList<quint32> { 3 };
    // Start 3 equals the length of the list, the first position that holds nothing. The page is
    // empty, but the total returned is still 3.
    QTest::newRow("past the end") << quint64(3) << quint32(100) << QList<quint32> {};
    // Start 1 lies inside the list; it is the page size of 0 that makes this page empty.
    QTest::newRow("far past the end") << quint64(1) << quint32(0) << QList<quint32> {};
}

void TestEngineIndex::inlinkPages()
{
    QFETCH(quint64, start);
    QFETCH(quint32, max);
    QFETCH(QList<quint32>, expected);
    QTemporaryDir dir;
    writeHandRelease(dir.filePath(QStringLiteral("hand")));
    QString error;
    QVERIFY2(buildIndex(dir.filePath(QStringLiteral("hand")), dir.filePath(QStringLiteral("index")),
                 IndexBuildOptions(), nullptr, &error),
        qPrintable(error));
    LinkIndex index;
    QVERIFY(index.open(dir.filePath(QStringLiteral("index")), &error));
    // The vector starts with a value that belongs to no page. If inlinks appended to it, or left
    // it alone for an empty page, the 99 would show in the comparison.
    std::vector<quint32> got { 99 };
    // The total is 3 for each row, so a caller can tell how much is left from any page, even an
    // empty one.
    QCOMPARE(index.inlinks(0, start, max, &got), quint64(3));
    QCOMPARE(QList<quint32>(got.begin(), got.end()), expected);
}

void TestEngineIndex::badInput_data()
{
    // Each row spoils one file of the hand-written release: replaced by `content`, cut short, or removed.
    QTest::addColumn<QString>("file");
    // The actions are "replace", "remove", "truncate" and "corrupt". Only "replace" uses the
    // content column; the last two damage a small file that badInput writes itself.
    QTest::addColumn<QString>("action");
    QTest::addColumn<QByteArray>("content");
    // The file the message must name. This is not always the spoiled one: when a part is missing,
    // the list that mentions it is named.
    QTest::addColumn<QString>("named");
    // Lines count from 1. A 0 stands for an error that belongs to no line, and badInput then skips
    // the checks of the position.
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("message");
    QTest::addColumn<ErrorKind>("kind");
    const QString edges0 = QStringLiteral("edges/part-00000.gz"), edges1 = QStringLiteral("edges/part-00001.gz");
    const QString vertices1 = QStringLiteral("vertices/part-00001.gz"),
                  ranks = QStringLiteral("hand-host-ranks.txt.gz");
    const QByteArray header = "#harmonicc_pos\t#harmonicc_val\t#pr_pos\t#pr_val\t#host_rev\n";
    QTest::newRow("truncated gzip") << edges0 << "truncate" << QByteArray() << edges0 << 0 << "ends early"
                                    << ErrorKind::Damaged;
    QTest::newRow("garbage in gzip") << edges1 << "corrupt" << QByteArray() << edges1 << 0 << "bad gzip data"
                                     << ErrorKind::Damaged;
    // The first line is good and the second is not, so the row also checks that lines are counted
    // correctly.
    QTest::newRow("not two numbers") << edges0 << "replace" << QByteArray("0\t1\n0\tx\n") << edges0 << 2
                                     << "not two tab-separated numbers" << ErrorKind::Format;
    QTest::newRow("one number") << edges0 << "replace" << QByteArray("0\t1\n2\n") << edges0 << 2
                                << "not two tab-separated numbers" << ErrorKind::Format;
    QTest::newRow("three numbers") << edges1 << "replace" << QByteArray("2\t1\t5\n") << edges1 << 1
                                   << "not two tab-separated numbers" << ErrorKind::Format;
    QTest::newRow("negative id") << edges1 << "replace" << QByteArray("2\t-1\n") << edges1 << 1
                                 << "not two tab-separated numbers" << ErrorKind::Format;
    // The release has 4 vertices with the ids 0 to 3, so 4 is the first id out of range.
    QTest::newRow("id out of range") << edges1 << "replace" << QByteArray("2\t1\n3\t4\n") << edges1 << 2
                                     << "vertex id 4 out of range" << ErrorKind::Format;
    QTest::newRow("id far out of range") << edges1 << "replace" << QByteArray("99999999999\t1\n") << edges1 << 1
                                         << "out of range" << ErrorKind::Format;
    // This is 2 to the power of 64 minus 1, the largest number 64 bits hold. It must be read in
    // full and refused for its range, not wrapped or taken for something that is no number.
    QTest::newRow("id of 20 digits") << edges1 << "replace" << QByteArray("2\t1\n1\t18446744073709551615\n") << edges1
                                     << 2 << "vertex id 18446744073709551615 out of range" << ErrorKind::Format;
    QTest::newRow("id of 16 digits") << edges1 << "replace" << QByteArray("0000000000000002\t1\n4\t00000001\n")
                                     << edges1 << 2 << "vertex id 4 out of range" << ErrorKind::Format;
    // One more than 64 bits can hold. As the value cannot be represented, the line is refused as
    // not being a number, in contrast to the row with 20 digits that fit.
    QTest::newRow("id past 64 bits") << edges1 << "replace" << QByteArray("18446744073709551616\t1\n") << edges1 << 1
                                     << "not two tab-separated numbers" << ErrorKind::Format;
    // An empty line is an error and is not skipped, and it counts as a line of its own.
    QTest::newRow("empty line") << edges0 << "replace" << QByteArray("0\t1\n\n0\t2\n") << edges0 << 2
                                << "not two tab-separated numbers: \"\"" << ErrorKind::Format;
    QTest::newRow("plus sign") << edges1 << "replace" << QByteArray("2\t+1\n") << edges1 << 1
                               << "not two tab-separated numbers" << ErrorKind::Format;
    QTest::newRow("space before the tab") << edges1 << "replace" << QByteArray("2 \t1\n") << edges1 << 1
                                          << "not two tab-separated numbers" << ErrorKind::Format;
    // The last line has no line end, so the parser must stop at the end of the data while it looks
    // for the second number.
    QTest::newRow("second number missing") << edges1 << "replace" << QByteArray("2\t1\n2\t") << edges1 << 2
                                           << "not two tab-separated numbers" << ErrorKind::Format;
    // The carriage return is not stripped, which makes the second field no number. The message
    // quotes the line with tab and carriage return written as escapes, so the reader can see the
    // cause.
    QTest::newRow("CRLF line ends") << edges1 << "replace" << QByteArray("2\t1\r\n") << edges1 << 1
                                    << "not two tab-separated numbers: \"2\\t1\\r\"" << ErrorKind::Format;
    QTest::newRow("ranks without header") << ranks << "replace" << QByteArray("1\t9.5E7\t2\t0.5\tcom.beta\n") << ranks
                                          << 1 << "header line" << ErrorKind::Format;
    QTest::newRow("ranks position skipped")
        << ranks << "replace" << header + "1\t9\t1\t0.5\tcom.beta\n3\t8\t2\t0.3\tcom.gamma\n"
        << ranks << 3 << "position 3, expected 2" << ErrorKind::Format;
    QTest::newRow("ranks unknown name") << ranks << "replace" << header + "1\t9\t1\t0.5\tcom.omega\n"
                                        << ranks << 2 << "not one of the graph's vertices" << ErrorKind::Format;
    // The second mention is the one reported. Accepting it would give one vertex two places in the
    // numbering.
    QTest::newRow("ranks name twice") << ranks << "replace"
                                      << header + "1\t9\t1\t0.5\tcom.beta\n2\t8\t2\t0.3\tcom.beta\n"
                                      << ranks << 3 << "ranked twice" << ErrorKind::Format;
    QTest::newRow("ranks short line") << ranks << "replace" << header + "1\t9\tcom.beta\n"
                                      << ranks << 2 << "expected 5 tab-separated fields" << ErrorKind::Format;
    // With the file gone there is no name to report, so the message gives the pattern that was
    // searched for.
    QTest::newRow("ranks missing") << ranks << "remove" << QByteArray() << QStringLiteral("*-ranks.txt.gz") << 0
                                   << "missing" << ErrorKind::NotFound;
    QTest::newRow("edge part missing") << edges1 << "remove" << QByteArray()
                                       << QStringLiteral("hand-host-edges.paths.gz") << 2
                                       << "edges/part-00001.gz is missing" << ErrorKind::NotFound;
    QTest::newRow("vertex part missing") << vertices1 << "remove" << QByteArray()
                                         << QStringLiteral("hand-host-vertices.paths.gz") << 2 << "is missing"
                                         << ErrorKind::NotFound;
    // The first part ends with id 1, so the second must go on with 2. The check has to carry the
    // expected id from one part to the next.
    QTest::newRow("vertex ids skip") << vertices1 << "replace" << QByteArray("3\tcom.gamma\n4\tcom.delta\n")
                                     << vertices1 << 1 << "vertex id 3, expected 2" << ErrorKind::Format;
    QTest::newRow("vertex ids within a part") << vertices1 << "replace" << QByteArray("2\tcom.gamma\n2\tcom.delta\n")
                                              << vertices1 << 2 << "vertex id 2, expected 3" << ErrorKind::Format;
    QTest::newRow("vertex without name") << vertices1 << "replace" << QByteArray("2\n3\tcom.delta\n") << vertices1 << 1
                                         << "expected 2 tab-separated fields" << ErrorKind::Format;
    // The name is 600 letters long, and the message must state its length in bytes.
    QTest::newRow("vertex name too long")
        << vertices1 << "replace" << QByteArray("2\tcom.gamma\n3\t") + QByteArray(600, 'a') + "\n"
        << vertices1 << 2 << "600 bytes" << ErrorKind::Format;
    // The file is a valid gzip file with nothing in it. A part without vertices is an error even
    // though the first part has some.
    QTest::newRow("vertices empty") << vertices1 << "replace" << QByteArray() << vertices1 << 0 << "no vertices"
                                    << ErrorKind::Format;
}

// Spoils one file, builds, and checks the error in both forms, as fields and as text. A refused
// build must also leave neither an index nor a temporary folder behind.
void TestEngineIndex::badInput()
{
    QFETCH(QString, file);
    QFETCH(QString, action);
    QFETCH(QByteArray, content);
    QFETCH(QString, named);
    QFETCH(int, line);
    QFETCH(QString, message);
    QFETCH(ErrorKind, kind);
    QTemporaryDir dir;
    const QString release = dir.filePath(QStringLiteral("hand"));
    writeHandRelease(release);
    const QString path = release + QLatin1Char('/') + file;
    // The new content takes the place of the good file; the rest of the release stays sound, so
    // the error can come from this file alone.
    if (action == QLatin1String("replace")) {
        writeGz(path, content);
    } else if (action == QLatin1String("remove")) {
        QVERIFY(QFile::remove(path));
    } else {
        // The damage falls in the compressed data and its trailer, past the gzip header.
        writeGz(path, "0\t1\n0\t2\n");
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QByteArray bytes = f.readAll();
        f.close();
        if (action == QLatin1String("truncate")) {
            // A gzip file ends with an 8-byte trailer of checksum and length. Cutting 10 bytes
            // takes the trailer and the last 2 bytes before it, so the stream ends too soon.
            bytes.chop(10);
        } else {
            // The plain gzip header is 10 bytes long. Starting at 12 and stopping 8 bytes before
            // the end flips the bits of compressed data while header and trailer stay whole, so
            // the file still opens as gzip and fails while it is unpacked.
            for (qsizetype i = 12; i < bytes.size() - 8; ++i)
                bytes[i] = char(0xff ^ bytes[i]);
        }
        // The file was closed after reading so that it can be opened again for writing; Truncate
        // drops the old bytes, as the cut version is shorter.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
    }
    const QString folder = dir.filePath(QStringLiteral("index"));
    // This form of buildIndex returns a result that carries either the statistics or an error with
    // kind, place and position. The form with an error string gives text alone.
    const Result<IndexBuildStats> built = buildIndex(release, folder, IndexBuildOptions());
    QVERIFY(!built);
    const QString error = errorText(built.error());
    QVERIFY2(error.contains(named), qPrintable(error));
    QCOMPARE(built.error().kind, kind);
    if (line > 0) {
        QCOMPARE(built.error().at, ErrorAt::Line);
        QCOMPARE(built.error().position, quint64(line));
    }
    if (line > 0)
        QVERIFY2(error.contains(QStringLiteral("%1 line %2:").arg(named.section(QLatin1Char('*'), -1)).arg(line)),
            qPrintable(error));
    QVERIFY2(error.contains(message), qPrintable(error));
    // The folder did not exist before, so a failed build must not have created it.
    QVERIFY(!QFileInfo::exists(folder));
    QVERIFY(!leftovers(dir.path()));
}

void TestEngineIndex::percentSignsInFolderNames_data()
{
    // A folder name is outside text: "%2" in it must reach the file system and the messages as it is.
    QTest::addColumn<int>("level");
    // A non-empty badFile names the kind of file to spoil. The rows that leave it empty must build
    // and open normally.
    QTest::addColumn<QString>("releaseName");
    QTest::addColumn<QString>("indexName");
    QTest::addColumn<QString>("badFile");
    QTest::newRow("host index idx%2Fa, runs on disk")
        << int(GraphLevel::Host) << QStringLiteral("release") << QStringLiteral("idx%2Fa") << QString();
    // QString::arg replaces the lowest-numbered place marker anywhere in the text. A path with
    // "%1" put in by one call would be changed by the next, and the build would write to another
    // folder.
    QTest::newRow("domain index %1%2, runs on disk")
        << int(GraphLevel::Domain) << QStringLiteral("release") << QStringLiteral("%1%2") << QString();
    QTest::newRow("bad edge line in release %1")
        << int(GraphLevel::Host) << QStringLiteral("rel%1") << QStringLiteral("index") << QStringLiteral("edges");
    QTest::newRow("bad ranks line in release %2")
        << int(GraphLevel::Host) << QStringLiteral("rel%2") << QStringLiteral("index") << QStringLiteral("ranks");
    QTest::newRow("bad vertex line in release %1%3")
        << int(GraphLevel::Host) << QStringLiteral("rel%1%3") << QStringLiteral("index") << QStringLiteral("vertices");
}

// Builds from or into folders with percent signs in their names, then checks that messages and
// disk show these names unchanged.
void TestEngineIndex::percentSignsInFolderNames()
{
    QFETCH(int, level);
    QFETCH(QString, releaseName);
    QFETCH(QString, indexName);
    QFETCH(QString, badFile);
    QTemporaryDir dir;
    const QString release = dir.filePath(releaseName);
    GraphGenOptions gen;
    gen.level = GraphLevel(level);
    gen.nodes = 600;
    gen.edges = 6000;
    gen.parts = 2;
    QString error;
    QVERIFY2(generateGraph(release, gen, nullptr, &error), qPrintable(error));
    // Stays empty for a good release and otherwise holds the full path of the spoiled file. The
    // checks after the build branch on it.
    QString spoiled;
    if (badFile == QLatin1String("edges")) {
        spoiled = sortedFiles(release + QStringLiteral("/edges"), QStringLiteral("part-*.gz")).value(0);
        writeGz(spoiled, "0\t1\nx\n");
    } else if (badFile == QLatin1String("vertices")) {
        spoiled = sortedFiles(release + QStringLiteral("/vertices"), QStringLiteral("part-*.gz")).value(0);
        writeGz(spoiled, "0\tcom.a\n1\n");
    } else if (badFile == QLatin1String("ranks")) {
        spoiled = sortedFiles(release, QStringLiteral("*-ranks.txt.gz")).value(0);
        writeGz(spoiled, "#harmonicc_pos\t#harmonicc_val\t#pr_pos\t#pr_val\t#host_rev\n1\t9\n");
    }
    IndexBuildOptions options;
    options.threads = 2;
    // So little sort memory forces run files, which means that paths below a folder with percent
    // signs are also used for the runs. The runFiles check after a good build confirms it.
    options.sortMemory = 2400;
    IndexBuildStats stats;
    const QString folder = dir.filePath(indexName);
    const bool built = buildIndex(release, folder, options, &stats, &error);
    if (!spoiled.isEmpty()) {
        QVERIFY(!built);
        // The whole path is compared, including the folder name with its percent sign, and the
        // line must follow it directly.
        QVERIFY2(error.contains(spoiled + QStringLiteral(" line 2: ")), qPrintable(error));
        QVERIFY(!QFileInfo::exists(folder));
    } else {
        QVERIFY2(built, qPrintable(error));
        QVERIFY(stats.runFiles > 0);
        LinkIndex index;
        QVERIFY2(index.open(folder, &error), qPrintable(error));
        QCOMPARE(index.edgeCount(), expectedIndex(release, GraphLevel(level)).edges);
    }
    // The complete listing is compared, hidden entries too. A name changed by place markers would
    // create a folder that neither a check of the expected path nor leftovers would notice.
    QStringList left = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    left.sort();
    QStringList expected { releaseName };
    // A refused build leaves the release alone in the folder; a good one adds the index and
    // nothing else.
    if (built)
        expected << indexName;
    expected.sort();
    QCOMPARE(left, expected);
}

void TestEngineIndex::failedBuildKeepsTheIndexThere()
{
    QTemporaryDir dir;
    const QString release = dir.filePath(QStringLiteral("hand"));
    writeHandRelease(release);
    const QString folder = dir.filePath(QStringLiteral("index"));
    QString error;
    QVERIFY2(buildIndex(release, folder, IndexBuildOptions(), nullptr, &error), qPrintable(error));
    // Vertex 7 does not exist, so the second build fails after an index has already been put in
    // place by the first.
    writeGz(release + QStringLiteral("/edges/part-00001.gz"), "2\t1\n3\t7\n");
    QVERIFY(!buildIndex(release, folder, IndexBuildOptions(), nullptr, &error));
    QVERIFY(!leftovers(dir.path()));
    LinkIndex index;
    QVERIFY2(index.open(folder, &error), qPrintable(error));
    // The 6 links are those of the first build, so the old index is still there and can be read.
    QCOMPARE(index.edgeCount(), quint64(6));
}

// Builds a host index, then a domain index into the same folder. The level and the first name tell
// the two apart.
void TestEngineIndex::rebuildReplacesTheIndex()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("index"));
    writeHandRelease(dir.filePath(QStringLiteral("hand")));
    writeDomainRelease(dir.filePath(QStringLiteral("d")));
    QString error;
    QVERIFY2(buildIndex(dir.filePath(QStringLiteral("hand")), folder, IndexBuildOptions(), nullptr, &error),
        qPrintable(error));
    // A reader that has the old index open keeps reading it while the new one takes its place.
    LinkIndex old;
    QVERIFY(old.open(folder, &error));
    QVERIFY2(
        buildIndex(dir.filePath(QStringLiteral("d")), folder, IndexBuildOptions(), nullptr, &error), qPrintable(error));
    QVERIFY(!leftovers(dir.path()));
    // Read after the replacement through the reader opened before it: id 0 is still com.beta,
    // where the new index has org.gamma.
    QCOMPARE(old.name(0), std::string("com.beta"));
    LinkIndex index;
    QVERIFY2(index.open(folder, &error), qPrintable(error));
    QCOMPARE(index.level(), GraphLevel::Domain);
    QCOMPARE(index.name(0), std::string("org.gamma"));
}

// A build replaces its target folder, so it must first make sure that the folder is an index. A
// folder with other files in it has to be refused and left as it was.
void TestEngineIndex::refusesAFolderThatIsNotAnIndex()
{
    QTemporaryDir dir;
    writeHandRelease(dir.filePath(QStringLiteral("hand")));
    const QString folder = dir.filePath(QStringLiteral("documents"));
    QDir().mkpath(folder);
    QFile keep(folder + QStringLiteral("/letter.txt"));
    QVERIFY(keep.open(QIODevice::WriteOnly));
    keep.write("mine");
    keep.close();
    QString error;
    QVERIFY(!buildIndex(dir.filePath(QStringLiteral("hand")), folder, IndexBuildOptions(), nullptr, &error));
    QVERIFY2(error.contains(QStringLiteral("not an index")), qPrintable(error));
    // The refusal is not enough on its own: the file must still be there, which shows that the
    // check comes before anything is deleted.
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/letter.txt")));
}

void TestEngineIndex::interruptedBuildLeavesNothing()
{
    QTemporaryDir dir;
    GraphGenOptions gen;
    gen.nodes = 2000;
    gen.edges = 20000;
    const QString release = dir.filePath(QStringLiteral("release"));
    QString error;
    QVERIFY2(generateGraph(release, gen, nullptr, &error), qPrintable(error));
    // What Ctrl+C sets: the build stops at its next check and removes its folder.
    const std::atomic<bool> cancel { true };
    IndexBuildOptions options;
    // The options hold a pointer, so the flag must live until buildIndex returns. It is set before
    // the start, so no timing is involved in when the build sees it.
    options.cancel = &cancel;
    const QString folder = dir.filePath(QStringLiteral("index"));
    QVERIFY(!buildIndex(release, folder, options, nullptr, &error));
    // The text is compared in full: an interrupted build reports just this and no file or line.
    QCOMPARE(error, QStringLiteral("interrupted"));
    QVERIFY(!QFileInfo::exists(folder));
    QVERIFY(!leftovers(dir.path()));
}

void TestEngineIndex::lowOpenFileLimit()
{
    // Far more runs than open files allowed: merged into fewer first, on every thread, and the index is whole.
    QTemporaryDir dir;
    GraphGenOptions gen;
    gen.level = GraphLevel::Host;
    gen.nodes = 3000;
    gen.edges = 40000;
    gen.parts = 4;
    const QString release = dir.filePath(QStringLiteral("release"));
    QString error;
    QVERIFY2(generateGraph(release, gen, nullptr, &error), qPrintable(error));
    IndexBuildOptions options;
    options.threads = 4;
    options.sortMemory = 16 * 4 * 400; // about 100 runs on disk
    // The limit belongs to the whole process, so the old value is kept to be put back after the
    // build.
    rlimit saved {};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // Lowers the soft limit alone. A process without special rights could not raise a lowered hard
    // limit again, and the tests after this one would run with it.
    lowered.rlim_cur = 48;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const QString folder = dir.filePath(QStringLiteral("index"));
    IndexBuildStats stats;
    const bool built = buildIndex(release, folder, options, &stats, &error);
    // Put back before the first check, because a failing QVERIFY2 returns at once and would leave
    // the low limit to the slots that follow.
    setrlimit(RLIMIT_NOFILE, &saved);
    QVERIFY2(built, qPrintable(error));
    // Makes sure that the case is real: with 400 keys of 16 bytes for each of 4 threads, 40000
    // edges give about 100 runs, more than the 48 files that may be open.
    QVERIFY2(stats.runFiles > 48, qPrintable(QString::number(stats.runFiles)));
    QVERIFY(!leftovers(dir.path()));
    const Expected expected = expectedIndex(release, GraphLevel::Host);
    LinkIndex index;
    QVERIFY2(index.open(folder, &error), qPrintable(error));
    QCOMPARE(index.edgeCount(), expected.edges);
    std::vector<quint32> got;
    // The links of each node are compared, since a run lost in the extra merge step would show as
    // missing links and not as an error.
    for (quint32 id = 0; id < expected.names.size(); ++id) {
        index.inlinks(id, 0, 0xffffffffu, &got);
        QVERIFY(got == expected.inlinks[id]);
    }
}

void TestEngineIndex::openRefuses_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("missing folder") << "missing"
                                    << "no such folder";
    // The folder exists but holds nothing, so the message must name the file that was looked for,
    // unlike the row for a missing folder.
    QTest::newRow("empty folder") << "empty"
                                  << "no store.toc";
    QTest::newRow("an index of the older format") << "lmdb"
                                                  << "older format (data.mdb), which this program no longer reads; "
                                                     "build the index again";
    QTest::newRow("store without meta") << "nometa"
                                        << "no meta";
    QTest::newRow("the format before") << "format1"
                                       << "index format 1, this program reads format 3: build the index again with "
                                          "quorvane-engine index";
}

// Prepares a folder that is not a readable index, then checks the message and that the LinkIndex
// stays closed but can still be asked.
void TestEngineIndex::openRefuses()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("index"));
    if (kind != QLatin1String("missing"))
        QDir().mkpath(folder);
    // Both kinds get a complete store with the same record, "format" = "1". They differ in the
    // name it is stored under: "meta" leads to the version check, "other" to the message that
    // there is no meta.
    if (kind == QLatin1String("nometa") || kind == QLatin1String("format1")) {
        SegmentStoreWriter writer;
        QString why;
        QVERIFY2(
            writer.create(folder, { { kind == QLatin1String("format1") ? "meta" : "other" } }, &why), qPrintable(why));
        auto segment = writer.segment(0, 0);
        // The segment must be finished before the writer, or the store would be closed over an
        // incomplete segment.
        QVERIFY(segment && segment->add("format", "1") && segment->finish());
        QVERIFY2(writer.finish(&why), qPrintable(why));
    }
    if (kind == QLatin1String("lmdb")) {
        // The file contains nothing but zeros; together with its name this is enough for the
        // message about the older format.
        QFile old(folder + QStringLiteral("/data.mdb"));
        QVERIFY(old.open(QIODevice::WriteOnly) && old.write(QByteArray(8192, '\0')) == 8192);
    }
    LinkIndex index;
    QString error;
    QVERIFY(!index.open(folder, &error));
    QVERIFY2(error.contains(message), qPrintable(error));
    // After a failed open the object must answer like an empty index: no name is found and the
    // link count is 0, even without a vector to fill.
    QVERIFY(!index.isOpen());
    QVERIFY(!index.find("com.example"));
    QCOMPARE(index.inlinks(0, 0, 10, nullptr), quint64(0));
}

// Two releases with the same options must be equal and one with another seed must differ. The
// other tests rely on this to be repeatable.
void TestEngineIndex::generatorIsSeeded()
{
    QTemporaryDir dir;
    GraphGenOptions options;
    options.level = GraphLevel::Host;
    options.nodes = 500;
    options.edges = 3000;
    options.parts = 2;
    QString error;
    for (const char *name : { "a", "b" })
        QVERIFY2(generateGraph(dir.filePath(QLatin1String(name)), options, nullptr, &error), qPrintable(error));
    options.seed = 2;
    QVERIFY2(generateGraph(dir.filePath(QStringLiteral("c")), options, nullptr, &error), qPrintable(error));
    // Gives the lines of one edge part, or an empty list unless exactly one file matches the
    // pattern.
    auto part = [&](const char *name) {
        const QStringList files = sortedFiles(
            dir.filePath(QLatin1String(name)) + QStringLiteral("/edges"), QStringLiteral("part-00001-*-c000.txt.gz"));
        return files.size() == 1 ? readGzLines(files[0]) : QList<QByteArray>();
    };
    // Needed before the comparison: if the pattern matched nothing, both lists would be empty and
    // compare as equal.
    QVERIFY(!part("a").isEmpty());
    QCOMPARE(part("a"), part("b"));
    QVERIFY(part("a") != part("c"));
}

void TestEngineIndex::generatorListsEveryNameOnce_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<quint64>("nodes");
    QTest::addColumn<quint64>("edges");
    QTest::addColumn<bool>("keepWww");
    QTest::addColumn<QStringList>("sites");
    QTest::addColumn<quint64>("expected");
    QTest::newRow("host") << int(GraphLevel::Host) << quint64(5000) << quint64(30000) << false << QStringList()
                          << quint64(5000);
    // The sites count among the nodes asked for, so 4001 stays 4001. Their names fall at different
    // places of the sorted list, so they must be merged in and not added at the end.
    QTest::newRow("host, www kept, sites among the names")
        << int(GraphLevel::Host) << quint64(4001) << quint64(20000) << true
        << QStringList { "com.example", "aaa.first", "zzz.last", "com.kalo.www" } << quint64(4001);
    QTest::newRow("domain with sites") << int(GraphLevel::Domain) << quint64(3000) << quint64(20000) << false
                                       << QStringList { "com.example", "org.ka.x" } << quint64(3000);
    // Three sites do not fit into 2 nodes. Each site still gets its node, so the release grows to
    // 3.
    QTest::newRow("more sites than nodes") << int(GraphLevel::Domain) << quint64(2) << quint64(5) << false
                                           << QStringList { "org.x", "aa.b", "com.c" } << quint64(3);
    // Past a million nodes the ranks are put in order in several blocks.
    QTest::newRow("host, ranks in several blocks") << int(GraphLevel::Host) << quint64(1100000) << quint64(200000)
                                                   << false << QStringList { "com.example" } << quint64(1100000);
}

// Vertices in id order with their names strictly ascending, and the ranks file naming each of them once, in
// harmonic order, with a page-rank place each: what the index build joins relies on all of it.
void TestEngineIndex::generatorListsEveryNameOnce()
{
    QFETCH(int, level);
    QFETCH(quint64, nodes);
    QFETCH(quint64, edges);
    QFETCH(bool, keepWww);
    QFETCH(QStringList, sites);
    QFETCH(quint64, expected);
    QTemporaryDir dir;
    GraphGenOptions options;
    options.level = GraphLevel(level);
    options.nodes = nodes;
    options.edges = edges;
    options.keepWww = keepWww;
    options.parts = 3;
    options.threads = 4;
    for (const QString &site : sites)
        options.sites.emplace_back(site.toStdString(), 10);
    const QString release = dir.filePath(QStringLiteral("r"));
    QString error;
    GraphGenStats stats;
    QVERIFY2(generateGraph(release, options, &stats, &error), qPrintable(error));
    QCOMPARE(stats.nodes, expected);

    const bool host = options.level == GraphLevel::Host;
    // The host level splits its vertices into parts in a folder of their own, while the domain
    // level has a single file in the release folder. Both are read by the same loop below.
    const QStringList vertexFiles = host
        ? sortedFiles(release + QStringLiteral("/vertices"), QStringLiteral("part-*.gz"))
        : sortedFiles(release, QStringLiteral("*-vertices.txt.gz"));
    QVERIFY(!vertexFiles.isEmpty());
    std::vector<QByteArray> names;
    std::map<QByteArray, QByteArray> hostsOf;
    for (const QString &file : vertexFiles) {
        for (const QByteArray &line : readGzLines(file)) {
            const QList<QByteArray> fields = line.split('\t');
            // Ids start at 0 and run on over the files, so each id must equal the number of names
            // read so far. This also depends on sortedFiles giving the parts in order.
            QCOMPARE(fields.value(0).toULongLong(), quint64(names.size()));
            // Strictly ascending order rules out a repeated name as well, since an equal neighbour
            // fails. The searches further down need this order too.
            if (!names.empty() && !(names.back() < fields.value(1)))
                QFAIL(qPrintable(QStringLiteral("%1 after %2")
                                     .arg(QString::fromLatin1(fields.value(1)), QString::fromLatin1(names.back()))));
            names.push_back(fields.value(1));
            if (!host)
                hostsOf[fields.value(1)] = fields.value(2);
        }
    }
    QCOMPARE(quint64(names.size()), expected);
    for (const QString &site : sites)
        QVERIFY2(std::binary_search(names.begin(), names.end(), site.toLatin1()), qPrintable(site));

    const QList<QByteArray> ranks = readGzLines(sortedFiles(release, QStringLiteral("*-ranks.txt.gz")).value(0));
    // One line for each vertex plus the header.
    QCOMPARE(quint64(ranks.size()), expected + 1);
    QVERIFY(ranks[0].startsWith("#harmonicc_pos\t"));
    // One mark for each vertex and one for each page-rank place. With as many lines as vertices
    // and no mark set twice, each vertex and each place must occur exactly once.
    std::vector<bool> seenName(names.size()), seenPr(names.size());
    // Infinity lets the first value pass; from then on each value may equal the one before but not
    // exceed it.
    double previous = std::numeric_limits<double>::infinity();
    // Starts after the header, which has index 0, so the index of a line is also the harmonic
    // position it must state.
    for (qsizetype i = 1; i < ranks.size(); ++i) {
        const QList<QByteArray> fields = ranks[i].split('\t');
        QCOMPARE(fields.size(), host ? 5 : 6);
        QCOMPARE(fields[0].toLongLong(), i);
        const double value = fields[1].toDouble();
        QVERIFY2(value <= previous, ranks[i].constData());
        previous = value;
        const quint64 pr = fields[2].toULongLong();
        // The range is tested first, since places count from 1 and pr - 1 is used as an index: a 0
        // would wrap to a huge number.
        QVERIFY2(pr >= 1 && pr <= names.size() && !seenPr[pr - 1], ranks[i].constData());
        seenPr[pr - 1] = true;
        // lower_bound gives the first name not less than the one searched for, so the next line
        // must still test for the end and for equality.
        const auto at = std::lower_bound(names.begin(), names.end(), fields[4]);
        QVERIFY2(at != names.end() && *at == fields[4], ranks[i].constData());
        QVERIFY2(!seenName[std::size_t(at - names.begin())], ranks[i].constData());
        seenName[std::size_t(at - names.begin())] = true;
        // The domain level states the host count in both files, and the two must agree for each
        // name.
        if (!host)
            QCOMPARE(fields[5], hostsOf[fields[4]]);
    }
}

void TestEngineIndex::generatorRefusesANameTwice_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QStringList>("sites");
    QTest::addColumn<QString>("twice");
    QTest::newRow("one site twice") << int(GraphLevel::Domain) << QStringList { "com.example", "com.example" }
                                    << "com.example";
    // "@first", "@last", "@sub": a name the same release without sites generates (which depends on the seed).
    QTest::newRow("a site that is the first generated host")
        << int(GraphLevel::Host) << QStringList { "@first" } << "@first";
    QTest::newRow("a site that is a generated sub-domain") << int(GraphLevel::Host) << QStringList { "@sub" } << "@sub";
    QTest::newRow("a site that is the last generated domain")
        << int(GraphLevel::Domain) << QStringList { "@last" } << "@last";
}

// Generates a release without sites first, to learn which names come up, then asks for one of them
// as a site. The generator must refuse it and write nothing.
void TestEngineIndex::generatorRefusesANameTwice()
{
    QFETCH(int, level);
    QFETCH(QStringList, sites);
    QFETCH(QString, twice);
    QTemporaryDir dir;
    GraphGenOptions options;
    options.level = GraphLevel(level);
    options.nodes = 40;
    options.edges = 100;
    options.parts = 1;
    QString error;
    QVERIFY2(generateGraph(dir.filePath(QStringLiteral("plain")), options, nullptr, &error), qPrintable(error));
    const QStringList vertexFiles = options.level == GraphLevel::Host
        ? sortedFiles(dir.filePath(QStringLiteral("plain/vertices")), QStringLiteral("part-*.gz"))
        : sortedFiles(dir.filePath(QStringLiteral("plain")), QStringLiteral("*-vertices.txt.gz"));
    const QList<QByteArray> lines = readGzLines(vertexFiles.value(0));
    // The lookup of "@last" reads index 39, so there must be exactly 40 lines.
    QVERIFY(lines.size() == 40);
    // Turns the markers of the data rows into names of the first release and returns other text
    // unchanged. It serves both the sites and the expected message.
    auto named = [&](const QString &text) {
        if (text == QLatin1String("@first") || text == QLatin1String("@last"))
            return QString::fromLatin1(lines[text == QLatin1String("@first") ? 0 : 39].split('\t').value(1));
        if (text == QLatin1String("@sub")) {
            for (const QByteArray &line : lines) {
                const QByteArray name = line.split('\t').value(1);
                // Names start with the top-level label, so two dots mean three labels, as in
                // "com.kalo.www": a sub-domain.
                if (name.count('.') == 2)
                    return QString::fromLatin1(name);
            }
            return QString();
        }
        return text;
    };
    for (const QString &site : sites)
        options.sites.emplace_back(named(site).toStdString(), 5);
    // Sites count among the nodes, so with one site 41 nodes leave 40 to be generated, as many as
    // in the first release. With the same seed the same names come up and one of them meets the
    // site.
    options.nodes = 41;
    const QString release = dir.filePath(QStringLiteral("twice"));
    QVERIFY(!generateGraph(release, options, nullptr, &error));
    QCOMPARE(error, QStringLiteral("the name %1 twice").arg(named(twice)));
    QVERIFY(!QFileInfo::exists(release));
}

void TestEngineIndex::commandLine_data()
{
    // An "@" in an argument or an expected message stands for the temporary folder, whose path is
    // not known until the test runs.
    QTest::addColumn<QStringList>("args");
    // 0 means success, 1 that a correct call could not be carried out, and 2 that the command line
    // itself was wrong.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::newRow("builds") << QStringList { "index", "@hand", "@index" } << 0 << "indexed 4 nodes and 6 links"
                            << "";
    QTest::newRow("bad release") << QStringList { "index", "@nothing", "@index" } << 1 << ""
                                 << "quorvane-engine: @nothing: no such folder";
    QTest::newRow("no folders") << QStringList { "index" } << 2 << ""
                                << "usage: quorvane-engine index";
    QTest::newRow("unknown command") << QStringList { "reindex", "@hand", "@index" } << 2 << ""
                                     << "usage:";
    QTest::newRow("bad memory") << QStringList { "index", "@hand", "@index", "--memory", "1" } << 2 << ""
                                << "--memory takes";
    QTest::newRow("info without a folder") << QStringList { "info" } << 2 << ""
                                           << "usage: quorvane-engine info INDEX-FOLDER";
    // The folder exists and holds a release, so the call is well formed and fails with 1 when the
    // index is opened, not with 2.
    QTest::newRow("info of no index") << QStringList { "info", "@hand" } << 1 << ""
                                      << "quorvane-engine info: cannot open the index @hand";
    QTest::newRow("info of two folders") << QStringList { "info", "@hand", "@index" } << 2 << ""
                                         << "unexpected argument";
    QTest::newRow("info with an option") << QStringList { "info", "--json", "@hand" } << 2 << ""
                                         << "unknown option \"--json\"";
}

// Runs the real program as a process of its own, so argument handling, exit code and both output
// streams are tested together.
void TestEngineIndex::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QTemporaryDir dir;
    writeHandRelease(dir.filePath(QStringLiteral("hand")));
    for (QString &arg : args)
        arg.replace(QLatin1Char('@'), dir.path() + QLatin1Char('/'));
    QProcess process;
    process.start(QStringLiteral(QUORVANE_ENGINE), args);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), exitCode);
    const QString stdoutText = QString::fromUtf8(process.readAllStandardOutput());
    const QString stderrText = QString::fromUtf8(process.readAllStandardError());
    // For rows without expected output this holds for whatever was printed, as each string
    // contains the empty one.
    QVERIFY2(stdoutText.contains(out), qPrintable(stdoutText));
    // Not a terminal: no progress bar, so nothing on stderr when all goes well.
    if (err.isEmpty())
        QCOMPARE(stderrText, QString());
    else
        QVERIFY2(
            stderrText.contains(err.replace(QLatin1Char('@'), dir.path() + QLatin1Char('/'))), qPrintable(stderrText));
    // The index folder must exist exactly when the program succeeded, so a wrong command line or a
    // bad release must not create it.
    QCOMPARE(QFileInfo::exists(dir.filePath(QStringLiteral("index"))), exitCode == 0);
}

// What the index holds, read from it without a byte of its data changing.
void TestEngineIndex::infoDescribesTheIndex()
{
    QTemporaryDir dir;
    writeHandRelease(dir.filePath(QStringLiteral("hand")));
    const QString folder = dir.filePath(QStringLiteral("index"));
    QString error;
    QVERIFY2(buildIndex(dir.filePath(QStringLiteral("hand")), folder, IndexBuildOptions(), nullptr, &error),
        qPrintable(error));
    // The build time and the reason for the www setting are not known in advance, so they are read
    // from the index and put into the expected output.
    QString built, reason;
    {
        LinkIndex index;
        QVERIFY2(index.open(folder, &error), qPrintable(error));
        built = QString::fromStdString(index.meta("built").value_or(std::string()));
        reason = QString::fromStdString(index.meta("wwwreason").value_or(std::string()));
    }
    QVERIFY(!built.isEmpty());
    QVERIFY(reason.contains(QLatin1String("hand")));
    // Records name, size, time of change and a hash of the content for each entry, hidden ones
    // too. A file that was added, removed, rewritten or merely touched makes the lists differ.
    auto snapshot = [&] {
        QStringList state;
        for (const QFileInfo &f : QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            QFile file(f.filePath());
            state << f.fileName() << QString::number(f.size()) << QString::number(f.lastModified().toMSecsSinceEpoch())
                  << QString::number(file.open(QIODevice::ReadOnly) ? qHash(file.readAll()) : 0);
        }
        return state;
    };
    // Taken after the reader above has gone out of scope, so that its closing cannot be mistaken
    // for a change made by the program.
    const QStringList before = snapshot();

    QProcess process;
    process.start(QStringLiteral(QUORVANE_ENGINE), { QStringLiteral("info"), folder });
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardError(), QByteArray());
    qint64 bytes = 0;
    // The size the program prints must be the sum of the file sizes in the index folder, with a
    // megabyte counted as a million bytes.
    for (const QFileInfo &f : QDir(folder).entryInfoList(QDir::Files))
        bytes += f.size();
    const QString expected
        = QStringLiteral("release  hand\n"
                         "level    host\n"
                         "nodes    4\n"
                         "links    6\n"
                         "www      dropped (%4)\n"
                         "format   3\n"
                         "size     %1 MB (%2 bytes)\n"
                         "built    %3\n")
              .arg(QString::number(double(bytes) / 1e6, 'f', 1), QString::number(bytes), built, reason);
    QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), expected);
    QCOMPARE(snapshot(), before);
}

void TestEngineIndex::progressLine()
{
    // Half of 100 fills 12 of the 24 cells. 3.0 million lines in 2 seconds make 1.5 million a
    // second, and at the same pace the other half takes another 2 seconds.
    QCOMPARE(TerminalProgress::line(QStringLiteral("edges"), 50, 100, 3'000'000, 2.0),
        QStringLiteral("edges    [############............]  50%  3.0 M lines  1.5 M/s  0:02 left"));
    // Before a second has passed there is no rate or time left to speak of.
    QCOMPARE(TerminalProgress::line(QStringLiteral("merge"), 0, 0, 0, 0.1),
        QStringLiteral("merge    [........................]   0%  0 links"));
    // Numbers below a thousand are written in full, thousands are rounded to whole ones, so 45600
    // becomes 46 k, and the G form keeps one decimal.
    QCOMPARE(countText(999), QStringLiteral("999"));
    QCOMPARE(countText(45'600), QStringLiteral("46 k"));
    QCOMPARE(countText(12'345'678'901ull), QStringLiteral("12.3 G"));
}

// Provides main with a QCoreApplication, which QProcess can work with, so the tests need no
// display.
QTEST_GUILESS_MAIN(TestEngineIndex)
#include "tst_engineindex.moc"
