// The index store under damage and change: every answer is right or an error, never a crash and never a
// wrong "no match"; readers at once, a swapped-in or overwritten index and deep pages.
#include "DamagedIndex.h"
#include "ExpectedIndex.h"
#include "graphgen/GraphGen.h"
#include "indexer/IndexBuilder.h"
#include "server/ServeHandler.h"
#include "store/IndexFormat.h"
#include "store/IndexWriter.h"
#include "store/LinkIndex.h"
#include "store/LiveIndex.h"
#include "store/NameMatch.h"
#include "store/Segment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <map>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A small host graph with one node of many in-links, so that its list has several segments.
bool buildGraph(const QString &folder, quint64 seed, QString *error, quint64 nodes = 2000)
{
    // The site entry asks for the node that the tests look up as org.example.deep, and every other
    // size follows from nodes: the default 2000 gives 12000 edges. The seed lets two calls make
    // different graphs with the same sizes.
    GraphGenOptions gen;
    gen.level = GraphLevel::Host;
    gen.nodes = nodes;
    gen.edges = nodes * 6;
    gen.parts = 2;
    gen.seed = seed;
    gen.threads = 2;
    gen.sites = { { "org.example.deep", 900 } };
    // The release lies beside the index folder, not in it. It is removed first, so that a second
    // build into the same folder does not start from the files of the first. Generation runs
    // before the index build, and the && stops at the first failure with its text in error.
    const QString release = folder + QStringLiteral("-release");
    QDir(release).removeRecursively();
    return generateGraph(release, gen, nullptr, error) && buildIndex(release, folder, {}, nullptr, error);
}

// Replaces the whole file at path. A write that takes fewer bytes than given counts as a failure,
// and the file is closed when the function returns, so a caller can open the path at once.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// What the reads of one index answered: find, name and pages of in-links.
struct Answers
{
    // One entry for each probe, in the order of the probes; the other three vectors are indexed by
    // node id. Two sets of answers can therefore be compared member by member with ==.
    std::vector<std::optional<quint32>> found;
    std::vector<std::string> names;
    std::vector<quint64> counts;
    std::vector<std::vector<quint32>> pages;
};

// Reads through the calls that report no error, so it suits an undamaged index only. It visits
// every node, which makes the result a full picture for comparing threads.
Answers answersOf(const LinkIndex &index, const std::vector<std::string> &probes, quint32 deep)
{
    Answers a;
    for (const std::string &name : probes)
        a.found.push_back(index.find(name));
    for (quint32 id = 0; id < index.nodeCount(); ++id) {
        a.names.push_back(index.name(id));
        std::vector<quint32> page;
        // The deep node's page starts at 640, well inside its list, so that the read has to find
        // its place among the segments; other nodes are read from the front. The return value is
        // the length of the whole list, not of the page.
        a.counts.push_back(index.inlinks(id, id == deep ? 640 : 0, 100, &page));
        a.pages.push_back(std::move(page));
    }
    return a;
}

// Takes every seventh name, so 2000 nodes give the ids 0, 7 and so on up to 1995, which are 286
// names, and then adds three absent ones. The absent names matter as much: damage must not turn a
// lookup into a wrong hit or a wrong miss.
std::vector<std::string> probeNames(const LinkIndex &index)
{
    std::vector<std::string> names;
    for (quint32 id = 0; id < index.nodeCount(); id += 7)
        names.push_back(index.name(id));
    // Absent names that sort between, before and after the present ones.
    names.push_back("aaa.before");
    names.push_back("zzz.after");
    names.push_back(names.front() + "x");
    return names;
}

// The segment of the in-link lists, where the deep node's list lies.
const QString kInlinks = QStringLiteral("t4-0.seg");

} // namespace

// The tests share one sound index, built once in initTestCase, and treat it as read only. A test
// that needs damage writes a changed copy into a folder of its own under m_dir, or builds an index
// of its own, so one test's damage does not reach another. Qt Test runs the private slots in the
// order of declaration and calls a slot ending in _data for the rows of its namesake.
class TestEngineStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void truncatedFileIsRefused_data();
    void truncatedFileIsRefused();
    void bitFlipsAnswerRightOrFail_data();
    void bitFlipsAnswerRightOrFail();
    void concurrentReadersAgree();
    void swappedIndexIsServed();
    void overwrittenIndexFailsCleanly();
    void deepPagesMatchTheList();
    void everySegmentIsVerified_data();
    void everySegmentIsVerified();
    void writerRefusesNamesOutOfOrder_data();
    void writerRefusesNamesOutOfOrder();
    void checkCommandNamesTheDamage();
    void checkCommandGroupsTheDamage();
    void checkCommandSurvivesDamagedPages();
    void openSaysWhatIsMissing_data();
    void openSaysWhatIsMissing();
    void buildFitsAnAddressSpaceLimit();
    void largeValuesReadBack();
    void storedListsMatchTheWritersOwn();
    void longListsReadByParts_data();
    void longListsReadByParts();

private:
    // Not a slot, so Qt Test does not run it by itself; bitFlipsAnswerRightOrFail calls it in a
    // child process.
    void readFlipped(const QString &folder);
    // Owns every folder made by m_dir.filePath and removes them when the test object is destroyed.
    QTemporaryDir m_dir;
    QString m_index;
    // Where each file of the sound index begins in the joined bytes, and how long it is. Damage is
    // made at an offset into the joined bytes, and DamagedIndex::write splits them into files
    // again by this table.
    DamagedIndex::Files m_files;
    // The bytes of all the index's files, one after another. Tests change a copy: QByteArray
    // shares its data until the first write, so this one stays as it was read.
    QByteArray m_data;
    std::vector<std::string> m_probes;
    quint32 m_deep = 0;
};

// A failure here makes Qt Test skip the other tests, so they may rely on all the members set below
// without checking them again.
void TestEngineStore::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_index = m_dir.filePath(QStringLiteral("index"));
    QString error;
    QVERIFY2(buildGraph(m_index, 1, &error), qPrintable(error));
    m_files = DamagedIndex::read(m_index);
    m_data = m_files.all;
    QVERIFY(m_data.size() > 4 * 4096);
    // The in-link file is not the first in the joined bytes. Every offset into it is therefore
    // above 0, and a later search can tell a hit from the -1 of a miss with a plain comparison.
    QVERIFY(m_files.start(kInlinks) > 0);
    LinkIndex index;
    QVERIFY2(index.open(m_index, &error), qPrintable(error));
    m_probes = probeNames(index);
    const auto deep = index.find("org.example.deep");
    QVERIFY(deep);
    m_deep = *deep;
    // With a maximum of 0 and no vector the call serves as a count alone. The tests that read from
    // offsets far into this list, and the one that picks single segments, need it to be long.
    QVERIFY(index.inlinks(m_deep, 0, 0, nullptr) > 600);
    // The check has to be silent on the sound index, or the later tests that expect more than 0
    // findings after damage would prove nothing.
    QCOMPARE(index.check([](const std::string &what) { qWarning("%s", what.c_str()); }), quint64(0));
}

