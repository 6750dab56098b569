// A page index on disk asked as a user asks it: `gap` (with and without --graph), `show`, and serve's
// /api/gap and /archive, the archived records fetched from a local data host that serves the real
// whirlwind.warc.gz (and lies on request).
#include "indexer/IndexBuilder.h"
#include "query/PageIndexGap.h"
#include "store/LinkIndex.h"
#include "store/PageIndex.h"
#include "tests/enginenet/FaultServer.h"
#include "tests/support/RawHttp.h"
#include "tests/support/SmallRelease.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>
#include <set>
#include <zlib.h>

namespace {

const char *const Escopete = "https://an.wikipedia.org/wiki/Escopete";
const char *const Hostile = "http://evil.example/page";
const char *const Key = "crawl-data/CC-MAIN-2024-22/segments/1715971057216.39/warc/whirlwind.warc.gz";
const char *const HostileKey = "crawl-data/CC-MAIN-2024-22/segments/1715971057216.39/warc/hostile.warc.gz";

// The compressed size of the result is also the length an index entry must give for the record,
// since each file made here holds one member.
QByteArray gzipped(const QByteArray &plain)
{
    z_stream stream {};
    deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(qsizetype(deflateBound(&stream, uLong(plain.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.constData()));
    stream.avail_in = uInt(plain.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// A record whose page would clear a terminal and retitle it, were it printed raw.
QByteArray hostileMember()
{
    // The escape and bell bytes are real, not spelled out. show() expects to see them printed as
    // visible text such as \x1b.
    const QByteArray http = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>\x1b[2J\x1b]0;owned\x07 hi</p>";
    return gzipped("WARC/1.0\r\nWARC-Type: response\r\nWARC-Record-ID: <urn:uuid:3>\r\n"
                   "WARC-Date: 2024-05-18T02:00:00Z\r\nWARC-Target-URI: "
        + QByteArray(Hostile) + "\r\nContent-Type: application/http; msgtype=response\r\nContent-Length: "
        + QByteArray::number(http.size()) + "\r\n\r\n" + http + "\r\n\r\n");
}

// The link's fields here are target, source, anchor and rel, with the source before the anchor.
// PageGapPage in the gap tests has the anchor first, so an initialiser cannot be copied from one
// to the other. The 200 is the page's HTTP status.
PageEntry entry(const char *url, const char *title, const char *file, std::uint64_t offset, std::uint64_t length,
    const char *target, const char *anchor)
{
    return { url, title, "2024-05-18T01:58:10Z", file, offset, length, 200, { { target, "A@/href", anchor, 0 } } };
}

// What one run of the program left behind. A code of -1 means that it did not start, did not
// finish in time or crashed, so it never equals an exit code the tests expect.
struct Run
{
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the program that lies beside this test's own binary and waits for it, two minutes at most,
// so the build must put both in one folder.
Run engine(const QStringList &args)
{
    QProcess process;
    process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/quorvane-engine"), args);
    Run run;
    // Also false when the program could not be started. The second wait collects the killed
    // process before the QProcess is destroyed.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // After a crash exitCode() means nothing, so the code is set to -1 instead.
    run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

} // namespace

// initTestCase() writes three page indexes and a host graph once, and the tests after it only read
// them. Most tests run the real program on those folders; tableAnswersAsTheScan() opens an index
// in this process to reach callbacks the command line does not show.
class TestPageIndexGap : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void gapOnThePageIndex();
    void gapWithRanks();
    void scope_data();
    void scope();
    void tableAnswersAsTheScan_data();
    void tableAnswersAsTheScan();
    void show_data();
    void show();
    void served();

private:
    // Declared first and so removed last, after the data host that serves files from a folder
    // inside it has gone.
    QTemporaryDir m_dir;
    // m_pages holds three sites with full WARC paths, m_bare one site whose WARC files are named
    // without folders, m_many four sites with many hosts, and m_graph the host graph that gives
    // the ranks.
    QString m_pages, m_graph, m_bare, m_many;
    std::unique_ptr<FaultServer> m_host;
    int m_hostileLength = 0;
};

void TestPageIndexGap::initTestCase()
{
    QFile warc(QStringLiteral(QUORVANE_TEST_DATA "/warc/whirlwind.warc.gz"));
    QVERIFY(warc.open(QIODevice::ReadOnly));
    const QByteArray hostile = hostileMember();
    m_hostileLength = int(hostile.size());
    const QString root = m_dir.filePath(QStringLiteral("host"));
    for (const auto &[key, bytes] : { std::pair { Key, warc.readAll() }, std::pair { HostileKey, hostile } }) {
        const QString path = root + u'/' + QLatin1String(key);
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size());
    }
    // The crawl's published list of its WARC files, for an index that names them without their folders.
    QVERIFY(SmallRelease::writeGz(root + QStringLiteral("/crawl-data/CC-MAIN-2024-22/warc.paths.gz"),
        QByteArray("crawl-data/CC-MAIN-2024-22/segments/1715971057216.39/warc/other.warc.gz\n") + Key + '\n'));
    m_host = std::make_unique<FaultServer>(root);
    QVERIFY(m_host->port() > 0);

    // Sites by their keys' byte order, pages by their addresses'.
    m_pages = m_dir.filePath(QStringLiteral("pages"));
    QVERIFY(QDir().mkpath(m_pages));
    PageIndexWriter writer;
    QString error;
    QVERIFY2(writer.create(m_pages, &error), qPrintable(error));
    const std::vector<std::vector<PageEntry>> sites = {
        { entry(Hostile, "Evil", HostileKey, 0, std::uint64_t(hostile.size()), "http://alpha.com/", "evil anchor"),
            entry(Escopete, "Escopete", Key, 1023, 17351, "http://alpha.com/tools", "Alpha tools") },
        { entry(Escopete, "Escopete", Key, 1023, 17351, "http://bravo.org/", "Bravo") },
        { entry("http://evil.example/you", "Evil to you", HostileKey, 0, std::uint64_t(hostile.size()),
            "http://you.com/", "you") },
    };
    // Must stay parallel to `sites` and sorted, as the position in both is the site's number.
    const char *const keys[] = { "alpha.com", "bravo.org", "you.com" };
    for (std::size_t s = 0; s < sites.size(); ++s) {
        for (std::size_t p = 0; p < sites[s].size(); ++p)
            QVERIFY2(writer.addPage(std::uint16_t(s), std::uint32_t(p), sites[s][p], &error), qPrintable(error));
        // One line of metadata for each site: its key and two counts, parted by tabs. The counts
        // are equal here because every page holds a single link.
        QVERIFY(writer.setMeta("site." + std::to_string(s),
            std::string(keys[s]) + '\t' + std::to_string(sites[s].size()) + '\t' + std::to_string(sites[s].size()),
            &error));
    }
    // The scope is kept with the index and is the only one `gap` then accepts, as scope() checks.
    // The chain stops at the first call that fails, so `error` belongs to that call.
    QVERIFY(writer.setMeta("kind", "pages", &error) && writer.setMeta("scope", "site", &error)
        && writer.setMeta("sites", "3", &error) && writer.setMeta("crawl", "CC-MAIN-2024-22", &error));
    QVERIFY2(writer.finish(&error), qPrintable(error));

    m_bare = m_dir.filePath(QStringLiteral("bare"));
    QVERIFY(QDir().mkpath(m_bare));
    PageIndexWriter bare;
    QVERIFY2(bare.create(m_bare, &error), qPrintable(error));
    // Nothing is fetched for this entry: the lookup of its file in the crawl's list is meant to
    // fail first, so the length of 100 need not fit any record.
    QVERIFY(bare.addPage(0, 0, entry(Hostile, "Evil", "missing.warc.gz", 0, 100, "http://alpha.com/", "x"), &error));
    QVERIFY(bare.addPage(
        0, 1, entry(Escopete, "Escopete", "whirlwind.warc.gz", 1023, 17351, "http://alpha.com/", "y"), &error));
    QVERIFY(bare.setMeta("site.0", "alpha.com\t2\t2", &error) && bare.setMeta("kind", "pages", &error)
        && bare.setMeta("scope", "site", &error) && bare.setMeta("sites", "1", &error)
        && bare.setMeta("crawl", "CC-MAIN-2024-22", &error));
    QVERIFY2(bare.finish(&error), qPrintable(error));

    // Hosts whose pages lie apart in their site's order (schemes, ports, user parts, case, a trailing dot,
    // an address with no host), of many counts, to four sites.
    m_many = m_dir.filePath(QStringLiteral("many"));
    QVERIFY(QDir().mkpath(m_many));
    PageIndexWriter many;
    QVERIFY2(many.create(m_many, &error), qPrintable(error));
    const char *const manyKeys[] = { "alpha.com", "bravo.org", "charlie.net", "you.com" };
    // Eleven prefixes but seven hosts: the first four all come down to a.example, the next two to
    // b.example, c, d, e and f.example have one each, and the news address has no host. The test
    // checks this number against the index.
    const char *const prefixes[] = { "http://a.example/", "https://a.example/", "http://A.Example:8080/",
        "http://u@a.example./", "http://b.example/", "https://b.example/", "http://c.example?", "http://d.example/",
        "http://e.example/", "https://f.example/", "news:nohost/" };
    for (std::uint16_t s = 0; s < 4; ++s) {
        std::vector<std::string> urls;
        for (std::size_t p = 0; p < std::size(prefixes); ++p) {
            // Each site its own share of the hosts, and of their pages.
            if ((p * 7 + s * 3) % 5 == 0)
                continue;
            // Gives from 1 to 13 pages for a prefix. For prefix 4 of site 0 that is 1 + 20 % 13 =
            // 8 pages; for prefix 2 of site 3 it is 1 + 13 % 13 = 1.
            for (std::size_t i = 0; i < 1 + (p * 5 + s) % 13; ++i)
                urls.push_back(std::string(prefixes[p]) + "p" + std::to_string(i));
        }
        std::sort(urls.begin(), urls.end());
        for (std::uint32_t p = 0; p < urls.size(); ++p) {
            const std::string target = std::string("http://") + manyKeys[s] + "/" + std::to_string(p);
            // The offset and length are made up. Records of this index are never fetched; only its
            // addresses and links are read.
            QVERIFY2(many.addPage(s, p, entry(urls[p].c_str(), "T", Key, p, 10, target.c_str(), "a"), &error),
                qPrintable(error));
        }
        QVERIFY(many.setMeta("site." + std::to_string(s),
            std::string(manyKeys[s]) + '\t' + std::to_string(urls.size()) + '\t' + std::to_string(urls.size()),
            &error));
    }
    QVERIFY(many.setMeta("kind", "pages", &error) && many.setMeta("scope", "site", &error)
        && many.setMeta("sites", "4", &error) && many.setMeta("crawl", "CC-MAIN-2024-22", &error));
    QVERIFY2(many.finish(&error), qPrintable(error));

    // A host graph where the wiki ranks above the evil host.
    const QString release = m_dir.filePath(QStringLiteral("release"));
    m_graph = m_dir.filePath(QStringLiteral("graph"));
    // Hosts are written with their labels reversed, so org.wikipedia.an is an.wikipedia.org. Both
    // linking hosts must be in the list, or they would have no rank to compare.
    QVERIFY(SmallRelease::writeHost(release,
        { "org.wikipedia.an", "com.alpha", "org.bravo", "com.you", "com.filler", "net.filler", "org.filler",
            "example.evil" },
        { { "org.wikipedia.an", "com.alpha" }, { "example.evil", "com.alpha" } }));
    IndexBuildStats stats;
    QVERIFY2(buildIndex(release, m_graph, IndexBuildOptions(), &stats, &error), qPrintable(error));
}

void TestPageIndexGap::gapOnThePageIndex()
{
    // No minimum is given, and evil.example is still expected in the answer with a single
    // competitor.
    const Run run = engine(
        { "gap", m_pages, "--you", "you.com", "--them", "alpha.com", "--them", "bravo.org", "--format", "json" });
    QVERIFY2(run.code == 0, run.err.constData());
    const QJsonObject answer = QJsonDocument::fromJson(run.out).object();
    QCOMPARE(answer["index"].toObject()["level"].toString(), QStringLiteral("page"));
    const QJsonArray rows = answer["rows"].toArray();
    QCOMPARE(rows.size(), 2);
    const QJsonObject wiki = rows[0].toObject();
    QCOMPARE(wiki["name"].toString(), QStringLiteral("an.wikipedia.org"));
    QCOMPARE(wiki["competitors"].toInt(), 2);
    // Without --graph there are no ranks, and JSON says so with -1.
    QCOMPARE(wiki["rank"].toInt(), -1);
    QCOMPARE(wiki["linksYou"].toBool(), false);
    const QJsonObject toAlpha = wiki["pages"].toArray()[0].toObject();
    QCOMPARE(toAlpha["competitor"].toString(), QStringLiteral("alpha.com"));
    QCOMPARE(toAlpha["shown"].toArray()[0].toObject()["links"].toArray()[0].toObject()["anchor"].toString(),
        QStringLiteral("Alpha tools"));
    const QJsonObject evil = rows[1].toObject();
    QCOMPARE(evil["name"].toString(), QStringLiteral("evil.example"));
    // The page that links to you.com is another one than the page that links to alpha.com. They
    // are joined in one row because they share the host.
    QCOMPARE(evil["linksYou"].toBool(), true);

    // A site that was not chosen is said to be so; the table names the pages.
    const Run table = engine({ "gap", m_pages, "--you", "you.com", "--them", "alpha.com", "--them", "nope.org" });
    QCOMPARE(table.code, 0);
    QVERIFY(table.err.contains("nope.org is not a chosen site of this page index"));
    QVERIFY(table.out.contains("    https://an.wikipedia.org/wiki/Escopete  \"Escopete\""));
    const Run none = engine({ "gap", m_pages, "--you", "you.com", "--them", "nope.org" });
    QCOMPARE(none.code, 1);
}

void TestPageIndexGap::gapWithRanks()
{
    LinkIndex graph;
    QString error;
    QVERIFY2(graph.open(m_graph, &error), qPrintable(error));
    const NameMatcher names;
    // The expected ranks are taken from the graph itself and not written down here, so the test
    // holds whatever numbers the graph gives its hosts.
    const int wikiRank = rankOfHost(graph, names, "an.wikipedia.org");
    const int evilRank = rankOfHost(graph, names, "evil.example");
    // Checks the ground the rest stands on: both hosts are in the graph, and the wiki has the
    // higher number, which is the better rank.
    QVERIFY(wikiRank > evilRank && evilRank >= 0);

    // Both prospects link to one competitor: with ranks, the better one comes first.
    const Run run
        = engine({ "gap", m_pages, "--you", "you.com", "--them", "alpha.com", "--graph", m_graph, "--format", "json" });
    QVERIFY2(run.code == 0, run.err.constData());
    const QJsonArray rows = QJsonDocument::fromJson(run.out).object()["rows"].toArray();
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0].toObject()["name"].toString(), QStringLiteral("an.wikipedia.org"));
    QCOMPARE(rows[0].toObject()["rank"].toInt(), wikiRank);
    QCOMPARE(rows[1].toObject()["rank"].toInt(), evilRank);

    // --graph is for a page index only.
    const Run misuse = engine({ "gap", m_graph, "--you", "you.com", "--them", "alpha.com", "--graph", m_graph });
    QCOMPARE(misuse.code, 2);
    QVERIFY(misuse.err.contains("--graph"));
}

void TestPageIndexGap::scope_data()
{
    QTest::addColumn<QString>("scope");
    QTest::addColumn<int>("code");

    // The index was built with scope site.
    QTest::newRow("its own") << "site" << 0;
    QTest::newRow("node") << "node" << 2;
    QTest::newRow("domain") << "domain" << 2;
}

// --scope is the index's own or refused, never passed over: the sites were matched by it when it was built.
void TestPageIndexGap::scope()
{
    QFETCH(QString, scope);
    QFETCH(int, code);
    const Run run = engine({ "gap", m_pages, "--you", "you.com", "--them", "alpha.com", "--scope", scope });
    QCOMPARE(run.code, code);
    if (code == 0) {
        // Naming the index's own scope must change nothing, so the output is compared byte for
        // byte with that of a run without the option.
        QCOMPARE(run.out, engine({ "gap", m_pages, "--you", "you.com", "--them", "alpha.com" }).out);
    } else {
        QVERIFY2(
            run.err.contains("keeps the links to its sites by scope site, not " + scope.toUtf8()), run.err.constData());
        // A refusal leaves stdout empty, so a script that reads it cannot take a partial answer
        // for a whole one.
        QVERIFY(run.out.isEmpty());
    }
}

void TestPageIndexGap::tableAnswersAsTheScan_data()
{
    QTest::addColumn<QString>("you");
    QTest::addColumn<QStringList>("them");
    QTest::addColumn<int>("minimum");
    // For `limit`, 0 means every row; for `pages`, 0 means that no page is listed. The two zeros
    // mean opposite things.
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("pages");
    QTest::addColumn<bool>("ranked");

    const QStringList three { "alpha.com", "bravo.org", "charlie.net" };
    QTest::newRow("every row") << "you.com" << three << 1 << 0 << 10 << false;
    QTest::newRow("two of three, two rows") << "you.com" << three << 2 << 2 << 10 << false;
    QTest::newRow("all three, a page each") << "you.com" << three << 3 << 0 << 1 << false;
    QTest::newRow("no pages") << "you.com" << three << 1 << 3 << 0 << false;
    QTest::newRow("more pages than any host has") << "you.com" << three << 1 << 0 << 1000 << false;
    QTest::newRow("ranked") << "you.com" << three << 1 << 4 << 3 << true;
    // Puts three cases in one row: your site unknown, a competitor named again at position 2, and
    // a competitor that is not in the index. Two distinct sites are left to count.
    QTest::newRow("you not chosen, a competitor twice")
        << "nope.org" << QStringList { "bravo.org", "alpha.com", "bravo.org", "nope.org" } << 1 << 0 << 5 << false;
    // Your own site is also a competitor here, so with a minimum of 2 each row must link to you.
    QTest::newRow("you among them") << "alpha.com" << QStringList { "alpha.com", "you.com" } << 2 << 0 << 4 << false;
}

// The gap read from the index's host table answers as the same gap read from every page.
void TestPageIndexGap::tableAnswersAsTheScan()
{
    QFETCH(QString, you);
    QFETCH(QStringList, them);
    QFETCH(int, minimum);
    QFETCH(int, limit);
    QFETCH(int, pages);
    QFETCH(bool, ranked);
    PageIndex index;
    QString error;
    QVERIFY2(index.open(m_many, &error), qPrintable(error));
    QCOMPARE(index.hostCount(), 7u); // a. to f.example, and none
    const NameMatcher names;
    // Ranks that tie and do not, so that the order is the ranks' and then the names'.
    std::function<int(std::string_view)> rankOf;
    if (ranked)
        rankOf = [](std::string_view host) { return host.empty() ? -1 : int(host.back()) % 3; };
    const PageIndexGap gap(index, names, rankOf);
    // A copy of the same source without its four host-table callbacks. What is left is what a
    // plain source offers, so the gap has to be worked out by visiting every page.
    PageGapSource scan = gap.source();
    scan.siteHosts = {};
    scan.hostNames = {};
    scan.pagesAt = {};
    scan.hostCount = {};
    const PageGapAnswer fromTable = pageGapOf(gap.source(), you, them, minimum, quint64(limit), std::size_t(pages));
    const PageGapAnswer fromPages = pageGapOf(scan, you, them, minimum, quint64(limit), std::size_t(pages));
    QVERIFY2(fromTable.error.isEmpty(), qPrintable(fromTable.error));
    QVERIFY2(fromPages.error.isEmpty(), qPrintable(fromPages.error));
    // Without this, two answers that are both empty would agree and prove nothing.
    QVERIFY(!fromTable.rows.empty());
    const std::string json = pageGapJson(fromTable, gap.indexJson());
    QCOMPARE(QString::fromStdString(json), QString::fromStdString(pageGapJson(fromPages, gap.indexJson())));
    QCOMPARE(QString::fromStdString(pageGapTable(fromTable)), QString::fromStdString(pageGapTable(fromPages)));
    if (limit == 0)
        QCOMPARE(fromTable.total, quint64(fromTable.rows.size()));
    // And as a plain reading of the pages: each row's counts and its first pages, in the index's order.
    std::map<int, std::map<std::string, QStringList>> byHost;
    for (const PageSite &site : index.sites()) {
        // The site's number is its position in sites(), found from the element's address. The loop
        // variable must therefore stay a reference; a copy would have an unrelated address.
        const int number = int(&site - index.sites().data());
        QString failed;
        QVERIFY(scan.pages(
            number,
            [&](const PageGapPage &page) { byHost[number][hostOfUrl(page.url)] << QString::fromStdString(page.url); },
            &failed));
    }
    std::set<std::string> prospects;
    for (std::size_t k = 0; k < fromTable.them.size(); ++k) {
        // Takes each matched site once. A negative sameAs marks a name that repeats no earlier
        // one.
        if (fromTable.them[k].site && fromTable.them[k].sameAs < 0) {
            for (const auto &[host, urls] : byHost[*fromTable.them[k].site])
                prospects.insert(host);
        }
    }
    std::size_t wanted = 0;
    for (const std::string &host : prospects) {
        int count = 0;
        for (std::size_t k = 0; k < fromTable.them.size(); ++k) {
            const PageGapSite &m = fromTable.them[k];
            // Adds 1 when the host has a page to this competitor. The duplicate and the unknown
            // names add 0, as they must not help a host reach the minimum.
            count += m.site && m.sameAs < 0 && byHost[*m.site].count(host);
        }
        wanted += count >= minimum;
    }
    QCOMPARE(fromTable.total, quint64(wanted));
    for (const PageGapRow &row : fromTable.rows) {
        // Read before the loop below, whose subscript adds an empty list for a host that is
        // absent. When your site is also among the competitors, count() would find that empty list
        // afterwards and report a link.
        const bool linksYou = fromTable.you.site && byHost[*fromTable.you.site].count(row.site);
        QCOMPARE(row.linksYou, linksYou);
        for (std::size_t k = 0; k < fromTable.them.size(); ++k) {
            const PageGapSite &m = fromTable.them[k];
            const QStringList urls = m.site && m.sameAs < 0 ? byHost[*m.site][row.site] : QStringList();
            QCOMPARE(row.pageCounts[k], quint64(urls.size()));
            QStringList shown;
            // With no pages asked for, the row's page lists are not touched at all and the
            // expected list is empty too.
            for (const PageGapPage &page : pages ? row.pages[k] : std::vector<PageGapPage>())
                shown << QString::fromStdString(page.url);
            // The shown pages must be the first ones in the index's order, not just any of the
            // right number: with 3 asked for and 8 there, exactly the first 3.
            QCOMPARE(shown, urls.mid(0, pages));
        }
    }
    // With no limit and a minimum of 1, every host that links to a matched competitor must have a
    // row.
    if (limit == 0 && minimum == 1)
        QCOMPARE(fromTable.rows.size(), prospects.size());
    // A.Example was written with capitals in some addresses. In the answer it may only appear
    // folded into a.example.
    QVERIFY(json.find("\"name\":\"A.Example\"") == std::string::npos);
}

void TestPageIndexGap::show_data()
{
    QTest::addColumn<bool>("bare"); // the index that names WARC files without their folders
    QTest::addColumn<QString>("page");
    // The path put after the data host's address. It selects how that host behaves: /ok serves the
    // files, and /f/junk/0 answers with junk.
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("said"); // in stdout when shown, else in stderr

    // The expected text has bare line feeds although a WARC header ends its lines with a carriage
    // return as well; show() checks that none of those reach the output.
    QTest::newRow("the record") << false << Escopete << "/ok" << 0 << QByteArray("WARC/1.0\nWARC-Type: response\n");
    QTest::newRow("a record that would drive the terminal")
        << false << Hostile << "/ok" << 0 << QByteArray("<p>\\x1b[2J\\x1b]0;owned\\x07 hi</p>");
    // This address is the start of one that is in the index. Only a whole match may count, so the
    // answer is exit code 1.
    QTest::newRow("not a linking page of the index") << false << "https://an.wikipedia.org/"
                                                     << "/ok" << 1 << QByteArray("is not a linking page of this index");
    // The entry says only whirlwind.warc.gz, so the full path has to come from the crawl's
    // warc.paths.gz.
    QTest::newRow("a file named alone, found in its crawl's list")
        << true << Escopete << "/ok" << 0 << QByteArray("WARC-Target-URI: https://an.wikipedia.org/wiki/Escopete\n");
    QTest::newRow("a file named alone that its crawl does not list")
        << true << Hostile << "/ok" << 1 << QByteArray("missing.warc.gz is not in the list of its crawl's files");
    QTest::newRow("a host that sends junk") << false << Escopete << "/f/junk/0" << 1 << QByteArray("WARC version");
}

void TestPageIndexGap::show()
{
    QFETCH(bool, bare);
    QFETCH(QString, page);
    QFETCH(QString, prefix);
    QFETCH(int, code);
    QFETCH(QByteArray, said);
    const Run run = engine({ "show", bare ? m_bare : m_pages, page, "--archive-host", m_host->url(prefix) });
    QCOMPARE(run.code, code);
    if (code == 0) {
        QVERIFY2(run.out.contains(said), run.out.left(400).constData());
        QVERIFY(!run.out.contains('\x1b'));
        QVERIFY(!run.out.contains('\r'));
        // What was found out about the digests goes to stderr, leaving the record alone on stdout.
        // The hostile record carries no digest, which accounts for the second wording.
        QVERIFY2(run.err.contains("block digest") || run.err.contains("no block digest"), run.err.constData());
    } else {
        QVERIFY2(run.err.contains(said), run.err.constData());
        QVERIFY(run.out.isEmpty());
    }
}

void TestPageIndexGap::served()
{
    QProcess serve;
    // Port 0 lets the system choose a free port, so the test has to learn the number from the line
    // the program prints.
    serve.start(QCoreApplication::applicationDirPath() + QStringLiteral("/quorvane-engine"),
        { "serve", m_pages, "--port", "0", "--graph", m_graph, "--archive-host", m_host->url(QStringLiteral("/ok")) });
    QVERIFY(serve.waitForStarted(10000));
    QByteArray out;
    // Output may come in pieces, so it is gathered until a whole line is there. The loop also ends
    // when nothing arrives for 20 seconds, and the port check then shows what was read.
    while (!out.contains('\n') && serve.waitForReadyRead(20000))
        out += serve.readAllStandardOutput();
    // The port is what stands between the first colon after "listening on " and the end of the
    // line. Wording with another colon in between would break this.
    const qsizetype colon = out.indexOf(':', out.indexOf("listening on "));
    const int port = out.mid(colon + 1, out.indexOf('\n') - colon - 1).trimmed().toInt();
    QVERIFY2(port > 0, out.constData());
    // Opens a new connection for each request, so no answer depends on what an earlier one left on
    // the wire.
    const auto get = [port](const std::string &target) {
        RawHttp::Connection connection(port);
        return connection.exchange(RawHttp::request(target, true));
    };

    const RawHttp::Answer gap = get("/api/gap?you=you.com&them=alpha.com&them=bravo.org");
    QCOMPARE(gap.status, 200);
    const QJsonArray rows = QJsonDocument::fromJson(QByteArray::fromStdString(gap.body)).object()["rows"].toArray();
    QCOMPARE(rows.size(), 2);
    // The server was started with --graph, so the first row has a real rank here and not the -1 of
    // gapOnThePageIndex().
    QVERIFY(rows[0].toObject()["rank"].toInt() >= 0);
    QCOMPARE(rows[0].toObject()["pages"].toArray().size(), 2);

    // scope= as --scope: the index's own, or refused.
    QCOMPARE(get("/api/gap?you=you.com&them=alpha.com&scope=site").status, 200);
    const RawHttp::Answer other = get("/api/gap?you=you.com&them=alpha.com&scope=domain");
    QCOMPARE(other.status, 400);
    QVERIFY2(other.body.find("by scope site, not domain") != std::string::npos, other.body.c_str());

    // The address must be percent-encoded to travel as a single query value. The record comes from
    // the data host and its digests are checked on the way.
    const RawHttp::Answer shown = get("/archive?page=" + QUrl::toPercentEncoding(Escopete).toStdString());
    QCOMPARE(shown.status, 200);
    QVERIFY(shown.body.find("block digest matched, payload digest matched") != std::string::npos);
    // The page asked for must be one the index knows; any other address is answered with 404.
    QCOMPARE(get("/archive?page=" + QUrl::toPercentEncoding("http://127.0.0.1/").toStdString()).status, 404);

    // Asks the program to end and gives it 20 seconds to do so by itself. A server that does not
    // react to the request fails the test here.
    serve.terminate();
    QVERIFY(serve.waitForFinished(20000));
}

// No window system is needed, and the QCoreApplication this creates is what engine() and served()
// ask for the folder of the program.
QTEST_GUILESS_MAIN(TestPageIndexGap)
#include "tst_pageindexgap.moc"