void TestEngineStore::truncatedFileIsRefused_data()
{
    QTest::addColumn<QString>("file");
    // A positive cut is the number of bytes taken off the end. The two negative values are codes:
    // -1 keeps half of the file and -2 keeps its first 32 bytes.
    QTest::addColumn<qint64>("cut");
    QTest::newRow("the last block") << kInlinks << qint64(4096);
    QTest::newRow("half") << kInlinks << qint64(-1);
    QTest::newRow("all but the header") << kInlinks << qint64(-2);
    QTest::newRow("one byte") << kInlinks << qint64(1);
    QTest::newRow("the names, one byte") << QStringLiteral("t1-0.seg") << qint64(1);
    QTest::newRow("the table of contents, one byte") << QStringLiteral("store.toc") << qint64(1);
}

void TestEngineStore::truncatedFileIsRefused()
{
    QFETCH(QString, file);
    QFETCH(qint64, cut);
    const QString folder = m_dir.filePath(QStringLiteral("truncated"));
    QDir(folder).removeRecursively();
    // All the files are written whole first and then one is written again, shorter, so the cut is
    // the only thing wrong with the folder.
    QVERIFY(DamagedIndex::write(folder, m_files, m_data));
    const qint64 size = m_files.size(file);
    QVERIFY(size > 32);
    // For a file of 10000 bytes, a cut of 4096 keeps 5904, a cut of 1 keeps 9999, -1 keeps 5000
    // and -2 keeps 32. The size was checked to be above 32, so the header case does take something
    // away.
    const qint64 keep = cut == -1 ? size / 2 : cut == -2 ? 32 : size - cut;
    QVERIFY(writeAll(QDir(folder).filePath(file), m_data.mid(m_files.start(file), keep)));
    LinkIndex index;
    QString error;
    QVERIFY(!index.open(folder, &error));
    // Both halves of the message count: it says that the index is damaged and it ends with what
    // the user can do about it.
    QVERIFY2(error.contains(QLatin1String("damaged")) && error.endsWith(QLatin1String("build the index again")),
        qPrintable(error));
    // A refused open must leave the object closed, not half open with some of the files.
    QVERIFY(!index.isOpen());
}

void TestEngineStore::bitFlipsAnswerRightOrFail_data()
{
    QTest::addColumn<quint64>("seed");
    // A bounded table of seeded flips anywhere in any of the index's files.
    for (quint64 seed = 1; seed <= 150; ++seed)
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
}

void TestEngineStore::bitFlipsAnswerRightOrFail()
{
    QFETCH(quint64, seed);
    // The generator is seeded from the row alone, so a failing row flips the same bit on every run
    // over the same index bytes. The product is cut to its low 32 bits: seed 1 gives 2654435761
    // and seed 2 gives 1013904226, which sets neighbouring rows far apart.
    QRandomGenerator random(quint32(seed * 2654435761u));
    const qint64 bit = qint64(random.bounded(quint64(m_data.size()) * 8));
    QByteArray flipped = m_data;
    // The number counts bits over all the files: 8003 is bit 3 of byte 1000, so that byte is xored
    // with 8. Exactly one bit differs from the sound index.
    flipped[bit / 8] = char(flipped[bit / 8] ^ (1 << (bit % 8)));
    const QString folder = m_dir.filePath(QStringLiteral("flip-%1").arg(seed));
    QVERIFY(DamagedIndex::write(folder, m_files, flipped));

    // The reads run in a child process, so that a crash fails this row alone and says so.
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        readFlipped(folder);
        // A failed QVERIFY in readFlipped returns from that function only, so the result is asked
        // for here and passed on as the exit code. _exit skips destructors and exit handlers; a
        // normal exit could remove the temporary folder that the parent is still using.
        _exit(QTest::currentTestFailed() ? 3 : 0);
    }
    int status = 0;
    // Waiting for this one child leaves no zombie behind and fills in status. The signal is looked
    // at before the exit code, since WEXITSTATUS has a meaning only for a process that ended by
    // exiting.
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY2(
        !WIFSIGNALED(status), qPrintable(QStringLiteral("signal %1 at byte %2").arg(WTERMSIG(status)).arg(bit / 8)));
    // 3: a check failed in the child; anything else but 0 is a crash the sanitizers caught.
    QCOMPARE(WEXITSTATUS(status), 0);
}

// Compares a damaged copy with the sound index, read by read. Each read may fail with an error or
// must give the sound answer; there is no third outcome. Any error is remembered and held against
// the full check at the end.
void TestEngineStore::readFlipped(const QString &folder)
{
    LinkIndex pristine, damaged;
    QString error;
    QVERIFY2(pristine.open(m_index, &error), qPrintable(error));
    if (!damaged.open(folder, &error))
        return; // refused at open: an error, as it should be
    bool anyError = false;
    for (const std::string &name : m_probes) {
        // Each read gets a fresh ReadError, so that a failure of one name is not taken for a
        // failure of the next, which would skip its comparison.
        ReadError e;
        const auto got = damaged.find(name, &e);
        anyError |= e.failed();
        // An empty result is compared too: a present name reported as absent, without an error,
        // fails here.
        if (!e.failed())
            QVERIFY2(got == pristine.find(name), name.c_str());
    }
    // The bound comes from the sound index. A damaged node count could otherwise shorten the loop
    // and hide nodes from the comparison.
    for (quint32 id = 0; id < pristine.nodeCount(); ++id) {
        ReadError e;
        const std::string got = damaged.name(id, &e);
        anyError |= e.failed();
        if (!e.failed())
            QCOMPARE(got, pristine.name(id));
        std::vector<quint32> page, expected;
        const quint64 start = id == m_deep ? 640 : 0;
        // The count is checked as well as the page, as a wrong total would mislead a caller even
        // where the ids on the page are right.
        const quint64 count = damaged.inlinks(id, start, 100, &page, &e);
        anyError |= e.failed();
        if (!e.failed()) {
            QCOMPARE(count, pristine.inlinks(id, start, 100, &expected));
            QCOMPARE(page, expected);
        }
    }
    // Through the server: the same page, or a 500.
    LiveIndex live, reference;
    // The same folder has just opened as a LinkIndex, so it has to open here too; from now on only
    // the answers may fail.
    QVERIFY(live.open(folder, &error));
    QVERIFY(reference.open(m_index, &error));
    const NameMatcher names;
    const ServeHandler handler(live, names), good(reference, names);
    // Hosts are written in their usual order in a query, while the index holds them reversed, as
    // in org.example.deep. The last target names a host that is absent, so its right answer is the
    // one for no match, and damage must not replace that with anything but a 500.
    for (const char *target : { "/search?q=link:deep.example.org&start=700&num=100", "/tbr?q=info:deep.example.org",
             "/search?q=link:nothing-here.example.org" }) {
        const ServeReply reply = handler.handle("GET", target);
        if (reply.status == 500) {
            // A 500 is accepted for any target, but it obliges the check below to find something.
            // The reverse is not asked: the check may find damage that none of these reads
            // touched.
            anyError = true;
            continue;
        }
        const ServeReply expected = good.handle("GET", target);
        QCOMPARE(reply.status, expected.status);
        QCOMPARE(reply.body, expected.body);
    }
    // The whole check finds what a read found.
    if (anyError)
        QVERIFY(damaged.check([](const std::string &) {}) > 0);
}

// Threads reading one index at once each get the answers one thread alone gets.
void TestEngineStore::concurrentReadersAgree()
{
    LinkIndex index;
    QString error;
    QVERIFY2(index.open(m_index, &error), qPrintable(error));
    // The single-threaded answers are taken first, while nothing else reads, and serve as the
    // measure for all eight threads.
    const Answers alone = answersOf(index, m_probes, m_deep);
    // The vector has its full size before any thread starts. Its elements do not move afterwards,
    // and each thread writes only to its own, so the results need no lock.
    std::vector<Answers> got(8);
    std::vector<std::thread> threads;
    threads.reserve(got.size());
    for (Answers &answers : got)
        threads.emplace_back([&] { answers = answersOf(index, m_probes, m_deep); });
    // All the threads are joined before the first QVERIFY. A failing one returns at once, and
    // destroying a std::thread that is still joinable would end the whole program.
    for (std::thread &thread : threads)
        thread.join();
    for (const Answers &answers : got) {
        QVERIFY(answers.found == alone.found);
        QVERIFY(answers.names == alone.names);
        QVERIFY(answers.counts == alone.counts);
        QVERIFY(answers.pages == alone.pages);
    }
}

void TestEngineStore::swappedIndexIsServed()
{
    const QString folder = m_dir.filePath(QStringLiteral("swap"));
    QString error;
    // This test has an index of its own because it builds over it; the shared one must not change.
    // The two builds differ in seed and in size, so that both the page and the node count show
    // which of them is served.
    QVERIFY2(buildGraph(folder, 11, &error, 1500), qPrintable(error));
    LiveIndex live;
    // With an interval of 0 the very next request looks for a new index, so the test needs no
    // waiting.
    live.setCheckInterval(std::chrono::milliseconds(0));
    QVERIFY2(live.open(folder, &error), qPrintable(error));
    const NameMatcher names;
    const ServeHandler handler(live, names);
    const ServeReply before = handler.handle("GET", "/search?q=link:deep.example.org&num=100");
    QCOMPARE(before.status, 200);
    QCOMPARE(live.current()->nodeCount(), quint64(1500));

    // A build into the same folder swaps the new index in and deletes the old one's files.
    QVERIFY2(buildGraph(folder, 12, &error, 2500), qPrintable(error));
    // The handler and the LiveIndex are the same objects as before the build and nobody reopens
    // them. The request itself has to bring in the new index, which is why it comes before the
    // node count is read.
    const ServeReply after = handler.handle("GET", "/search?q=link:deep.example.org&num=100");
    QCOMPARE(after.status, 200);
    QVERIFY(after.body != before.body);
    QCOMPARE(live.current()->nodeCount(), quint64(2500));
    // The old index's files are no longer open: nothing of a deleted segment holds disk space.
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files)) {
        // On Linux each entry here is a link to an open file, and the link of a removed file ends
        // in "(deleted)". Such a link leads nowhere by its path, which is why the listing asks for
        // QDir::System as well: without it QDir leaves broken links out.
        const QString target = fd.symLinkTarget();
        QVERIFY2(!(target.contains(QLatin1String(".seg")) && target.contains(QLatin1String("(deleted)"))),
            qPrintable(target));
    }
}

// Another index's files copied over the served ones in place (the same files, new bytes, as `cp` does): every
// answer is the old index's, or an error, never a crash and never the other index's.
void TestEngineStore::overwrittenIndexFailsCleanly()
{
    const QString folder = m_dir.filePath(QStringLiteral("overwritten"));
    const QString other = m_dir.filePath(QStringLiteral("overwriting"));
    QString error;
    QVERIFY2(buildGraph(folder, 21, &error), qPrintable(error));
    QVERIFY2(buildGraph(other, 22, &error), qPrintable(error));
    // What the served index answers, from a copy of its own.
    const QString copy = m_dir.filePath(QStringLiteral("overwritten-copy"));
    // The reference must read files that stay as they are. Opened on the same folder it would meet
    // the overwritten bytes too, and the comparison would be worthless.
    const DamagedIndex::Files own = DamagedIndex::read(folder);
    QVERIFY(DamagedIndex::write(copy, own, own.all));
    LiveIndex live, reference;
    // Every request may look for a change at once, so no waiting time hides how the overwritten
    // folder is treated.
    live.setCheckInterval(std::chrono::milliseconds(0));
    QVERIFY2(live.open(folder, &error) && reference.open(copy, &error), qPrintable(error));
    const NameMatcher names;
    const ServeHandler handler(live, names), good(reference, names);
    const char *const targets[] = { "/search?q=link:deep.example.org&num=100",
        "/search?q=link:deep.example.org&start=300&num=100", "/tbr?q=info:deep.example.org" };
    // All the targets answer before the overwriting, so a 500 after it comes from the changed
    // bytes and not from the query.
    for (const char *target : targets)
        QCOMPARE(handler.handle("GET", target).status, 200);
    const DamagedIndex::Files theirs = DamagedIndex::read(other);
    for (const QString &name : theirs.names) {
        // Opening with Truncate empties the existing file and keeps it the same file on disk. The
        // handles that the served index holds therefore see the new bytes, unlike in a swap, where
        // they would still lead to the old ones.
        QFile file(QDir(folder).filePath(name));
        QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
        QVERIFY(file.write(theirs.all.mid(theirs.start(name), theirs.size(name))) == theirs.size(name));
    }
    // An answer that equals the old index's is allowed for a single target, but not for all of
    // them: without one error the change would have gone unnoticed.
    int errors = 0;
    for (const char *target : targets) {
        const ServeReply reply = handler.handle("GET", target);
        if (reply.status == 500) {
            ++errors;
            continue;
        }
        const ServeReply expected = good.handle("GET", target);
        QCOMPARE(reply.status, expected.status);
        QCOMPARE(reply.body, expected.body);
    }
    QVERIFY2(errors > 0, "the other index's bytes were read as this one's");
}

void TestEngineStore::deepPagesMatchTheList()
{
    LinkIndex index;
    QString error;
    QVERIFY2(index.open(m_index, &error), qPrintable(error));
    std::vector<quint32> all;
    // A maximum far above the length of the list fetches it in one page. This is what the smaller
    // pages are measured against, so its size and its order are checked first.
    const quint64 count = index.inlinks(m_deep, 0, 1u << 30, &all);
    QCOMPARE(quint64(all.size()), count);
    QVERIFY(std::is_sorted(all.begin(), all.end()));
    // Offsets on, before and after segment boundaries, pages within one segment and across several.
    for (quint64 start : { 0u, 1u, 127u, 128u, 129u, 255u, 256u, 300u, 511u, 640u }) {
        // Each start is combined with a page of one source, with small pages and with one of 300,
        // which is long enough to run over a segment's end.
        for (quint32 max : { 1u, 10u, 100u, 300u }) {
            std::vector<quint32> page;
            QCOMPARE(index.inlinks(m_deep, start, max, &page), count);
            // Both ends are clamped to the list, so the expected page may be short. For a list of
            // 700, start 511 and maximum 300 give the positions 511 to 699, which are 189 sources.
            // The returned count stays 700 whatever the page.
            const auto from = all.begin() + std::ptrdiff_t(std::min<quint64>(start, count));
            const auto to = all.begin() + std::ptrdiff_t(std::min<quint64>(start + max, count));
            QCOMPARE(page, std::vector<quint32>(from, to));
        }
    }
    std::vector<quint32> past;
    // A start just past the last source is a valid question: the page is empty and the count is
    // still that of the whole list, with no error.
    QCOMPARE(index.inlinks(m_deep, count, 10, &past), count);
    QVERIFY(past.empty());
}

void TestEngineStore::everySegmentIsVerified_data()
{
    QTest::addColumn<int>("segment"); // counted from the end when negative
    QTest::newRow("the first") << 0;
    QTest::newRow("the second") << 1;
    QTest::newRow("a middle one") << 3;
    QTest::newRow("the last") << -1;
}

// One delta of a segment made smaller still decodes to an ascending list of sources: only a checksum tells it
// from the stored one.
void TestEngineStore::everySegmentIsVerified()
{
    QFETCH(int, segment);
    // Where the deep node's list lies in the files, and where each of its segments begins.
    qint64 valueAt = 0, valueSize = 0;
    {
        // The store is read below the level of LinkIndex, to get at the stored bytes of the value
        // themselves. It is closed at the end of this block, before the damaged copy is opened.
        SegmentStore store;
        QString error;
        QVERIFY2(store.open(m_index, &error), qPrintable(error));
        std::string value;
        StoreError e;
        QVERIFY(store.get(store.table("inlinks"), IndexFormat::idKey(m_deep), &value, &e));
        // Its bytes, found in the file: the in-links are stored as they are, each value whole in one place.
        valueSize = qint64(value.size());
        // The view wraps the value without copying it. The search starts at the in-link file, so
        // that equal bytes in an earlier file are not taken for the list; a miss gives -1, which
        // the check below refuses.
        valueAt = m_data.indexOf(QByteArrayView(value.data(), valueSize), m_files.start(kInlinks));
    }
    QVERIFY(valueAt > 0);
    const auto *value = reinterpret_cast<const unsigned char *>(m_data.constData() + valueAt);
    // The walk over the value skips its first 4 bytes and then reads two varints, the count first.
    // Each read moves p on, so afterwards p stands at the table of segments.
    const unsigned char *p = value + 4, *end = value + valueSize;
    std::uint64_t count = 0, back = 0;
    QVERIFY(IndexFormat::readVarint(&p, end, &count) && IndexFormat::readVarint(&p, end, &back));
    // Rounds up, so that a last segment which is not full counts too. Were a segment 128 sources
    // long, a list of 700 would have (700 + 127) / 128 = 6 of them.
    const int segments = int((count + IndexFormat::kInlinkSegment - 1) / IndexFormat::kInlinkSegment);
    QVERIFY(segments >= 5);
    // The table has one entry of 12 bytes for each segment but the first, and the encoded sources
    // follow it directly.
    const unsigned char *data = p + (segments - 1) * 12;
    // A negative number counts back from the end: with 6 segments, -1 becomes 5.
    const int number = segment < 0 ? segments + segment : segment;
    // Where segment s begins, counted from data. The first has no table entry, as it begins at 0,
    // and s equal to segments gives the end of the value, so offsetOf(s) and offsetOf(s + 1) bound
    // every segment, the last one included.
    const auto offsetOf = [&](int s) {
        quint32 offset = 0;
        if (s == 0)
            return qint64(0);
        if (s == segments)
            return qint64(end - data);
        // The offset is the second 4-byte field of entry s - 1: for segment 3 it lies at byte 28
        // of the table. It is copied out because nothing aligns it in memory for a direct read.
        std::memcpy(&offset, p + (s - 1) * 12 + 4, 4);
        return qint64(offset);
    };
    // A delta past the segment's first (which may be 1): the last byte of a varint, 3 or more, bit 1 set.
    qint64 at = -1;
    const unsigned char *q = data + offsetOf(number), *stop = data + offsetOf(number + 1);
    // Walks the deltas of the one segment until one fits. The position is kept as an offset into
    // the joined files, since the change is made in a copy and q points into the unchanged bytes.
    for (bool first = true; q < stop; first = false) {
        const unsigned char *begin = q;
        std::uint64_t delta = 0;
        QVERIFY(IndexFormat::readVarint(&q, stop, &delta));
        // Clearing bit 1 lowers a delta by 2: 3 becomes 1 and 6 becomes 4. A delta of 2 would
        // become 0 and repeat a source, so values under 3 are passed over. The delta takes one
        // byte, so its length and the offsets of the later segments stay the same.
        if (!first && (q[-1] & 0x7f) >= 3 && (q[-1] & 0x02) && q - begin == 1) {
            at = valueAt + (q - 1 - value);
            break;
        }
    }
    QVERIFY2(at > 0, "no delta to change in the segment");
    QByteArray changed = m_data;
    changed[at] = char(changed[at] ^ 0x02);
    const QString folder = m_dir.filePath(QStringLiteral("segment-%1").arg(number));
    QVERIFY(DamagedIndex::write(folder, m_files, changed));

    LinkIndex damaged;
    QString error;
    // The open has to succeed: this damage lies in a list's data and is met only when the list is
    // read.
    QVERIFY2(damaged.open(folder, &error), qPrintable(error));
    std::vector<quint32> page;
    ReadError e;
    // The page covers exactly the changed segment, from its first source to its last, so the error
    // has to come from checking that segment.
    damaged.inlinks(m_deep, quint64(number) * IndexFormat::kInlinkSegment, IndexFormat::kInlinkSegment, &page, &e);
    QVERIFY2(e.failed(), "a changed segment was read as data");
    QVERIFY2(QString::fromStdString(e.what).contains(QStringLiteral("checksum mismatch")), e.what.c_str());
    // The check finds it too.
    QVERIFY(damaged.check([](const std::string &) {}) > 0);
}

void TestEngineStore::writerRefusesNamesOutOfOrder_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::newRow("before") << QByteArray("com.beta") << QByteArray("com.alpha");
    // A name twice would make find() answer one of two ids.
    QTest::newRow("equal") << QByteArray("com.beta") << QByteArray("com.beta");
    QTest::newRow("a prefix of the one before") << QByteArray("com.beta") << QByteArray("com.bet");
}

// The writer takes names in strictly ascending order only. The first name is accepted, so the
// refusal of the second comes from the pair and not from either name. The bytes decide, so a name
// sorts after its own prefix.
void TestEngineStore::writerRefusesNamesOutOfOrder()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QTemporaryDir dir;
    IndexWriter writer;
    QString error;
    QVERIFY2(writer.create(dir.path(), &error), qPrintable(error));
    QVERIFY(writer.beginNames());
    QVERIFY(writer.putName(first.toStdString(), 0));
    QVERIFY(!writer.putName(second.toStdString(), 1));
    QVERIFY2(writer.errorString().contains(QLatin1String("out of order")), qPrintable(writer.errorString()));
}

void TestEngineStore::checkCommandNamesTheDamage()
{
    // Runs the check command on a folder and returns its exit code. Both output streams are put
    // together, so the tests below do not depend on which one carries a message.
    auto run = [](const QString &folder, QByteArray *out) {
        QProcess engine;
        engine.start(QStringLiteral(QUORVANE_ENGINE), { QStringLiteral("check"), folder });
        engine.waitForFinished(60000);
        *out = engine.readAllStandardOutput() + engine.readAllStandardError();
        return engine.exitCode();
    };
    QByteArray out;
    // The sound index comes first: exit code 0 and a line with the node count show that the
    // failure further down is due to the damage.
    QCOMPARE(run(m_index, &out), 0);
    QVERIFY2(out.contains("sound (2000 nodes"), out.constData());

    // A flipped byte in the middle of a value: the check names the part it lies in.
    const QString folder = m_dir.filePath(QStringLiteral("check"));
    QVERIFY(QDir().mkpath(folder));
    LinkIndex pristine;
    QString error;
    QVERIFY(pristine.open(m_index, &error));
    std::string firstDamage;
    // Goes back from the last byte in steps of 997, flipping one bit in a fresh copy each time,
    // until a copy opens and the check finds something in it. Flips that the open refuses are
    // passed over. The loop stops right after such a copy was written, so the folder still holds
    // the very damage that firstDamage describes.
    for (qint64 at = m_data.size() - 1; at > 0 && firstDamage.empty(); at -= 997) {
        QByteArray flipped = m_data;
        flipped[at] = char(flipped[at] ^ 0x10);
        QVERIFY(DamagedIndex::write(folder, m_files, flipped));
        LinkIndex damaged;
        if (damaged.open(folder, &error))
            damaged.check([&](const std::string &what) {
                // Only the first finding is kept; it stands for the rest when the command's output
                // is searched.
                if (firstDamage.empty())
                    firstDamage = what;
            });
    }
    QVERIFY(!firstDamage.empty());
    QCOMPARE(run(folder, &out), 1);
    // The command has to print the finding in the same words as the library reports it.
    QVERIFY2(out.contains(QByteArray("damaged: ") + firstDamage.c_str()), out.constData());
    QVERIFY2(out.contains("build the index again"), out.constData());
}

// One broken page can make thousands of alike findings: each kind is one line, with how many more there are.
void TestEngineStore::checkCommandGroupsTheDamage()
{
    const QString folder = m_dir.filePath(QStringLiteral("grouped"));
    QVERIFY(QDir().mkpath(folder));
    // The text of a finding with its numbers left out, as the command groups them.
    auto kindOf = [](const QByteArray &text) {
        // Runs of digits become one sign: "block 12 of 40" and "block 7 of 40" are both "block #
        // of #". Two findings that differ in their numbers alone thus count as one kind.
        static const QRegularExpression number(QStringLiteral("[0-9]+"));
        return QString::fromUtf8(text).replace(number, QStringLiteral("#"));
    };
    QMap<QString, int> kinds;
    // 64 bytes overwritten every 4100, as a failing stretch of disk would, until one kind of damage is found
    // often.
    for (qint64 at = m_data.size() - 6 * 4100; at > 0; at -= 4096 * 3 + 512) {
        QByteArray damagedData = m_data;
        // Six places are overwritten, each 4100 bytes after the one before. The start is at least
        // 24600 bytes from the end and the last change ends 20564 bytes after it, so every
        // replacement fits and the size stays the same.
        for (qint64 k = 0; k < 6; ++k)
            damagedData.replace(at + k * 4100, 64, QByteArray(64, '\x55'));
        QVERIFY(DamagedIndex::write(folder, m_files, damagedData));
        LinkIndex damaged;
        QString error;
        // The counts begin anew with each attempt, so at the end they describe only the copy last
        // written, which is the one the command then reads.
        kinds.clear();
        if (damaged.open(folder, &error))
            damaged.check([&](const std::string &what) { ++kinds[kindOf(QByteArray::fromStdString(what))]; });
        // More than three findings of one kind are enough to show grouping. The loop can also run
        // out without reaching that, so the same condition is tested again after it.
        if (std::any_of(kinds.cbegin(), kinds.cend(), [](int count) { return count > 3; }))
            break;
    }
    QVERIFY2(std::any_of(kinds.cbegin(), kinds.cend(), [](int count) { return count > 3; }),
        "no overwrite gave a kind of damage found more than three times");

    QProcess engine;
    engine.start(QStringLiteral(QUORVANE_ENGINE), { QStringLiteral("check"), folder });
    QVERIFY(engine.waitForFinished(60000));
    QCOMPARE(engine.exitCode(), 1);
    const QByteArray out = engine.readAllStandardOutput();
    QMap<QString, int> lines;
    static const QRegularExpression more(QStringLiteral(", and ([0-9]+) more like it$"));
    for (const QByteArray &line : out.split('\n')) {
        if (!line.startsWith("damaged: "))
            continue;
        QString finding = QString::fromUtf8(line.mid(9));
        const QRegularExpressionMatch m = more.match(finding);
        // A line stands for itself and for those it leaves unprinted: a finding that ends in ",
        // and 5 more like it" counts as 6, and one without that ending as 1.
        const int count = m.hasMatch() ? m.captured(1).toInt() + 1 : 1;
        // The ending is cut off before the kind is formed. Otherwise its own words and number
        // would become part of the kind, and it would match nothing that the library reported.
        finding.chop(m.hasMatch() ? m.capturedLength() : 0);
        const QString kind = kindOf(finding.toUtf8());
        QVERIFY2(!lines.contains(kind), qPrintable(QStringLiteral("two lines of the kind ") + kind + u'\n' + out));
        lines[kind] = count;
    }
    // Equal maps mean the same kinds with the same totals, so grouping has neither lost a finding
    // nor counted one twice.
    QCOMPARE(lines, kinds);
    QVERIFY2(out.contains("build the index again"), out.constData());
}

// Headers, block indexes and footers overwritten with ones, as a stray write would: check still ends with its
// verdict.
void TestEngineStore::checkCommandSurvivesDamagedPages()
{
    const QString folder = m_dir.filePath(QStringLiteral("pages"));
    int pages = 0;
    std::vector<qint64> places;
    for (qsizetype i = 0; i < m_files.names.size(); ++i) {
        const qint64 start = m_files.starts[std::size_t(i)], size = m_files.size(m_files.names[i]);
        // Four places in each file: its start, its middle, and 64 and 200 bytes before its end.
        // The clamp keeps the 64 bytes inside the file where it is long enough: at 150 bytes the
        // offsets are 0, 75, 86 and, for the last, 0 again. The inner maximum keeps the upper
        // bound from falling below the lower one, which std::clamp requires.
        for (qint64 at : { start, start + size / 2, start + size - 64, start + size - 200 })
            places.push_back(std::clamp<qint64>(at, start, std::max<qint64>(start, start + size - 64)));
    }
    for (const qint64 page : places) {
        ++pages;
        QByteArray damagedData = m_data;
        damagedData.replace(page, 64, QByteArray(64, '\xff'));
        // Near the end of the last file the replacement can add more bytes than it takes away.
        // Cutting back to the old length leaves overwriting as the only damage.
        damagedData.truncate(m_data.size());
        QVERIFY(DamagedIndex::write(folder, m_files, damagedData));
        QProcess engine;
        engine.start(QStringLiteral(QUORVANE_ENGINE), { QStringLiteral("check"), folder });
        QVERIFY(engine.waitForFinished(60000));
        const QByteArray out = engine.readAllStandardOutput();
        const QByteArray err = engine.readAllStandardError();
        // The exit status is looked at first, because an exit code means nothing for a process
        // that crashed.
        QVERIFY2(engine.exitStatus() == QProcess::NormalExit,
            qPrintable(QStringLiteral("check crashed at byte %1").arg(page)));
        // Damage at any of these places has to end with exit code 1 and some text. The word
        // "signal" in the output fails the test as well, even when the exit code is the expected
        // one.
        QVERIFY2(engine.exitCode() == 1 && !out.contains("signal") && !(out + err).isEmpty(),
            qPrintable(QStringLiteral("byte %1: ").arg(page) + QString::fromUtf8(out + err)));
    }
    QVERIFY(pages > 0);
}

void TestEngineStore::openSaysWhatIsMissing_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("says");
    QTest::newRow("no folder") << "missing"
                               << "no such folder";
    QTest::newRow("a file") << "file"
                            << "not a folder";
    QTest::newRow("a folder without an index") << "folder"
                                               << "not an index (no store.toc)";
    QTest::newRow("an empty store.toc") << "empty"
                                        << "store.toc is empty, not an index";
    QTest::newRow("an index of the older format") << "older"
                                                  << "an index of an older format (data.mdb)";
}

// The open, and so check, serve and gap, name what is wrong with the folder, never a bare errno.
void TestEngineStore::openSaysWhatIsMissing()
{
    QFETCH(QString, what);
    QFETCH(QString, says);
    // Each row gets a path of its own. The row without a folder creates nothing there, and the row
    // without an index leaves the new folder empty.
    const QString folder = m_dir.filePath(QStringLiteral("missing-") + what);
    if (what == u"file") {
        QVERIFY(writeAll(folder, "not a folder"));
    } else if (what != u"missing") {
        QVERIFY(QDir().mkpath(folder));
        if (what == u"empty")
            QVERIFY(writeAll(folder + QStringLiteral("/store.toc"), QByteArray()));
        if (what == u"older")
            QVERIFY(writeAll(folder + QStringLiteral("/data.mdb"), QByteArray(8192, '\0')));
    }
    LinkIndex index;
    QString error;
    QVERIFY(!index.open(folder, &error));
    // Only the beginning of the message is compared: the folder, the 2 characters of ": " and the
    // expected words. Whatever the message adds after them is left open.
    QCOMPARE(error.left(folder.size() + 2 + says.size()), folder + QStringLiteral(": ") + says);
    QProcess engine;
    engine.start(QStringLiteral(QUORVANE_ENGINE), { QStringLiteral("check"), folder });
    QVERIFY(engine.waitForFinished(60000));
    QCOMPARE(engine.exitCode(), 1);
    const QByteArray err = engine.readAllStandardError();
    // The command passes on the same words on its error stream, behind its own name. The folder is
    // encoded as a file name there, since the stream holds bytes.
    QVERIFY2(
        err.startsWith("quorvane-engine check: " + QFile::encodeName(folder) + ": " + says.toUtf8()), err.constData());
}

void TestEngineStore::buildFitsAnAddressSpaceLimit()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the address sanitizer reserves more address space than any limit worth testing");
#endif
    // Nothing is mapped whole: a build in a process limited to 3 GB of address space succeeds.
    const QString folder = m_dir.filePath(QStringLiteral("limited"));
    // The limit applies to a whole process and cannot simply be lifted again, as the hard limit is
    // lowered with it. It is therefore set in a child, and the tests after this one run without
    // it.
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // The cast comes before the shift: 3 << 30 is 3221225472, which does not fit in a 32-bit
        // int.
        const rlimit limit { rlim_t(3) << 30, rlim_t(3) << 30 };
        QString error;
        // The limit has to be in force before the build begins, and if it cannot be set the build
        // does not run and the child reports failure.
        const bool ok = setrlimit(RLIMIT_AS, &limit) == 0 && buildGraph(folder, 5, &error, 3000);
        if (!ok)
            std::fprintf(stderr, "%s\n", qPrintable(error));
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    // The parent reads what the child built. An exit code of 0 alone would not show that the index
    // is complete.
    LinkIndex index;
    QString error;
    QVERIFY2(index.open(folder, &error), qPrintable(error));
    QCOMPARE(index.nodeCount(), quint64(3000));
    QCOMPARE(index.check([](const std::string &what) { qWarning("%s", what.c_str()); }), quint64(0));
}

void TestEngineStore::largeValuesReadBack()
{
    // Values far larger than a block, 40 MB in all: each is a block of its own and reads back whole.
    QTemporaryDir dir;
    IndexWriter writer;
    QString error;
    QVERIFY2(writer.create(dir.path(), &error), qPrintable(error));
    constexpr quint32 nodes = 64;
    // The writer is led through its stages in a fixed order: names, positions, in-links, then meta
    // values and finish. The ids in the names are padded to three digits, since without that
    // com.example10 would sort before com.example2 and be refused.
    QVERIFY(writer.beginNames());
    for (quint32 i = 0; i < nodes; ++i)
        QVERIFY(writer.putName(QStringLiteral("com.example%1").arg(i, 3, 10, QLatin1Char('0')).toStdString(), i));
    QVERIFY(writer.beginPositions());
    for (quint32 i = 0; i < nodes; ++i)
        QVERIFY(writer.putPosition(i, i));
    // Eight in-link lists, then meta values large enough to outgrow the map many times over.
    QVERIFY(writer.beginInlinks());
    quint64 edges = 0;
    for (quint32 target = 0; target < 8; ++target) {
        std::string value;
        // Writes 7 bits at a time, the lowest first, with the high bit set on every byte but the
        // last: 300 becomes the bytes 0xAC and 0x02.
        auto varint = [&](quint64 v) {
            for (; v >= 0x80; v >>= 7)
                value.push_back(char(v | 0x80));
            value.push_back(char(v));
        };
        const quint64 count = nodes - 1;
        varint(count);
        quint32 last = 0;
        for (quint32 s = 0; s < nodes; ++s) {
            if (s == target)
                continue;
            // Each source is stored as its distance from the one before, the first from 0. For
            // target 3 the sources 0, 1, 2, 4 become 0, 1, 1, 2; the node itself is left out,
            // which gives the 2 and a count of 63.
            varint(s - last);
            last = s;
        }
        edges += count;
        QVERIFY2(writer.putInlinks(target, value), qPrintable(writer.errorString()));
    }
    const std::string big(5 << 20, 'm');
    for (int k = 0; k < 8; ++k)
        QVERIFY2(writer.putMeta("filler" + std::to_string(k), big), qPrintable(writer.errorString()));
    // The edge count is the sum of the lists just written, 8 times 63, or 504, so that the meta
    // values agree with the data that the check reads.
    QVERIFY(writer.putMeta("level", "host") && writer.putMeta("nodes", std::to_string(nodes))
        && writer.putMeta("edges", std::to_string(edges)) && writer.putMeta("format", IndexFormat::kFormatVersion));
    QVERIFY2(writer.finish(), qPrintable(writer.errorString()));
    writer.close();
    qint64 bytes = 0;
    // The eight fillers alone take 8 times 5242880 bytes, which is exactly 40 << 20. A larger
    // total means that the files hold them in full with the rest beside them.
    for (const QFileInfo &file : QDir(dir.path()).entryInfoList(QDir::Files))
        bytes += file.size();
    QVERIFY(bytes > 40 << 20);
    LinkIndex index;
    QVERIFY2(index.open(dir.path(), &error), qPrintable(error));
    QCOMPARE(index.meta("filler7"), std::optional<std::string>(std::string(5 << 20, 'm')));
    QCOMPARE(index.check([](const std::string &what) { qWarning("%s", what.c_str()); }), quint64(0));
    std::vector<quint32> got;
    QCOMPARE(index.inlinks(3, 0, 1000, &got), quint64(nodes - 1));
    QCOMPARE(index.find("com.example063"), std::optional<quint32>(63));
}

void TestEngineStore::storedListsMatchTheWritersOwn()
{
    // The same lists given as sources to encode and as stored values made beforehand: the same records, byte
    // for byte. One list spans several segments; the first has no list before it.
    const std::map<quint32, std::vector<quint32>> lists { { 1, { 0, 2, 7 } }, { 4, {} }, { 9, { 3 } } };
    // 300 sources, 1, 4, 7 and so on up to 898. They stand in for the empty list of node 4.
    std::vector<quint32> many;
    for (quint32 s = 0; s < 300; ++s)
        many.push_back(s * 3 + 1);
    // Builds a whole index in one of two ways and returns an empty string on success, otherwise
    // the reason. Everything but the in-link lists is written the same way, so a difference
    // between the two can come only from those.
    auto write = [&](const QString &folder, bool stored) {
        IndexWriter writer;
        QString error;
        if (!writer.create(folder, &error) || !writer.beginNames())
            return error + writer.errorString();
        for (quint32 i = 0; i < 1000; ++i) {
            if (!writer.putName(QStringLiteral("com.n%1").arg(i, 4, 10, QLatin1Char('0')).toStdString(), i))
                return writer.errorString();
        }
        if (!writer.beginPositions())
            return writer.errorString();
        for (quint32 i = 0; i < 1000; ++i) {
            if (!writer.putPosition(i, i))
                return writer.errorString();
        }
        if (!writer.beginInlinks())
            return writer.errorString();
        // The node of the list written last, or -1 before the first one. A stored list carries its
        // distance back to that node: the lists of nodes 1, 4 and 9 get 0, 3 and 5.
        qint64 previous = -1;
        // The pair is a copy, so putting the long list in place of the empty one leaves the map as
        // it is for the second build. The map also yields its nodes in ascending order, which the
        // writer requires.
        for (auto [target, sources] : lists) {
            if (sources.empty())
                sources = many;
            bool ok = false;
            if (stored) {
                std::string value;
                ok = IndexWriter::appendInlinks(
                         target, previous < 0 ? 0 : target - quint32(previous), sources.data(), sources.size(), &value)
                    && writer.putStoredInlinks(target, value);
            } else {
                // The plain form has the count and then the deltas, with no distance back: 0, 2, 7
                // becomes 3, 0, 2, 5. The writer works out the rest of the record itself.
                std::string value;
                IndexFormat::appendVarint(value, sources.size());
                quint32 last = 0;
                for (quint32 source : sources) {
                    IndexFormat::appendVarint(value, source - last);
                    last = source;
                }
                ok = writer.putInlinks(target, value);
            }
            if (!ok)
                return writer.errorString();
            previous = target;
        }
        // 304 edges are the 3, 300 and 1 sources of the three lists.
        if (!writer.putMeta("level", "host") || !writer.putMeta("nodes", "1000") || !writer.putMeta("edges", "304")
            || !writer.putMeta("format", IndexFormat::kFormatVersion) || !writer.finish())
            return writer.errorString();
        return QString();
    };
    QTemporaryDir dir;
    const QString own = dir.filePath(QStringLiteral("own")), stored = dir.filePath(QStringLiteral("stored"));
    QVERIFY(QDir().mkpath(own) && QDir().mkpath(stored));
    QString error = write(own, false);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    error = write(stored, true);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Each index has an id of its own, so the files differ: their records are compared.
    auto records = [](const QString &folder) {
        // Collects every record of the five tables in key order. The table's name and a zero byte
        // go before each key, so records of different tables cannot be confused. A store that does
        // not open gives an empty result.
        std::vector<std::pair<std::string, std::string>> out;
        SegmentStore store;
        QString why;
        if (!store.open(folder, &why))
            return out;
        for (const char *name : { "meta", "names", "nameindex", "positions", "inlinks" }) {
            auto cursor = store.cursor(store.table(name));
            StoreError e;
            for (cursor.seek("", &e); cursor.valid(); cursor.next(&e))
                out.emplace_back(name + std::string(1, '\0') + std::string(cursor.key()), std::string(cursor.value()));
        }
        return out;
    };
    const auto ownRecords = records(own);
    // Two failed reads would both be empty and so compare equal. More records than there are
    // blocks of names rule that out before the comparison.
    QVERIFY(ownRecords.size() > 1000 / IndexFormat::kNamesPerBlock);
    QVERIFY(ownRecords == records(stored));

    LinkIndex index;
    QVERIFY2(index.open(stored, &error), qPrintable(error));
    QCOMPARE(index.check([](const std::string &what) { qWarning("%s", what.c_str()); }), quint64(0));
    std::vector<quint32> got;
    // The list has 300 sources, so a page of 100 from position 250 gets the last 50, while the
    // count is still 300.
    QCOMPARE(index.inlinks(4, 250, 100, &got), quint64(300));
    QCOMPARE(got, std::vector<quint32>(many.begin() + 250, many.end()));

    // A stored list made for another place in the chain, or out of order, is refused.
    IndexWriter writer;
    // A writer can begin with the in-links when only its refusals are of interest; this index is
    // not finished.
    QVERIFY(writer.create(dir.path(), &error) && writer.beginInlinks());
    const quint32 one = 5;
    std::string first, wrongBack, good;
    QVERIFY(IndexWriter::appendInlinks(3, 0, &one, 1, &first) && writer.putStoredInlinks(3, first));
    // The list before is that of node 3, so the right distance for node 8 is 5. The list made here
    // says 4, which must be noticed when it is put, as the stored bytes are taken over and not
    // encoded again.
    QVERIFY(IndexWriter::appendInlinks(8, 4, &one, 1, &wrongBack));
    QVERIFY(!writer.putStoredInlinks(8, wrongBack));
    QVERIFY2(writer.errorString().contains(QStringLiteral("a broken in-link list for node 8")),
        qPrintable(writer.errorString()));
    IndexWriter again;
    QTemporaryDir other;
    QVERIFY(again.create(other.path(), &error) && again.beginInlinks());
    // The same node with a distance of 0 is right as the first list of a new writer. Node 3 after
    // it is then refused for its order alone, since its own list was accepted earlier.
    QVERIFY(IndexWriter::appendInlinks(8, 0, &one, 1, &good) && again.putStoredInlinks(8, good));
    QVERIFY(!again.putStoredInlinks(3, first));
    QVERIFY2(again.errorString().contains(QStringLiteral("the in-links of node 3 after those of 8")),
        qPrintable(again.errorString()));
}

void TestEngineStore::longListsReadByParts_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("whole") << QString();
    QTest::newRow("a middle part left out") << "drop";
    QTest::newRow("a part from another list") << "swap";
    QTest::newRow("a part more") << "extra";
}

// A list of many times a part's bytes: every page reads back from the parts it covers; a part missing, moved or
// one too many is damage, never an answer.
void TestEngineStore::longListsReadByParts()
{
    QFETCH(QString, damage);
    constexpr quint32 nodes = 100000;
    // Two long lists, sources with deltas of one and two varint bytes.
    std::map<quint32, std::vector<quint32>> lists;
    // Both lists belong to low node ids, and no list lies between them, so the second one's
    // distance back is 7.
    for (const quint32 target : { 0u, 7u }) {
        quint32 k = 0;
        // The step is 1 to 4, with 300 at every fiftieth, which no longer fits in the 7 bits of
        // one varint byte. The list of node 0 begins 1, 2, 4, 7, 11, 12; node 7 leaves itself out,
        // so its list goes from 4 to 11.
        for (quint32 s = 1; s < nodes; s += k % 50 == 49 ? 300 : 1 + k % 4, ++k)
            if (s != target)
                lists[target].push_back(s);
    }
    QTemporaryDir dir;
    const QString whole = dir.filePath(QStringLiteral("whole")), folder = dir.filePath(QStringLiteral("damaged"));
    {
        IndexWriter writer;
        QString error;
        QVERIFY2(writer.create(whole, &error) && writer.beginNames(), qPrintable(error));
        for (quint32 i = 0; i < nodes; ++i)
            QVERIFY(writer.putName(QStringLiteral("com.n%1").arg(i, 5, 10, QLatin1Char('0')).toStdString(), i));
        QVERIFY(writer.beginPositions());
        for (quint32 i = 0; i < nodes; ++i)
            QVERIFY(writer.putPosition(i, i));
        QVERIFY(writer.beginInlinks());
        quint64 edges = 0;
        qint64 previous = -1;
        for (const auto &[target, sources] : lists) {
            std::string value;
            QVERIFY(IndexWriter::appendInlinks(
                        target, previous < 0 ? 0 : target - quint32(previous), sources.data(), sources.size(), &value)
                && writer.putStoredInlinks(target, value));
            // The lists have to span more than three parts' bytes, as the damage below takes part
            // 3 of one and part 2 of the other.
            QVERIFY(value.size() > 3 * IndexFormat::kInlinkPartBytes);
            edges += sources.size();
            previous = target;
        }
        QVERIFY(writer.putMeta("level", "host") && writer.putMeta("nodes", std::to_string(nodes))
            && writer.putMeta("edges", std::to_string(edges)) && writer.putMeta("format", IndexFormat::kFormatVersion));
        QVERIFY2(writer.finish(), qPrintable(writer.errorString()));
    }
    QString read = whole;
    if (!damage.isEmpty()) {
        // The same records into a store of their own, but for the damage.
        SegmentStore from;
        QString error;
        QVERIFY2(from.open(whole, &error), qPrintable(error));
        // The damaged index is written anew, record by record, instead of by changing bytes in its
        // files. The disagreement is thus between the in-link records themselves, and it is for
        // LinkIndex to notice it.
        SegmentStoreWriter to;
        std::vector<SegmentTable> tables;
        for (const char *name : { "meta", "names", "nameindex", "positions", "inlinks" })
            tables.push_back(SegmentTable { name });
        QVERIFY2(to.create(folder, tables, &error), qPrintable(error));
        std::string otherPart;
        // Read before the copying starts, since this part comes later in the table than the record
        // it replaces.
        QVERIFY(from.get(from.table("inlinks"), IndexFormat::partKey(7, 2), &otherPart, nullptr));
        for (std::uint32_t t = 0; t < tables.size(); ++t) {
            auto segment = to.segment(t, 0);
            QVERIFY(segment);
            auto cursor = from.cursor(from.table(tables[t].name));
            StoreError e;
            std::string last;
            // The cursor yields the records in key order and they are added in that order, so the
            // copy keeps the order of the source. last ends up as the key of the table's last
            // record.
            for (cursor.seek("", &e); cursor.valid(); cursor.next(&e)) {
                std::string value(cursor.value());
                const bool third = tables[t].name == "inlinks" && cursor.key() == IndexFormat::partKey(0, 3);
                if (third && damage == u"drop")
                    continue;
                if (third && damage == u"swap")
                    value = otherPart;
                QVERIFY(segment->add(cursor.key(), value));
                last = std::string(cursor.key());
            }
            if (tables[t].name == "inlinks" && damage == u"extra") {
                // One part past the last of list 7.
                QVERIFY(last.size() == 8);
                // A part's key is 8 bytes, with the part number in the last 4. Node 7 has the last
                // list of the table, so its last part plus one still sorts after everything
                // already added.
                std::uint32_t part = 0;
                QVERIFY(IndexFormat::readIdKey(std::string_view(last).substr(4), &part));
                QVERIFY(segment->add(IndexFormat::partKey(7, part + 1), "x"));
            }
            QVERIFY(segment->finish());
        }
        QVERIFY2(to.finish(&error), qPrintable(error));
        read = folder;
    }
    LinkIndex index;
    QString error;
    // Each of these indexes opens, the damaged ones too: a fault among the parts of a list shows
    // only in the check or in a read.
    QVERIFY2(index.open(read, &error), qPrintable(error));
    quint64 found = 0;
    QStringList said;
    found = index.check([&](const std::string &what) { said << QString::fromStdString(what); });
    if (damage.isEmpty())
        QVERIFY2(found == 0, qPrintable(said.join(u'|')));
    else
        QVERIFY2(found > 0, "the damage was not found");
    bool anyError = false;
    for (const auto &[target, sources] : lists) {
        // The last start leaves three sources, so its page is short; the others begin near the
        // front and further in, in both lists.
        for (quint64 start : { quint64(0), quint64(127), quint64(1000), quint64(2500), quint64(sources.size() - 3) }) {
            std::vector<quint32> page;
            ReadError e;
            const quint64 count = index.inlinks(target, start, 300, &page, &e);
            // An error is acceptable only where damage was done; the undamaged row must answer
            // every page. A read without an error must be right in every row, as tested below.
            if (e.failed()) {
                anyError = true;
                QVERIFY2(!damage.isEmpty(), e.what.c_str());
                continue;
            }
            QCOMPARE(count, quint64(sources.size()));
            const auto stop = sources.begin() + std::ptrdiff_t(std::min<quint64>(start + 300, sources.size()));
            QCOMPARE(page, std::vector<quint32>(sources.begin() + std::ptrdiff_t(start), stop));
        }
    }
    // A part dropped or moved is met by the pages over it; a part beyond the list only by the check.
    if (damage == u"drop" || damage == u"swap")
        QVERIFY(anyError);
}

// Makes a main that runs the tests without a graphical session. The moc output is included after
// it because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestEngineStore)
#include "tst_enginestore.moc"
