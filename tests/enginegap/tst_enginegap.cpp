// The link gap and the changes between releases, on indexes of generated releases of both levels: every
// answer compared with one worked out the plain way from the release files, in the library, through the
// command line and through serve's /api/ answers; the refusals of each; names that are markup or formulas.
#include "graphgen/GraphGen.h"
#include "indexer/IndexBuilder.h"
#include "query/QueryOutput.h"
#include "server/ServeHandler.h"
#include "store/IndexFormat.h"
#include "store/LiveIndex.h"
#include "tests/support/CsvRecords.h"
#include "tests/support/DamagedIndex.h"
#include "tests/support/ExpectedIndex.h"
#include "tests/support/RawHttp.h"
#include "tests/support/SmallRelease.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <bit>
#include <memory>
#include <set>
#include <unordered_map>

namespace {

// Reversed names, in the order the tests take them: a test with three competitors uses the first
// three. The position also sets how many links initTestCase() asks for, and ten is the most that
// gap accepts.
const std::vector<std::string> Competitors = { "com.alpha", "com.bravo", "org.charlie", "com.delta", "net.echo",
    "com.foxtrot", "de.golf", "com.hotel", "com.india", "com.juliet" };

// A release and its index, and what the files say it must hold.
struct Release
{
    // The expected part is read from the release files and the index part from the built index;
    // the tests compare the two. An id is a position in expected.names, and byName leads back from
    // the reversed name to that position.
    QString folder;
    QString indexFolder;
    Expected expected;
    std::map<QByteArray, quint32> byName;
    LinkIndex index;

    // Throws std::out_of_range for a name the release does not have, so ask byName first where a
    // site may be absent, as plainChanges() does.
    quint32 id(const std::string &reversed) const { return byName.at(QByteArray::fromStdString(reversed)); }
    // Turns an id into the name as answers show it: "com.alpha" in the files becomes "alpha.com".
    QByteArray dotted(quint32 id) const
    {
        return QByteArray::fromStdString(reverseLabels(expected.names[id].toStdString()));
    }
    // The rank follows from the id and the number of nodes alone, which is why ascending ids also
    // serve as rank order in the plain answers.
    int rank(quint32 id) const { return IndexFormat::rankOf(id, expected.names.size()); }
};

struct PlainGapRow
{
    QByteArray name;
    int rank = 0;
    std::set<int> which; // competitor positions
    bool linksYou = false;
};

// The gap the plain way: count every in-link of every competitor, keep those of at least `minimum`.
std::vector<PlainGapRow> plainGap(
    const Release &r, const std::string &you, const std::vector<std::string> &them, int minimum)
{
    // Ordered by id, so the rows come out in rank order before sorting. The inner set takes a
    // competitor's position once, however often an in-link is repeated.
    std::map<quint32, std::set<int>> linked;
    for (std::size_t k = 0; k < them.size(); ++k) {
        for (quint32 from : r.expected.inlinks[r.id(them[k])])
            linked[from].insert(int(k));
    }
    const std::vector<quint32> &yours = r.expected.inlinks[r.id(you)];
    const std::set<quint32> yourSet(yours.begin(), yours.end());
    std::vector<std::pair<quint32, PlainGapRow>> rows;
    for (const auto &[from, which] : linked) {
        if (int(which.size()) >= minimum)
            rows.push_back({ from, { r.dotted(from), r.rank(from), which, yourSet.count(from) > 0 } });
    }
    // The sort must be stable: it compares counts alone and leaves rows of equal count in
    // ascending id order. With id 4 in two lists and ids 1 and 9 in one, the order is 4, 1, 9.
    std::stable_sort(rows.begin(), rows.end(),
        [](const auto &a, const auto &b) { return a.second.which.size() > b.second.which.size(); });
    std::vector<PlainGapRow> out;
    out.reserve(rows.size());
    // The id was needed for the order alone and is dropped here.
    for (auto &row : rows)
        out.push_back(std::move(row.second));
    return out;
}

// Unpacks the row's bit mask into positions in answer.them: bit k stands for competitor k, so a
// mask of 5 gives {0, 2}. This makes a row comparable with PlainGapRow::which.
std::set<int> whichOf(const GapAnswer &answer, const GapRow &row)
{
    std::set<int> which;
    for (std::size_t k = 0; k < answer.them.size(); ++k) {
        if (row.competitors & (1u << k))
            which.insert(int(k));
    }
    return which;
}

QString address(const std::string &reversed, bool www = false)
{
    return (www ? QStringLiteral("http://www.") : QStringLiteral("http://"))
        + QString::fromStdString(reverseLabels(reversed)) + u'/';
}

QStringList addresses(const std::vector<std::string> &reversed)
{
    QStringList out;
    for (std::size_t k = 0; k < reversed.size(); ++k)
        out << address(reversed[k], k % 2 == 1); // a www. form where the rules make it the same site
    return out;
}

// Names here are dotted, ready to compare with the rows of an answer.
struct Changed
{
    std::vector<QByteArray> gained; // by rank in the newer release
    std::vector<QByteArray> lost; // by rank in the older
};

// By name, the plain way: the names of the in-links in each release, and the difference both ways.
Changed plainChanges(const Release &older, const Release &newer, const std::string &site)
{
    // A site the release does not have gives an empty list, as org.newcomer does in the older one;
    // without the check, id() would throw.
    const auto names = [&](const Release &r) {
        std::vector<QByteArray> out;
        if (r.byName.count(QByteArray::fromStdString(site))) {
            for (quint32 from : r.expected.inlinks[r.id(site)])
                out.push_back(r.expected.names[from]);
        }
        return out;
    };
    // The comparison is by name because the same site can have different ids in the two releases.
    // The vectors keep each release's rank order for the result, and the sets only answer whether
    // a name is there.
    const std::vector<QByteArray> was = names(older), is = names(newer);
    const std::set<QByteArray> wasSet(was.begin(), was.end()), isSet(is.begin(), is.end());
    Changed c;
    for (const QByteArray &n : is) {
        if (!wasSet.count(n))
            c.gained.push_back(QByteArray::fromStdString(reverseLabels(n.toStdString())));
    }
    for (const QByteArray &n : was) {
        if (!isSet.count(n))
            c.lost.push_back(QByteArray::fromStdString(reverseLabels(n.toStdString())));
    }
    return c;
}

// A CSV answer without the comment lines ahead of its header.
QString csvRecords(const std::string &csv)
{
    QString text = QString::fromStdString(csv);
    // Stops at the first line that does not start with '#', so a '#' further down in a record is
    // left alone.
    while (text.startsWith(u'#'))
        text = text.mid(text.indexOf(u'\n') + 1);
    return text;
}

// A body that is not valid JSON gives an empty object, so a lookup returns its default and the
// comparison fails instead of crashing. Where the default equals the expected value, the caller
// has to pass another default or check something else as well.
QJsonObject jsonOf(const std::string &body)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body), &error);
    return error.error == QJsonParseError::NoError ? doc.object() : QJsonObject();
}

// Compares the name exactly, case included, and returns the first match; an absent header reads as
// an empty string.
std::string headerValue(const ServeReply &reply, const std::string &name)
{
    for (const auto &[key, value] : reply.headers) {
        if (key == name)
            return value;
    }
    return {};
}

QByteArray percent(const QString &text)
{
    return QUrl::toPercentEncoding(text);
}

// A graph in memory with lists longer than a page of the changes' reading, and as many nodes as asked:
// enough to hold the newer in-links as a bitmap, or so many that a list is smaller.
struct MemoryGraph
{
    // The number of nodes claimed, which may be far above the number of names stored.
    // changesOfLongLists() sets it to 50000000 without having to hold that many.
    quint64 nodes = 0;
    std::unordered_map<std::string, quint32> ids;
    std::unordered_map<quint32, std::string> names;
    std::vector<quint32> siteLinks; // the in-links of node 0, ascending

    // Keeps the two maps in step; find() reads one and name() the other, so entries should go in
    // through here.
    void add(quint32 id, const std::string &name)
    {
        ids[name] = id;
        names[id] = name;
    }
    // From here on come the calls through which changesOf() reads a graph. It is called with a
    // LinkIndex elsewhere, so names and signatures must keep to what it uses there.
    GraphLevel level() const { return GraphLevel::Domain; }
    WwwNames www() const { return WwwNames::Kept; }
    quint64 nodeCount() const { return nodes; }
    std::optional<quint32> find(std::string_view name) const
    {
        const auto it = ids.find(std::string(name));
        return it == ids.end() ? std::nullopt : std::optional<quint32>(it->second);
    }
    std::string name(quint32 id) const
    {
        const auto it = names.find(id);
        return it == names.end() ? std::string() : it->second;
    }
    int rank(quint32 id) const { return int(id % 11); }
    quint64 hostCount(quint32) const { return 1; }
    // Leaves the limit unused, as there are no names below the one asked for: the result is the
    // node itself, or nothing when the name is unknown.
    quint64 idsUnder(std::string_view name, quint64, std::vector<quint32> *out) const
    {
        out->clear();
        if (const auto id = find(name))
            out->push_back(*id);
        return out->size();
    }
    // Reads one page but returns the length of the whole list, which is how a caller knows when to
    // stop. For a list of 5, start 3 and max 4 give the last two ids and return 5; a start past
    // the end gives an empty page. A null out asks for the length alone.
    quint64 inlinks(quint32 id, quint64 start, quint32 max, std::vector<quint32> *out) const
    {
        const std::vector<quint32> none;
        const std::vector<quint32> &list = id == 0 ? siteLinks : none;
        if (out) {
            out->clear();
            for (quint64 i = start; i < list.size() && out->size() < max; ++i)
                out->push_back(list[std::size_t(i)]);
        }
        return list.size();
    }
};

// A copy of an index into `into` with damage that a plain read of the in-link list of `site` reports;
// false when no such damage was found. Stored values only are flipped, a few pages at a time.
struct ChunkedAnswer
{
    // The status line and headers, with the line end of the last header kept so that a search for
    // "\r\nName: value\r\n" finds that one too.
    std::string head;
    bool chunked = false;
    std::string body; // the chunks joined
};

// A GET on a connection of its own, read to its end, a chunked body joined; nullopt when the framing is broken.
std::optional<ChunkedAnswer> getChunked(int port, const std::string &target)
{
    // The request asks for the connection to be closed, so the end of the stream marks the end of
    // the answer and the loop below can read until recv returns 0.
    RawHttp::Connection c(port);
    std::string raw;
    if (!c.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"))
        return std::nullopt;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(c.fd(), buffer, sizeof buffer, 0)) != 0;) {
        if (n < 0)
            return std::nullopt;
        raw.append(buffer, std::size_t(n));
    }
    ChunkedAnswer a;
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos)
        return std::nullopt;
    // Adding 2 keeps the first of the two line ends that close the headers. The search for
    // Transfer-Encoding on the next line relies on it when that header comes last.
    a.head = raw.substr(0, end + 2);
    a.chunked = a.head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
    if (!a.chunked) {
        a.body = raw.substr(end + 4);
        return a;
    }
    // Walks the chunks: a hexadecimal size, a line end, that many bytes, a line end. For
    // "5\r\nhello\r\n0\r\n\r\n" the first pass takes 5 bytes and moves on by the size line plus 5
    // plus 2, and the second finds size 0.
    for (std::size_t at = end + 4;;) {
        const std::size_t line = raw.find("\r\n", at);
        if (line == std::string::npos)
            return std::nullopt;
        const std::size_t size = std::stoul(raw.substr(at, line - at), nullptr, 16);
        // The chunk of size 0 is the one way to succeed here. An answer cut off before it runs out
        // of line ends or bytes and gives nullopt, so a broken-off result is not mistaken for a
        // short one.
        if (size == 0)
            return a;
        // The length is checked first, so a size larger than what arrived is refused before the
        // bytes are taken.
        if (line + 2 + size + 2 > raw.size() || raw.compare(line + 2 + size, 2, "\r\n") != 0)
            return std::nullopt;
        a.body.append(raw, line + 2, size);
        at = line + 2 + size + 2;
    }
}

// Tries one window of the stored data after another: writes a copy with bytes changed there, opens
// it, finds the site and reads its in-links. The first copy whose reading reports damage is left
// in the folder and the result is true. Trying is needed because the place of the list in the file
// is not known here.
bool damagedCopy(const QString &indexFolder, const std::string &site, const QString &into)
{
    const DamagedIndex::Files files = DamagedIndex::read(indexFolder);
    const QByteArray &data = files.all;
    if (data.isEmpty() || !QDir().mkpath(into))
        return false;
    // 16384 bytes at a time, so few writes are needed while the rest of the index stays as it was.
    constexpr qint64 Window = 4 * 4096;
    for (qint64 from = 0; from < data.size(); from += Window) {
        if (!DamagedIndex::write(into, files, DamagedIndex::flipped(data, from, from + Window, 61)))
            return false;
        LinkIndex index;
        QString error;
        // Damage that already stops the index from opening is no use to the tests, which need an
        // index that opens and then fails on a question. The next window is tried.
        if (!index.open(into, &error))
            continue;
        ReadError read;
        const auto id = index.find(site, &read);
        std::vector<quint32> ids;
        // Asks for up to 1048576 ids, far more than the 3000 nodes of these releases, so the whole
        // list is read and damage anywhere in it is met.
        if (id && !read.failed())
            index.inlinks(*id, 0, 1u << 20, &ids, &read);
        // Damage met while finding the site counts as well, since the questions in the tests look
        // the site up in the same way.
        if (read.failed())
            return true;
    }
    return false;
}

} // namespace

// The slots work on releases built once in initTestCase(), which QTest runs before the others: an
// older and a newer one at host and at domain level, and two tiny ones for the www rules. Tests
// read the shared releases without changing them; a test that needs other data builds its own
// folder under m_dir.
class tst_EngineGap : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void gapHits_data();
    void gapHits();
    void gapHitsOfLongLists();
    void gapMatchesRelease_data();
    void gapMatchesRelease();
    void addressesThatMatchNothing_data();
    void addressesThatMatchNothing();
    void changesOfLongLists_data();
    void changesOfLongLists();
    void changesMatchRelease_data();
    void changesMatchRelease();
    void pairsRefused_data();
    void pairsRefused();
    void outputs();
    void hostileNames();
    void controlCharactersAreShown_data();
    void controlCharactersAreShown();
    void commandLine();
    void commandErrors_data();
    void commandErrors();
    void apiGap();
    void apiChanges();
    void apiRefusals_data();
    void apiRefusals();
    void page();
    void serveProcess();
    void apiWholeGap();
    void damageIsReported_data();
    void damageIsReported();
    void serveLogsDamageOfThePrevious();
    void previousIndexIsFollowed();

private:
    // The host release's index, older or newer, damaged where com.you's in-links lie.
    QString damaged(bool newer);
    // Valid once initTestCase() has filled the slot, as it dereferences the pointer. The flags
    // serve as array positions, so false is 0 and true is 1.
    Release &release(bool domain, bool newer) { return *m_releases[domain][newer]; }
    bool buildRelease(Release &r, const GraphGenOptions &options, const QString &name);
    // The engine is looked for beside the test's own binary, so both must be built into the same
    // folder.
    QString engine() const { return QCoreApplication::applicationDirPath() + QStringLiteral("/quorvane-engine"); }

    // Declared ahead of the releases so that it is destroyed after them: their indexes are closed
    // before the folder they lie in is removed.
    QTemporaryDir m_dir;
    std::unique_ptr<Release> m_releases[2][2];
    // Filled on first use by damaged(), with the older at 0 and the newer at 1; empty until then.
    QString m_damaged[2];
    NameMatcher m_names;
};

QString tst_EngineGap::damaged(bool newer)
{
    // A reference into the cache, so the search for a fitting damage runs once per release. It is
    // set on success alone: after a failure the path stays empty, which callers check, and the
    // next call tries again.
    QString &folder = m_damaged[newer];
    if (folder.isEmpty()) {
        const QString into = m_dir.filePath(newer ? QStringLiteral("damaged-newer") : QStringLiteral("damaged-older"));
        if (damagedCopy(release(false, newer).indexFolder, "com.you", into))
            folder = into;
    }
    return folder;
}

// Runs the whole path a user's data takes: generate the release files, build the index from them,
// open it. Then the expected content is read from the same files. On failure the reason goes to
// the log and the caller's QVERIFY stops the test.
bool tst_EngineGap::buildRelease(Release &r, const GraphGenOptions &options, const QString &name)
{
    r.folder = m_dir.filePath(name);
    r.indexFolder = m_dir.filePath(name + QStringLiteral("-index"));
    QString error;
    GraphGenStats stats;
    if (!generateGraph(r.folder, options, &stats, &error)) {
        qWarning() << error;
        return false;
    }
    IndexBuildStats built;
    // The order in the condition matters: the index is opened only when building it succeeded, and
    // error then holds the reason of whichever step failed.
    if (!buildIndex(r.folder, r.indexFolder, IndexBuildOptions(), &built, &error)
        || !r.index.open(r.indexFolder, &error)) {
        qWarning() << error;
        return false;
    }
    // Worked out from the release folder and not from the index, so a mistake in building the
    // index shows up as a difference.
    r.expected = expectedIndex(r.folder, options.level);
    for (std::size_t i = 0; i < r.expected.names.size(); ++i)
        r.byName[r.expected.names[i]] = quint32(i);
    return true;
}

void tst_EngineGap::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Two releases whose names say they write www hosts differently: one before the change, one after.
    for (const char *name : { "cc-main-2020-jan-feb-mar", "cc-main-2026-jan-feb-mar" }) {
        const QString folder = m_dir.filePath(QLatin1String(name));
        // Three nodes and one link from com.a to com.b, so a question about b.com has something to
        // find in both.
        QVERIFY(
            SmallRelease::write(folder, { "com.a", "com.b", "com.c" }, { { "com.a", "com.b" } }, QLatin1String(name)));
        QString error;
        IndexBuildStats stats;
        // commandErrors() finds these two indexes again by the same folder names, so the "-index"
        // ending must match there.
        QVERIFY2(buildIndex(folder, folder + QStringLiteral("-index"), IndexBuildOptions(), &stats, &error),
            qPrintable(error));
    }
    for (bool domain : { false, true }) {
        for (bool newer : { false, true }) {
            GraphGenOptions g;
            g.level = domain ? GraphLevel::Domain : GraphLevel::Host;
            g.nodes = 3000;
            // Same seed and node count, but more links in the newer release, so that the two
            // differ and there is something to report as gained and lost.
            g.edges = newer ? 26000 : 24000;
            g.seed = 7;
            g.threads = 2;
            g.name = newer ? QStringLiteral("cc-main-newer") : QStringLiteral("cc-main-older");
            g.sites.emplace_back("com.you", newer ? 160 : 120);
            // The figure grows with the position: 120 for com.alpha up to 390 for com.juliet, and
            // 20 more in the newer release. Lists of different lengths make the counts per row
            // differ.
            for (std::size_t k = 0; k < Competitors.size(); ++k)
                g.sites.emplace_back(Competitors[k], 120 + 30 * k + (newer ? 20 : 0));
            // A site of the newer release alone.
            if (newer)
                g.sites.emplace_back("org.newcomer", 90);
            // The object has to exist before release() is called on the next line, as that
            // dereferences it.
            m_releases[domain][newer] = std::make_unique<Release>();
            QVERIFY(buildRelease(release(domain, newer), g,
                QStringLiteral("%1-%2").arg(domain ? "domain" : "host", newer ? "newer" : "older")));
        }
    }
}

void tst_EngineGap::gapHits_data()
{
    QTest::addColumn<QList<QList<int>>>("lists");
    QTest::addColumn<QList<int>>("you");
    QTest::addColumn<int>("minimum");
    // In "4:3:n" the id is 4, the mask 3 has bits 0 and 1 set for the first two lists, and n says
    // that the id is not among your own in-links.
    QTest::addColumn<QString>("hits"); // id:mask:y|n, in order
    using L = QList<QList<int>>;
    QTest::newRow("one list") << L { { 1, 4, 9 } } << QList<int> { 4 } << 1 << "1:1:n 4:1:y 9:1:n";
    QTest::newRow("two lists, union") << L { { 1, 4, 9 }, { 2, 4, 10 } } << QList<int> {} << 1
                                      << "4:3:n 1:1:n 2:2:n 9:1:n 10:2:n";
    // With a minimum of 2 the ids 1, 2 and 10 drop out, as each is in one list; 4 and 9 are in
    // both.
    QTest::newRow("two lists, both") << L { { 1, 4, 9 }, { 2, 4, 9, 10 } } << QList<int> { 9 } << 2 << "4:3:n 9:3:y";
    // Id 7 is in all three lists (mask 7), 6 in the first two (mask 3). The rest are in one list
    // and follow by id: 0 with mask 2, 5 with mask 1, 8 with mask 4.
    QTest::newRow("most lists first, then best rank")
        << L { { 5, 6, 7 }, { 0, 6, 7 }, { 7, 8 } } << QList<int> { 0, 8 } << 1 << "7:7:n 6:3:n 0:2:y 5:1:n 8:4:y";
    QTest::newRow("minimum above every count") << L { { 1 }, { 2 } } << QList<int> {} << 2 << "";
    // An empty list keeps its position: the id in the second list gets bit 1, mask 2, although it
    // is the only list with content.
    QTest::newRow("empty lists") << L { {}, { 3 }, {} } << QList<int> { 3 } << 1 << "3:2:y";
    // Id 2 appears twice in the first list and once in the second. It must count 2, not 3, and its
    // mask is 3.
    QTest::newRow("a repeated id counts once") << L { { 2, 2, 5 }, { 2 } } << QList<int> {} << 1 << "2:3:n 5:1:n";
    // Your ids 0 and 3 lie on either side of the competitors' ids, so neither marks a row, and an
    // id above the highest one counted must do no harm.
    QTest::newRow("you past the end") << L { { 1, 2 } } << QList<int> { 0, 3 } << 1 << "1:1:n 2:1:n";
    // Ten lists set the lowest ten bits, 1023. Id 1 is in the last list alone and falls below the
    // minimum of 10.
    QTest::newRow("ten lists") << L { { 0 }, { 0 }, { 0 }, { 0 }, { 0 }, { 0 }, { 0 }, { 0 }, { 0 }, { 0, 1 } }
                               << QList<int> {} << 10 << "0:1023:n";
}

void tst_EngineGap::gapHits()
{
    QFETCH(QList<QList<int>>, lists);
    QFETCH(QList<int>, you);
    QFETCH(int, minimum);
    QFETCH(QString, hits);
    std::vector<std::vector<quint32>> in;
    for (const auto &l : lists)
        in.emplace_back(l.begin(), l.end());
    const std::vector<quint32> yours(you.begin(), you.end());
    QStringList out;
    // The leading :: is needed: inside the class the plain name means this test slot and hides the
    // library function.
    for (const GapHit &h : ::gapHits(in, yours, minimum))
        out << QStringLiteral("%1:%2:%3").arg(h.id).arg(h.competitors).arg(QLatin1String(h.linksYou ? "y" : "n"));
    QCOMPARE(out.join(u' '), hits);
}

// Lists longer than the pages they are read in and than the blocks they are counted in; the order and the
// total the same when only the first rows are kept.
void tst_EngineGap::gapHitsOfLongLists()
{
    // List l holds the multiples of l + 2, so the lists are the multiples of 2, 3 and 4, and your
    // own in-links are those of 7. Membership can then be worked out from the id without looking
    // anything up.
    std::vector<std::vector<quint32>> lists(3);
    std::vector<quint32> you;
    const quint32 top = 400000;
    for (quint32 id = 0; id < top; ++id) {
        for (quint32 l = 0; l < 3; ++l) {
            if (id % (l + 2) == 0)
                lists[l].push_back(id);
        }
        if (id % 7 == 0)
            you.push_back(id);
    }
    std::vector<GapHit> plain;
    // Counts from high to low outside and ids ascending inside give the required order directly,
    // with no sort. Ids divisible by 12 are in all three lists, 33334 of them; 99999 more are in
    // exactly two, which makes 133333 rows.
    for (int count = 3; count >= 2; --count) {
        for (quint32 id = 0; id < top; ++id) {
            std::uint16_t mask = 0;
            for (quint32 l = 0; l < 3; ++l)
                if (id % (l + 2) == 0)
                    mask = std::uint16_t(mask | 1u << l);
            if (std::popcount(unsigned(mask)) == count)
                plain.push_back({ id, mask, id % 7 == 0 });
        }
    }
    // This form takes whole lists and returns every row; the one further down takes page readers
    // and a number of rows to keep. Both are held against the same plain result.
    const std::vector<GapHit> all = ::gapHits(lists, you, 2);
    QCOMPARE(all.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        QCOMPARE(all[i].id, plain[i].id);
        QCOMPARE(all[i].competitors, plain[i].competitors);
        QCOMPARE(all[i].linksYou, plain[i].linksYou);
    }
    std::vector<IdPages> pages;
    pages.reserve(lists.size());
    for (const auto &list : lists) {
        // A page reader fills out with up to max ids from start and returns the length of the
        // whole list. Both ends are clamped, so a start past the end gives an empty page. The list
        // is captured by reference and must outlive the reader.
        pages.push_back([&list](quint64 start, quint32 max, std::vector<quint32> *out) {
            out->assign(list.begin() + qsizetype(std::min<quint64>(start, list.size())),
                list.begin() + qsizetype(std::min<quint64>(start + max, list.size())));
            return quint64(list.size());
        });
    }
    const IdPages yours = [&you](quint64 start, quint32 max, std::vector<quint32> *out) {
        out->assign(you.begin() + qsizetype(std::min<quint64>(start, you.size())),
            you.begin() + qsizetype(std::min<quint64>(start + max, you.size())));
        return quint64(you.size());
    };
    // More rows than the three-list bucket holds, so the kept rows span both counts.
    const quint64 keep = 70000;
    const GapHits first = ::gapHits(pages, yours, 2, keep);
    // The total counts the rows found, 133333, even though no more than keep of them are returned.
    QCOMPARE(first.total, quint64(plain.size()));
    QCOMPARE(first.hits.size(), std::size_t(keep));
    for (std::size_t i = 0; i < keep; ++i)
        QCOMPARE(first.hits[i].id, plain[i].id);
}

void tst_EngineGap::gapMatchesRelease_data()
{
    QTest::addColumn<bool>("domain");
    QTest::addColumn<int>("competitors");
    QTest::addColumn<int>("minimum");
    // 0 means no limit, here and in the other tables with a limit column.
    QTest::addColumn<int>("limit");
    for (bool domain : { false, true }) {
        const char *level = domain ? "domain" : "host";
        QTest::addRow("%s: one competitor", level) << domain << 1 << 1 << 0;
        QTest::addRow("%s: three, at least one", level) << domain << 3 << 1 << 0;
        QTest::addRow("%s: three, at least two", level) << domain << 3 << 2 << 0;
        QTest::addRow("%s: ten, at least three", level) << domain << 10 << 3 << 0;
        QTest::addRow("%s: ten, at least one, first 25", level) << domain << 10 << 1 << 25;
        QTest::addRow("%s: ten, all ten", level) << domain << 10 << 10 << 0;
    }
}

// Rows, their order, ranks, which competitors and the mark for you, as the files say.
void tst_EngineGap::gapMatchesRelease()
{
    QFETCH(bool, domain);
    QFETCH(int, competitors);
    QFETCH(int, minimum);
    QFETCH(int, limit);
    const Release &r = release(domain, false);
    const std::vector<std::string> them(Competitors.begin(), Competitors.begin() + competitors);
    const std::vector<PlainGapRow> plain = plainGap(r, "com.you", them, minimum);
    const GapAnswer answer
        = gapOf(r.index, m_names, address("com.you", true), addresses(them), minimum, quint64(limit));
    QVERIFY(answer.you.id);
    QCOMPARE(answer.total, quint64(plain.size()));
    // A limit above the number of rows shows them all, and 0 shows them all too; the total above
    // is compared uncut in either case.
    const std::size_t shown = limit ? std::min(std::size_t(limit), plain.size()) : plain.size();
    QCOMPARE(answer.rows.size(), shown);
    for (std::size_t i = 0; i < shown; ++i) {
        const GapRow &row = answer.rows[i];
        QCOMPARE(QByteArray::fromStdString(row.name), plain[i].name);
        QCOMPARE(row.rank, plain[i].rank);
        // Compared as positions and not as bare masks, so a failure points at the competitor
        // concerned.
        QCOMPARE(whichOf(answer, row), plain[i].which);
        QCOMPARE(row.count, int(plain[i].which.size()));
        QCOMPARE(row.linksYou, plain[i].linksYou);
    }
    // Guards the test data, not the library: if the release had no row with two competitors, or no
    // row of each mark, the comparison above could pass without testing them.
    if (minimum == 1 && competitors >= 3) {
        // The planted links make a gap that spans counts and both marks.
        QVERIFY(answer.rows.front().count >= 2);
        QVERIFY(std::any_of(plain.begin(), plain.end(), [](const PlainGapRow &p) { return p.linksYou; }));
        QVERIFY(std::any_of(plain.begin(), plain.end(), [](const PlainGapRow &p) { return !p.linksYou; }));
    }
}

void tst_EngineGap::addressesThatMatchNothing_data()
{
    QTest::addColumn<bool>("domain");
    QTest::newRow("host") << false;
    QTest::newRow("domain") << true;
}

// An address that matches nothing is named; a repeated competitor counts once; the others still answer.
void tst_EngineGap::addressesThatMatchNothing()
{
    QFETCH(bool, domain);
    const Release &r = release(domain, false);
    const QStringList them = { QStringLiteral("nosuch.invalid"), address("com.alpha"), address("com.alpha", true),
        address("org.charlie") };
    const GapAnswer answer = gapOf(r.index, m_names, QStringLiteral("http://unknown-you.invalid/"), them, 1, 0);
    QVERIFY(answer.anyCompetitorMatched());
    const std::vector<std::string> problems = gapProblems(answer, r.index.level());
    // Four messages for three bad addresses: your own gives two, one for the failed match and one
    // for what that means for the rows. They come in the order you first, then competitors as
    // given.
    QCOMPARE(problems.size(), std::size_t(4));
    QVERIFY(QByteArray::fromStdString(problems[0]).contains("\"http://unknown-you.invalid/\" matches no node"));
    // A mistyped --you would make every row a gap: the answer says so instead of "no".
    QVERIFY(QByteArray::fromStdString(problems[1]).contains("no row can say it links to you"));
    QVERIFY(QByteArray::fromStdString(problems[2]).contains("\"nosuch.invalid\" matches no node"));
    QVERIFY(QByteArray::fromStdString(problems[3]).contains("names the same node as \"http://alpha.com/\""));
    QVERIFY(
        QByteArray::fromStdString(gapTable(answer, r.index.level())).contains("whether they link to you is not known"));
    QVERIFY(QByteArray::fromStdString(gapCsv(answer, r.index.level())).contains("# as your site matches no node"));
    // The default of true makes an absent key fail the check; with the usual default of false it
    // would pass unnoticed.
    QCOMPARE(jsonOf(gapJson(answer, indexInfo(r.index)))["youMatched"].toBool(true), false);
    // Worked out with the two competitors that count. The name for you merely has to exist in the
    // release, as the mark it leads to is not compared.
    const std::vector<PlainGapRow> plain = plainGap(r, "com.you", { "com.alpha", "org.charlie" }, 1);
    QCOMPARE(answer.rows.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        QCOMPARE(QByteArray::fromStdString(answer.rows[i].name), plain[i].name);
        QVERIFY(!answer.rows[i].linksYou); // you are not in the graph: nothing links to you
        std::set<int> which;
        // Translates positions from the plain list of two to the four given: com.alpha is 0 there
        // and 1 in the answer, org.charlie is 1 there and 3 in the answer. The repeated address at
        // 2 must not appear.
        for (int k : plain[i].which)
            which.insert(k == 0 ? 1 : 3);
        QCOMPARE(whichOf(answer, answer.rows[i]), which);
    }
    // When no competitor matches, the question still returns, with an empty result; refusing it is
    // left to the caller, which can ask anyCompetitorMatched().
    const GapAnswer none = gapOf(r.index, m_names, address("com.you"), { QStringLiteral("a.invalid") }, 1, 0);
    QVERIFY(!none.anyCompetitorMatched());
    QCOMPARE(none.total, quint64(0));
}

void tst_EngineGap::changesMatchRelease_data()
{
    QTest::addColumn<bool>("domain");
    QTest::addColumn<QString>("site");
    QTest::addColumn<int>("limit");
    for (bool domain : { false, true }) {
        const char *level = domain ? "domain" : "host";
        QTest::addRow("%s: you", level) << domain << "com.you" << 0;
        QTest::addRow("%s: a competitor, first 10", level) << domain << "com.india" << 10;
        // In the older release this site does not exist, so its in-links must all come out as
        // gained and none as lost.
        QTest::addRow("%s: a site of the newer release only", level) << domain << "org.newcomer" << 0;
    }
}

// Lists of more than one page, the newer ids in the reverse order of the older, names on one side only;
// the newer in-links held as a bitmap and as a list.
void tst_EngineGap::changesOfLongLists_data()
{
    // 0 stands for the real number of nodes, 230001, where one bit per node takes about 29 KB.
    // With 50000000 nodes a bitmap would take 6.25 MB, while the roughly 134000 in-links take
    // about 540 KB at four bytes each.
    QTest::addColumn<quint64>("newerNodes");
    QTest::addColumn<quint64>("limit");
    QTest::newRow("bitmap, every row") << quint64(0) << quint64(0);
    QTest::newRow("bitmap, limit") << quint64(0) << quint64(70000);
    QTest::newRow("list, every row") << quint64(50000000) << quint64(0);
    QTest::newRow("list, limit") << quint64(50000000) << quint64(70000);
}

void tst_EngineGap::changesOfLongLists()
{
    QFETCH(quint64, newerNodes);
    QFETCH(quint64, limit);
    // The first 200000 names can be in both releases; the 30000 beyond are in the newer one alone.
    constexpr quint32 Names = 200000, Extra = 30000;
    MemoryGraph older, newer;
    older.nodes = Names + 1;
    newer.nodes = newerNodes ? newerNodes : Names + Extra + 1;
    older.add(0, "com.site");
    newer.add(0, "com.site");
    // The number k identifies a name in both graphs, while its id differs between them.
    const auto nameOf = [](quint32 k) { return "com.l" + std::to_string(k); };
    std::vector<std::pair<quint32, quint32>> newerLinks; // (newer id, k)
    for (quint32 k = 1; k <= Names + Extra; ++k) {
        if (k <= Names) {
            older.add(k, nameOf(k));
            // The older release links from multiples of 2 or 5, the newer from multiples of 2 or
            // 3. So 6 is kept, 3 is gained, 5 is lost, and 14 is lost because multiples of 7 leave
            // the newer release altogether.
            if (k % 2 == 0 || k % 5 == 0)
                older.siteLinks.push_back(k);
        }
        if (k <= Names && k % 7 == 0)
            continue; // gone from the newer release
        // Reverses the shared names: k = 1 gets id 200000 and k = 200000 gets id 1. The extra
        // names keep k as their id, from 200001 up, so no id is used twice. Code that compared ids
        // across releases would fail here.
        const quint32 id = k <= Names ? Names - k + 1 : k;
        newer.add(id, nameOf(k));
        if (k % 2 == 0 || k % 3 == 0)
            newerLinks.emplace_back(id, k);
    }
    // The ids above were made in falling order for the shared names, and siteLinks has to be
    // ascending, so the pairs are sorted by the newer id.
    std::sort(newerLinks.begin(), newerLinks.end());
    for (const auto &link : newerLinks)
        newer.siteLinks.push_back(link.first);
    // Keeps the test honest if the figures above are changed: both lists must stay longer than
    // 65536, or reading past the first page would no longer be tested.
    QVERIFY(older.siteLinks.size() > 65536 && newer.siteLinks.size() > 65536);

    // The plain way: the names on each side.
    std::set<std::string> was, is;
    for (quint32 id : older.siteLinks)
        was.insert(older.name(id));
    for (quint32 id : newer.siteLinks)
        is.insert(newer.name(id));
    // Filled by walking the in-links in id order, so each side is in the rank order of its own
    // release.
    std::vector<std::string> gained, lost;
    for (quint32 id : newer.siteLinks) {
        if (!was.count(newer.name(id)))
            gained.push_back(reverseLabels(newer.name(id)));
    }
    for (quint32 id : older.siteLinks) {
        if (!is.count(older.name(id)))
            lost.push_back(reverseLabels(older.name(id)));
    }
    const ChangesAnswer answer = changesOf(older, newer, m_names, QStringLiteral("site.com"), limit, 4);
    QCOMPARE(answer.gainedTotal, quint64(gained.size()));
    QCOMPARE(answer.lostTotal, quint64(lost.size()));
    // What is in both releases is the newer list without what was gained.
    QCOMPARE(answer.kept, quint64(newer.siteLinks.size() - gained.size()));
    // The limit applies to each side by itself, not to the two together, and a side shorter than
    // the limit is shown whole.
    const std::size_t shownGained = limit ? std::min<std::size_t>(limit, gained.size()) : gained.size();
    const std::size_t shownLost = limit ? std::min<std::size_t>(limit, lost.size()) : lost.size();
    QCOMPARE(answer.rows.size(), shownGained + shownLost);
    for (std::size_t i = 0; i < answer.rows.size(); ++i) {
        const ChangeRow &row = answer.rows[i];
        // Gained rows come first, then the lost ones, whose index therefore starts again at
        // shownGained.
        QCOMPARE(row.gained, i < shownGained);
        QCOMPARE(row.name, row.gained ? gained[i] : lost[i - shownGained]);
    }
}

// Gained and lost by name, each in its release's rank order with its rank there.
void tst_EngineGap::changesMatchRelease()
{
    QFETCH(bool, domain);
    QFETCH(QString, site);
    QFETCH(int, limit);
    const Release &older = release(domain, false), &newer = release(domain, true);
    const Changed plain = plainChanges(older, newer, site.toStdString());
    const ChangesAnswer answer
        = changesOf(older.index, newer.index, m_names, address(site.toStdString(), true), quint64(limit));
    // The totals are compared with the uncut lists, so a limit must not change them.
    QCOMPARE(answer.gainedTotal, quint64(plain.gained.size()));
    QCOMPARE(answer.lostTotal, quint64(plain.lost.size()));
    QVERIFY(answer.gainedTotal > 0);
    // The site is found in the older release in every case but the newcomer's, where an absent
    // match is a normal answer and not an error.
    QCOMPARE(answer.before.id.has_value(), site != u"org.newcomer");
    std::vector<QByteArray> gained, lost;
    for (const ChangeRow &row : answer.rows) {
        // A row's id belongs to the release it was read from: the newer for gained, the older for
        // lost. Looking it up in the other one would give some other name.
        const Release &in = row.gained ? newer : older;
        QCOMPARE(QByteArray::fromStdString(row.name), in.dotted(row.id));
        QCOMPARE(row.rank, in.rank(row.id));
        (row.gained ? gained : lost).push_back(QByteArray::fromStdString(row.name));
    }
    // The plain lists are cut in the same way as the answer, each side at the limit; 0 leaves them
    // whole.
    const auto cut = [limit](std::vector<QByteArray> v) {
        if (limit && v.size() > std::size_t(limit))
            v.resize(std::size_t(limit));
        return v;
    };
    QCOMPARE(gained, cut(plain.gained));
    QCOMPARE(lost, cut(plain.lost));
    // Makes sure that at least one row of the table has something lost and something kept, as the
    // newcomer has neither.
    if (site == u"com.you")
        QVERIFY(answer.lostTotal > 0 && answer.kept > 0);
}

void tst_EngineGap::pairsRefused_data()
{
    QTest::addColumn<bool>("otherLevel");
    QTest::addColumn<QString>("olderWww");
    QTest::addColumn<QString>("newerWww");
    QTest::addColumn<QString>("reason"); // "" for a pair that is compared
    QTest::newRow("same level, nothing recorded") << false << ""
                                                  << ""
                                                  << "";
    QTest::newRow("same level, same convention") << false << "kept"
                                                 << "kept"
                                                 << "";
    QTest::newRow("levels differ") << true << ""
                                   << ""
                                   << "different levels (host and domain)";
    // Joined by site instead.
    QTest::newRow("conventions differ") << false << "kept"
                                        << "dropped"
                                        << "";
    QTest::newRow("one convention not recorded") << false << ""
                                                 << "dropped"
                                                 << "";
}

void tst_EngineGap::pairsRefused()
{
    QFETCH(bool, otherLevel);
    QFETCH(QString, olderWww);
    QFETCH(QString, newerWww);
    QFETCH(QString, reason);
    IndexInfo older = indexInfo(release(false, false).index);
    IndexInfo newer = indexInfo(release(otherLevel, true).index);
    // Only the recorded conventions are replaced, in copies of the two infos, so one pair of
    // indexes serves for all the combinations.
    older.wwwConvention = olderWww.toStdString();
    newer.wwwConvention = newerWww.toStdString();
    // An empty text means that the pair can be compared; anything else is the reason shown to the
    // user.
    const QString refusal = comparisonRefusal(older, newer);
    if (reason.isEmpty())
        QCOMPARE(refusal, QString());
    else
        QVERIFY2(refusal.contains(reason), qPrintable(refusal));
}

// The three forms carry the same rows: the table aligned with its total, CSV by RFC 4180, one JSON document.
void tst_EngineGap::outputs()
{
    const Release &r = release(true, false);
    const std::vector<std::string> them = { "com.alpha", "com.bravo", "org.charlie" };
    const GapAnswer answer = gapOf(r.index, m_names, address("com.you"), addresses(them), 2, 12);
    // More rows than the limit of 12 are needed, or the table would have no reason to say that
    // only the first ones are shown.
    QVERIFY(answer.total > 12);
    const IndexInfo info = indexInfo(r.index);

    const QStringList table = QString::fromStdString(gapTable(answer, r.index.level())).split(u'\n');
    // The lines ahead of the heading vary with the question, so the heading is looked for and the
    // rows are counted from it.
    const qsizetype head = table.indexOf(QRegularExpression(QStringLiteral("^Name +Rank +Hosts +Competitors.*")));
    QVERIFY(head > 0);
    // The column just after the word "Rank". Numbers are right-aligned to it, so the two
    // characters before it hold the rank, with a space in front of a single digit.
    const qsizetype rankEnd = table[head].indexOf(QStringLiteral("Rank")) + 4;
    for (std::size_t i = 0; i < answer.rows.size(); ++i) {
        // Two lines below the heading, as one line lies between it and the first row.
        const QString &line = table[head + 2 + qsizetype(i)];
        QVERIFY2(line.startsWith(QString::fromStdString(answer.rows[i].name) + u' '), qPrintable(line));
        // Ranks right-aligned under their heading.
        QCOMPARE(line.mid(rankEnd - 2, 2).trimmed(), QString::number(answer.rows[i].rank));
    }
    QVERIFY(table.join(u'\n').contains(
        QStringLiteral("%1 nodes link to at least 2 of 3 competitors; the first 12 shown").arg(answer.total)));

    const QList<QStringList> csv = readCsv(csvRecords(gapCsv(answer, r.index.level())));
    // The heading and the 12 rows.
    QCOMPARE(csv.size(), 13);
    QCOMPARE(csv[0], QStringList({ "Name", "Rank", "Hosts", "Competitors", "Links To", "Links To You" }));
    const QJsonObject json = jsonOf(gapJson(answer, info));
    QCOMPARE(json["total"].toInteger(), qint64(answer.total));
    QCOMPARE(json["shown"].toInt(), 12);
    QCOMPARE(json["min"].toInt(), 2);
    QCOMPARE(json["you"].toObject()["name"].toString(), QStringLiteral("you.com"));
    QCOMPARE(json["them"].toArray().size(), 3);
    QCOMPARE(json["index"].toObject()["level"].toString(), QStringLiteral("domain"));
    // Named by its files, not by the folder it lies in.
    QCOMPARE(json["index"].toObject()["release"].toString(), QStringLiteral("cc-main-older"));
    const QJsonArray rows = json["rows"].toArray();
    QCOMPARE(rows.size(), 12);
    for (int i = 0; i < 12; ++i) {
        const GapRow &row = answer.rows[std::size_t(i)];
        const QJsonObject o = rows[i].toObject();
        // The six keys are checked one by one below; the count catches a key added without a
        // check.
        QCOMPARE(o.keys().size(), 6);
        QCOMPARE(quint64(o["hosts"].toInteger()), r.expected.hosts[row.id]);
        QCOMPARE(o["name"].toString(), QString::fromStdString(row.name));
        QCOMPARE(o["rank"].toInt(), row.rank);
        QCOMPARE(o["competitors"].toInt(), row.count);
        QCOMPARE(o["linksYou"].toBool(), row.linksYou);
        // A set runs in ascending order, so the names are expected in the order the competitors
        // were given, in the JSON as in the CSV.
        QStringList links;
        for (int k : whichOf(answer, row))
            links << QString::fromStdString(reverseLabels(them[std::size_t(k)]));
        QCOMPARE(o["links"].toVariant().toStringList(), links);
        // Compares the CSV record with the JSON object just checked, so the two forms cannot
        // differ. Index i + 1 skips the heading.
        QCOMPARE(csv[i + 1],
            QStringList({ o["name"].toString(), QString::number(row.rank), QString::number(row.hosts),
                QString::number(row.count), links.join(u' '), row.linksYou ? "Yes" : "No" }));
    }
    // The name is the first field of a row.
    QVERIFY(QByteArray::fromStdString(gapJson(answer, info)).contains("\n{\"name\":"));
}

// Names of a damaged or hostile release: a formula is inert in the CSV, markup stays text in the JSON.
void tst_EngineGap::controlCharactersAreShown_data()
{
    QTest::addColumn<QString>("output");
    QTest::newRow("gap table") << QStringLiteral("gap table");
    QTest::newRow("gap csv") << QStringLiteral("gap csv");
    QTest::newRow("changes table") << QStringLiteral("changes table");
    QTest::newRow("changes csv") << QStringLiteral("changes csv");
}

// Names carrying terminal controls (a colour, a title, a C1 CSI, NUL, ^A) come out of every output for a
// terminal or a spreadsheet as visible escapes, the rest of the name kept.
void tst_EngineGap::controlCharactersAreShown()
{
    QFETCH(QString, output);
    // Hex escapes end where a literal does: "\x01" "b" is ^A then b.
    const std::string red = "\x1b[31mred.com", nul("nul\0x.com", 9), csi = std::string("csi\xc2\x9b") + "2J.com",
                      ctrlA = std::string("a\x01") + "b\x7f.com";
    const std::vector<std::string> names = { red, nul, csi, ctrlA, "tab\tcr\rlf\n.com" };
    const std::vector<std::string> shown
        = { "\\x1b[31mred.com", "nul\\x00x.com", "csi\\u009b2J.com", "a\\x01b\\x7f.com", "tab\\x09cr\\x0dlf\\x0a.com" };
    // The answers are filled by hand, without an index, so that the output functions get names a
    // generated release would not contain.
    GapAnswer gap;
    // Left without an id, so the table also prints the typed address on its "no match" line, where
    // the controls must be escaped as well.
    gap.you.address = QStringLiteral("you\x1b]0;owned\x07.com");
    gap.them.resize(1);
    gap.them[0].address = QStringLiteral("them.com");
    gap.them[0].id = 1;
    gap.them[0].name = "them\x1b[2J.com";
    ChangesAnswer changes;
    for (const std::string &name : names) {
        gap.rows.push_back({ name, 3, 7, 1, 1, false });
        changes.rows.push_back({ name, true, 3, 7 });
    }
    gap.total = changes.gainedTotal = names.size();
    std::string text;
    if (output == u"gap table")
        text = gapTable(gap, GraphLevel::Host);
    else if (output == u"gap csv")
        text = gapCsv(gap, GraphLevel::Host);
    else if (output == u"changes table")
        text = changesTable(changes, GraphLevel::Host);
    else
        text = changesCsv(changes, GraphLevel::Host);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A line feed is accepted, and a carriage return only right before one. A carriage return
        // from a name would stand alone and fail.
        const bool lineEnd = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        QVERIFY2((c >= 0x20 && c != 0x7f) || lineEnd, qPrintable(QStringLiteral("byte %1 at %2").arg(c).arg(i)));
        // In UTF-8 the code points U+0080 to U+009F are 0xc2 followed by a byte below 0xa0, so the
        // check of single bytes above would let them through.
        QVERIFY2(!(c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0), "a C1 control");
    }
    if (output == u"gap table") {
        QVERIFY(text.find("you:  you\\x1b]0;owned\\x07.com (no match") != std::string::npos);
        QVERIFY(text.find("them\\x1b[2J.com") != std::string::npos);
    }
    for (const std::string &name : shown)
        QVERIFY2(text.find(name) != std::string::npos, qPrintable(QString::fromStdString(name)));
    if (output.endsWith(u"csv")) {
        const QList<QStringList> csv = readCsv(csvRecords(text));
        // One record for each name and the heading: the line feed inside the last name must not
        // start a record of its own.
        QCOMPARE(csv.size(), qsizetype(names.size() + 1));
        QCOMPARE(csv[1][0], QStringLiteral("\\x1b[31mred.com"));
    }
}

// Builds a real index from such names and follows them through to the outputs. Each name from the
// third on links to com.them, which gives five rows, and com.plain also links to com.you, which
// gives one row the other mark.
void tst_EngineGap::hostileNames()
{
    const QString folder = m_dir.filePath(QStringLiteral("hostile"));
    const std::vector<std::string> names = { "com.you", "com.them", "com.=HYPERLINK(\"http:x\")", "com.-1+2",
        "com.a,b\"c", "com.<img src=x onerror=alert(1)>", "com.plain" };
    std::vector<std::pair<std::string, std::string>> links;
    for (std::size_t i = 2; i < names.size(); ++i)
        links.emplace_back(names[i], "com.them");
    links.emplace_back("com.plain", "com.you");
    QVERIFY(SmallRelease::write(folder, names, links));
    LinkIndex index;
    QString error;
    IndexBuildStats stats;
    QVERIFY2(
        buildIndex(folder, folder + QStringLiteral("-index"), IndexBuildOptions(), &stats, &error), qPrintable(error));
    QVERIFY2(index.open(folder + QStringLiteral("-index"), &error), qPrintable(error));
    const GapAnswer answer = gapOf(index, m_names, QStringLiteral("you.com"), { QStringLiteral("them.com") }, 1, 0);
    QCOMPARE(answer.rows.size(), std::size_t(5));

    const QList<QStringList> csv = readCsv(csvRecords(gapCsv(answer, index.level())));
    QStringList first;
    for (qsizetype i = 1; i < csv.size(); ++i)
        first << csv[i][0];
    // A name starting with '=' or '-' gets an apostrophe in front, so that a spreadsheet takes it
    // as text. The comma, the quote and the markup need no such mark and come back from the CSV
    // reader unchanged.
    QCOMPARE(first,
        QStringList({ "'=HYPERLINK(\"http:x\").com", "'-1+2.com", "a,b\"c.com", "<img src=x onerror=alert(1)>.com",
            "plain.com" }));
    const std::string json = gapJson(answer, indexInfo(index));
    // The raw JSON has no '<' at all, yet parsing it gives the full name back two lines below: the
    // character is escaped, not dropped.
    QVERIFY(json.find('<') == std::string::npos);
    const QJsonArray rows = jsonOf(json)["rows"].toArray();
    QCOMPARE(rows[3].toObject()["name"].toString(), QStringLiteral("<img src=x onerror=alert(1)>.com"));
    QCOMPARE(rows[4].toObject()["linksYou"].toBool(), true);
}

// The command as a user runs it: the same rows as the library in each form, problems on stderr.
void tst_EngineGap::commandLine()
{
    const Release &r = release(false, false);
    const std::vector<std::string> them = { "com.alpha", "org.charlie", "com.delta" };
    // The unknown address comes last, at position 3. It must be reported on stderr without
    // spoiling the result for the other three.
    const GapAnswer answer
        = gapOf(r.index, m_names, address("com.you"), addresses(them) << QStringLiteral("nosuch.invalid"), 2, 0);
    QStringList args = { QStringLiteral("gap"), r.indexFolder, QStringLiteral("--you"), address("com.you"),
        QStringLiteral("--min"), QStringLiteral("2") };
    // The addresses are taken from the answer, so the command gets the same ones in the same order
    // and its output can be compared byte for byte.
    for (const SiteMatch &t : answer.them)
        args << QStringLiteral("--them") << t.address;
    for (const char *format : { "csv", "json", "table" }) {
        QProcess p;
        p.start(engine(), args + QStringList { QStringLiteral("--format"), QLatin1String(format) });
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 0);
        const QByteArray out = p.readAllStandardOutput();
        // The note about the unmatched competitor goes to stderr in each of the formats, so stdout
        // stays clean for a program reading it, and the exit code is still 0.
        QVERIFY(p.readAllStandardError().contains("competitor \"nosuch.invalid\" matches no node of this host graph"));
        if (format == std::string_view("csv")) {
            QCOMPARE(out, QByteArray::fromStdString(gapCsv(answer, r.index.level())));
        } else if (format == std::string_view("json")) {
            const QJsonObject o = jsonOf(out.toStdString());
            QCOMPARE(o["rows"].toArray().size(), int(answer.rows.size()));
            QCOMPARE(o["them"].toArray().size(), 4);
            // The competitor stays in the list with a null name, which keeps the positions of the
            // others. An absent key would fail this, as it reads as undefined and not as null.
            QVERIFY(o["them"].toArray()[3].toObject()["name"].isNull());
        } else {
            QVERIFY(out.contains(QByteArray::number(qulonglong(answer.total)) + " nodes link to at least 2 of 3"));
        }
    }
    QProcess changes;
    changes.start(engine(),
        { QStringLiteral("changes"), r.indexFolder, release(false, true).indexFolder, QStringLiteral("--site"),
            QStringLiteral("you.com"), QStringLiteral("--format"), QStringLiteral("csv") });
    QVERIFY(changes.waitForFinished(60000));
    QCOMPARE(changes.exitCode(), 0);
    // The command is given no --limit, which corresponds to the limit 0 here: all rows.
    const ChangesAnswer expected
        = changesOf(r.index, release(false, true).index, m_names, QStringLiteral("you.com"), 0);
    QCOMPARE(changes.readAllStandardOutput(), QByteArray::fromStdString(changesCsv(expected, r.index.level())));
}

void tst_EngineGap::commandErrors_data()
{
    QTest::addColumn<QStringList>("args"); // INDEX and OTHER stand for an index of each level
    // 2 is for a wrong command line, 1 for a question that could not be answered, 0 for a run that
    // succeeds and leaves a note on stderr.
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    const QStringList gap = { "gap", "INDEX", "--you", "you.com" };
    QTest::newRow("gap without competitors") << gap << 2 << "name 1 to 10 competitors";
    QStringList eleven = gap;
    for (int i = 0; i < 11; ++i)
        eleven << "--them" << QStringLiteral("c%1.com").arg(i);
    QTest::newRow("gap with eleven competitors") << eleven << 2 << "name 1 to 10 competitors";
    QTest::newRow("gap without you") << QStringList { "gap", "INDEX", "--them", "alpha.com" } << 2
                                     << "name your site with --you";
    QTest::newRow("gap, min above the competitors") << (gap + QStringList { "--them", "alpha.com", "--min", "2" }) << 2
                                                    << "--min 2 is more than the competitors named (1)";
    QTest::newRow("gap, min zero") << (gap + QStringList { "--them", "alpha.com", "--min", "0" }) << 2
                                   << "--min takes 1 to 10";
    QTest::newRow("gap, bad format") << (gap + QStringList { "--them", "alpha.com", "--format", "xml" }) << 2
                                     << "--format takes table, csv or json";
    QTest::newRow("gap, bad scope") << (gap + QStringList { "--them", "alpha.com", "--scope", "host" }) << 2
                                    << "--scope takes node, site or domain";
    QTest::newRow("gap, limit zero") << (gap + QStringList { "--them", "alpha.com", "--limit", "0" }) << 2
                                     << "--limit takes a number of rows from 1";
    QTest::newRow("gap, no competitor matches")
        << (gap + QStringList { "--them", "a.invalid" }) << 1 << "no competitor matches a node";
    QTest::newRow("gap, no index") << QStringList { "gap", "/nonexistent", "--you", "a.com", "--them", "b.com" } << 1
                                   << "cannot open the index";
    QTest::newRow("changes of two levels") << QStringList { "changes", "INDEX", "OTHER", "--site", "you.com" } << 1
                                           << "the releases are of different levels (host and domain)";
    // Compared by site, and said so; given newest first, swapped and said so.
    QTest::newRow("changes of two www conventions")
        << QStringList { "changes", "WWWOLD", "WWWNEW", "--site", "b.com" } << 0
        << "cc-main-2020-jan-feb-mar and cc-main-2026-jan-feb-mar write www hosts differently (dropped and kept): "
           "names joined by site";
    QTest::newRow("changes given newest first")
        << QStringList { "changes", "WWWNEW", "WWWOLD", "--site", "b.com" } << 0
        << "the releases were given newest first (cc-main-2026-jan-feb-mar ends after cc-main-2020-jan-feb-mar)";
    QTest::newRow("changes without a site")
        << QStringList { "changes", "INDEX", "INDEX" } << 2 << "name the site with --site";
    QTest::newRow("changes of one index")
        << QStringList { "changes", "INDEX", "--site", "you.com" } << 2 << "name the older and the newer index folder";
    QTest::newRow("changes, site in neither")
        << QStringList { "changes", "INDEX", "INDEX", "--site", "nosuch.invalid" } << 1 << "in neither release";
}

void tst_EngineGap::commandErrors()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, message);
    // The anchors make the pattern match a whole argument, so no other argument containing the
    // word is changed. The rows cannot hold the paths themselves, as the folder is made at run
    // time.
    args.replaceInStrings(QRegularExpression(QStringLiteral("^INDEX$")), release(false, false).indexFolder);
    // The domain index, so that together with INDEX the pair differs in level.
    args.replaceInStrings(QRegularExpression(QStringLiteral("^OTHER$")), release(true, true).indexFolder);
    args.replaceInStrings(QRegularExpression(QStringLiteral("^WWWOLD$")),
        m_dir.filePath(QStringLiteral("cc-main-2020-jan-feb-mar-index")));
    args.replaceInStrings(QRegularExpression(QStringLiteral("^WWWNEW$")),
        m_dir.filePath(QStringLiteral("cc-main-2026-jan-feb-mar-index")));
    QProcess p;
    p.start(engine(), args);
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), code);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(err.contains(message), qPrintable(err));
}

// /api/gap through the transport-independent handler: the same rows as the library, cut at the limit with
// the total stated, as JSON and as CSV.
void tst_EngineGap::apiGap()
{
    for (bool domain : { false, true }) {
        const Release &r = release(domain, false);
        const IndexGraph graph(r.index);
        ServeSources sources;
        sources.info = indexInfo(r.index);
        const ServeHandler handler(graph, m_names, sources);
        const std::vector<std::string> them(Competitors.begin(), Competitors.end());
        QByteArray target = "/api/gap?you=" + percent(address("com.you", true)) + "&min=2&limit=30";
        for (const QString &t : addresses(them))
            target += "&them=" + percent(t);
        const std::vector<PlainGapRow> plain = plainGap(r, "com.you", them, 2);
        // Ensures that the limit of 30 really cuts, so the total and the number of rows can be
        // told apart.
        QVERIFY(plain.size() > 30);

        const ServeReply json = handler.handle("GET", target.toStdString());
        QCOMPARE(json.status, 200);
        QCOMPARE(json.contentType, std::string("application/json; charset=utf-8"));
        const QJsonObject o = jsonOf(json.body);
        QCOMPARE(o["total"].toInteger(), qint64(plain.size()));
        QCOMPARE(o["limit"].toInt(), 30);
        const QJsonArray rows = o["rows"].toArray();
        QCOMPARE(rows.size(), 30);
        for (int i = 0; i < 30; ++i) {
            const QJsonObject row = rows[i].toObject();
            QCOMPARE(row["name"].toString().toUtf8(), plain[std::size_t(i)].name);
            QCOMPARE(row["rank"].toInt(), plain[std::size_t(i)].rank);
            QCOMPARE(row["linksYou"].toBool(), plain[std::size_t(i)].linksYou);
            QCOMPARE(row["competitors"].toInt(), int(plain[std::size_t(i)].which.size()));
        }

        const ServeReply csv = handler.handle("GET", (target + "&format=csv").toStdString());
        QCOMPARE(csv.status, 200);
        QCOMPARE(csv.contentType, std::string("text/csv; charset=utf-8"));
        // The CSV has no field for the total, so the header carries it: the full number of rows,
        // not the 30 sent.
        QCOMPARE(headerValue(csv, "X-Total-Rows"), std::to_string(plain.size()));
        const QList<QStringList> records = readCsv(csvRecords(csv.body));
        // The heading and 30 rows.
        QCOMPARE(records.size(), 31);
        for (int i = 0; i < 30; ++i)
            QCOMPARE(records[i + 1][0].toUtf8(), plain[std::size_t(i)].name);
        // A form's own encoding: "+" for a space around the address is trimmed like the command line's.
        const ServeReply spaced = handler.handle("GET", "/api/gap?them=+alpha.com+&you=you.com&them=bravo.com");
        QCOMPARE(spaced.status, 200);
        QCOMPARE(jsonOf(spaced.body)["total"].toInteger(),
            qint64(plainGap(r, "com.you", { "com.alpha", "com.bravo" }, 1).size()));
    }
}

void tst_EngineGap::apiChanges()
{
    const Release &older = release(true, false), &newer = release(true, true);
    const IndexGraph graph(newer.index), previous(older.index);
    // A handler without a previous index answers 404 and names the option to add; the same
    // question works with the second handler below.
    const ServeHandler alone(graph, m_names);
    const ServeReply none = alone.handle("GET", "/api/changes?site=you.com");
    QCOMPARE(none.status, 404);
    QVERIFY(jsonOf(none.body)["error"].toString().contains(QStringLiteral("--previous")));

    ServeSources sources;
    sources.info = indexInfo(newer.index);
    sources.previous = &previous;
    sources.previousInfo = indexInfo(older.index);
    const ServeHandler handler(graph, m_names, sources);
    const Changed plain = plainChanges(older, newer, "com.you");
    const ServeReply reply = handler.handle("GET", "/api/changes?site=www.you.com&limit=5");
    QCOMPARE(reply.status, 200);
    const QJsonObject o = jsonOf(reply.body);
    QCOMPARE(o["gained"].toInteger(), qint64(plain.gained.size()));
    QCOMPARE(o["lost"].toInteger(), qint64(plain.lost.size()));
    QCOMPARE(o["old"].toObject()["release"].toString(), QStringLiteral("cc-main-older"));
    QCOMPARE(o["new"].toObject()["release"].toString(), QStringLiteral("cc-main-newer"));
    QStringList gained, lost;
    for (const auto &v : o["rows"].toArray()) {
        const QJsonObject row = v.toObject();
        (row["change"].toString() == u"gained" ? gained : lost) << row["name"].toString();
    }
    // The limit of 5 holds for each side, so ten rows come back in one list and are sorted out by
    // their "change" field.
    QCOMPARE(gained.size(), 5);
    QCOMPARE(lost.size(), 5);
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(gained[i].toUtf8(), plain.gained[std::size_t(i)]);
        QCOMPARE(lost[i].toUtf8(), plain.lost[std::size_t(i)]);
    }
    const ServeReply csv = handler.handle("GET", "/api/changes?site=you.com&format=csv");
    // Here the header counts both sides together, and with no limit given all the rows are sent.
    QCOMPARE(headerValue(csv, "X-Total-Rows"), std::to_string(plain.gained.size() + plain.lost.size()));
    QCOMPARE(readCsv(csvRecords(csv.body)).size(), qsizetype(1 + plain.gained.size() + plain.lost.size()));
}

void tst_EngineGap::apiRefusals_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");
    QByteArray eleven = "/api/gap?you=you.com";
    for (int i = 0; i < 11; ++i)
        eleven += "&them=c" + QByteArray::number(i) + ".com";
    QTest::newRow("no you") << QByteArray("/api/gap?them=alpha.com") << 400 << "you= names an address";
    QTest::newRow("empty you") << QByteArray("/api/gap?you=&them=alpha.com") << 400 << "you= names an address";
    QTest::newRow("two of you") << QByteArray("/api/gap?you=a.com&you=b.com&them=alpha.com") << 400
                                << "you= is given once";
    QTest::newRow("no competitor") << QByteArray("/api/gap?you=you.com") << 400 << "them= names a competitor";
    QTest::newRow("eleven competitors") << eleven << 400 << "at most 10 competitors: 11 given";
    QTest::newRow("empty competitor") << QByteArray("/api/gap?you=you.com&them=a.com&them=") << 400
                                      << "them= names an address";
    // The upper end follows the number of competitors given, so one competitor leaves "1 to 1" and
    // the row below, with two, "1 to 2".
    QTest::newRow("min zero") << QByteArray("/api/gap?you=you.com&them=a.com&min=0") << 400
                              << "min= takes one number from 1 to 1";
    QTest::newRow("min above the competitors")
        << QByteArray("/api/gap?you=you.com&them=a.com&them=b.com&min=3") << 400 << "min= takes one number from 1 to 2";
    // Digits alone are a number here; a notation that some parsers read as 10 must be refused.
    QTest::newRow("min not a number") << QByteArray("/api/gap?you=you.com&them=a.com&min=1e1") << 400
                                      << "min= takes one number";
    // Too long for any integer type: it must be refused like other bad input and not wrap round to
    // a small number.
    QTest::newRow("min of many digits") << QByteArray("/api/gap?you=you.com&them=a.com&min=99999999999999999999999")
                                        << 400 << "min= takes one number";
    QTest::newRow("limit zero") << QByteArray("/api/gap?you=you.com&them=a.com&limit=0") << 400
                                << "limit= takes one number from 1 to 100000";
    QTest::newRow("limit too large") << QByteArray("/api/gap?you=you.com&them=a.com&limit=100001") << 400
                                     << "limit= takes one number from 1 to 100000";
    QTest::newRow("format unknown") << QByteArray("/api/gap?you=you.com&them=a.com&format=xml") << 400
                                    << "format= takes json or csv";
    QTest::newRow("unknown parameter") << QByteArray("/api/gap?you=you.com&them=a.com&them2=b.com") << 400
                                       << "unknown parameter \"them2\"";
    QTest::newRow("broken escape") << QByteArray("/api/gap?you=you.com&them=a%2") << 400
                                   << "a broken %-escape in them=";
    QTest::newRow("changes without a site") << QByteArray("/api/changes?limit=3") << 400 << "site= names an address";
    QTest::newRow("changes, bad limit") << QByteArray("/api/changes?site=a.com&limit=-1") << 400
                                        << "limit= takes one number";
    QTest::newRow("unknown question") << QByteArray("/api/links?you=a.com") << 404 << "no such question";
}

void tst_EngineGap::apiRefusals()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(QString, reason);
    const Release &older = release(false, false), &newer = release(false, true);
    const IndexGraph graph(newer.index), previous(older.index);
    ServeSources sources;
    sources.previous = &previous;
    // Both indexes are there, so a refusal can only come from the question itself and not from the
    // lack of a release to compare with.
    const ServeHandler handler(graph, m_names, sources);
    const ServeReply reply = handler.handle("GET", target.toStdString());
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.contentType, std::string("application/json; charset=utf-8"));
    // One line: the reason and nothing else.
    QCOMPARE(std::count(reply.body.begin(), reply.body.end(), '\n'), 1);
    QVERIFY(reply.body.back() == '\n');
    const QJsonObject o = jsonOf(reply.body);
    // The object has no other key, so a refusal cannot carry part of a result.
    QCOMPARE(o.keys(), QStringList { "error" });
    QVERIFY2(o["error"].toString().contains(reason), reply.body.c_str());
}

// The page and its two files, each with a policy that allows the engine's own files alone.
void tst_EngineGap::page()
{
    const IndexGraph graph(release(false, false).index);
    const ServeHandler handler(graph, m_names);
    struct File
    {
        const char *target;
        const char *type;
        const char *holds;
    };
    for (const File &f :
        { File { "/", "text/html", "<form id=\"query\"" }, File { "/index.html", "text/html", "<label for=\"you\">" },
            File { "/gap.js", "text/javascript", "textContent" }, File { "/gap.css", "text/css", "tr.gap" } }) {
        const ServeReply reply = handler.handle("GET", f.target);
        QCOMPARE(reply.status, 200);
        // A match at position 0 means that the type starts this way; a charset may follow.
        QVERIFY(reply.contentType.rfind(f.type, 0) == 0);
        QVERIFY2(reply.body.find(f.holds) != std::string::npos, f.target);
        // The policy forbids everything by default and then allows scripts from the engine itself.
        // Inline script would need 'unsafe-inline', so the page must not rely on any, which is
        // checked below.
        const std::string policy = headerValue(reply, "Content-Security-Policy");
        QVERIFY(policy.find("default-src 'none'") != std::string::npos);
        QVERIFY(policy.find("script-src 'self'") != std::string::npos);
        QVERIFY(policy.find("unsafe-inline") == std::string::npos);
        QCOMPARE(headerValue(reply, "X-Content-Type-Options"), std::string("nosniff"));
    }
    // No inline script or style, and no markup built from data in the script.
    const std::string html = handler.handle("GET", "/").body;
    QVERIFY(html.find("<script>") == std::string::npos && html.find("<style") == std::string::npos
        && html.find(" style=") == std::string::npos);
    // Looks for event attributes such as onclick=, which count as inline script and would be
    // blocked by the policy.
    QVERIFY(!QString::fromStdString(html).contains(QRegularExpression(QStringLiteral("\\son[a-z]+="))));
    QVERIFY(handler.handle("GET", "/gap.js").body.find("innerHTML") == std::string::npos);
    // The two described protocols answer as before beside it.
    QCOMPARE(handler.handle("GET", "/search?q=link:alpha.com&num=100").status, 200);
    QCOMPARE(
        handler.handle("GET", "/tbr?client=navclient-auto&features=Rank&q=info:alpha.com").body.rfind("Rank_1:", 0),
        std::size_t(0));
    QCOMPARE(handler.handle("GET", "/nothing.html").status, 404);
}

// serve as a process: --previous gives /api/changes over HTTP with the headers sent; a pair of two levels is
// refused at start with the reason.
void tst_EngineGap::serveProcess()
{
    QProcess refused;
    refused.start(engine(),
        { QStringLiteral("serve"), release(false, true).indexFolder, QStringLiteral("--port"), QStringLiteral("0"),
            QStringLiteral("--previous"), release(true, false).indexFolder });
    QVERIFY(refused.waitForFinished(30000));
    QCOMPARE(refused.exitCode(), 1);
    // The levels are named in the order older, newer: the older release is the domain one here, so
    // the text is the reverse of the one in commandErrors_data().
    QVERIFY(refused.readAllStandardError().contains("different levels (domain and host)"));

    QProcess serve;
    serve.start(engine(),
        { QStringLiteral("serve"), release(false, true).indexFolder, QStringLiteral("--port"), QStringLiteral("0"),
            QStringLiteral("--previous"), release(false, false).indexFolder });
    QVERIFY(serve.waitForStarted(10000));
    QByteArray out;
    // Output can arrive in pieces, so reading goes on until a whole line is there or 20 seconds
    // pass without any.
    while (!out.contains('\n') && serve.waitForReadyRead(20000))
        out += serve.readAllStandardOutput();
    // The port is what stands between the first colon after "listening on " and the end of the
    // line. If the line is not there, the conversion gives 0 and the check below prints what was
    // read.
    const qsizetype colon = out.indexOf(':', out.indexOf("listening on "));
    const int port = out.mid(colon + 1, out.indexOf('\n') - colon - 1).trimmed().toInt();
    QVERIFY2(port > 0, out.constData());

    // The three questions go over one connection, so the refusal is also shown not to disturb the
    // answers before it.
    RawHttp::Connection c(port);
    const RawHttp::Answer changes = c.exchange(RawHttp::request("/api/changes?site=you.com&limit=3"));
    QCOMPARE(changes.status, 200);
    const Changed plain = plainChanges(release(false, false), release(false, true), "com.you");
    QCOMPARE(jsonOf(changes.body)["gained"].toInteger(), qint64(plain.gained.size()));
    QVERIFY(changes.head.find("Cache-Control: no-store") != std::string::npos);
    const RawHttp::Answer home = c.exchange(RawHttp::request("/"));
    QCOMPARE(home.status, 200);
    QVERIFY(home.head.find("Content-Security-Policy: default-src 'none'; script-src 'self'") != std::string::npos);
    const RawHttp::Answer bad = c.exchange(RawHttp::request("/api/gap?you=a.com"));
    QCOMPARE(bad.status, 400);
    QVERIFY(bad.body.find("{\"error\":") == 0);
    serve.terminate();
    QVERIFY(serve.waitForFinished(20000));
}

// A whole gap larger than one answer of the API, from a real serve: every row, written in pieces with no
// length ahead, the same bytes as the answer held whole; the page's question for it, refused as JSON.
void tst_EngineGap::apiWholeGap()
{
    Release big;
    GraphGenOptions g;
    g.level = GraphLevel::Host;
    g.nodes = 150000;
    g.edges = 300000;
    g.seed = 5;
    g.threads = 2;
    g.name = QStringLiteral("cc-main-big");
    // com.rival is given more links than the API's limit of 100000, which the whole result has to
    // exceed; buildRelease() works for this release as for the shared ones.
    g.sites = { { "com.rival", 110000 }, { "com.other", 40000 }, { "com.you", 20000 } };
    QVERIFY(buildRelease(big, g, QStringLiteral("host-big")));
    // The answer held whole in memory, against which the bytes sent in pieces are compared.
    const GapAnswer held = gapOf(big.index, m_names, QStringLiteral("you.com"),
        { QStringLiteral("rival.com"), QStringLiteral("other.com") }, 1, 0);
    // Without more rows than the limit, limit=all and the largest allowed limit would give the
    // same bytes and the test would show nothing.
    QVERIFY2(held.total > ApiHandler::MaxLimit, qPrintable(QString::number(held.total)));
    QCOMPARE(held.rows.size(), std::size_t(held.total));

    QProcess serve;
    // One heavy thread and no queue, so that a whole result whose thread were never let go would leave every
    // later question busy.
    serve.start(engine(),
        { QStringLiteral("serve"), big.indexFolder, QStringLiteral("--port"), QStringLiteral("0"),
            QStringLiteral("--api-threads"), QStringLiteral("1"), QStringLiteral("--api-queue"), QStringLiteral("0") });
    QVERIFY(serve.waitForStarted(10000));
    QByteArray out;
    while (!out.contains('\n') && serve.waitForReadyRead(20000))
        out += serve.readAllStandardOutput();
    const qsizetype colon = out.indexOf(':', out.indexOf("listening on "));
    const int port = out.mid(colon + 1, out.indexOf('\n') - colon - 1).trimmed().toInt();
    QVERIFY2(port > 0, out.constData());

    const std::string question = "/api/gap?you=you.com&them=rival.com&them=other.com&min=1";
    const std::optional<ChunkedAnswer> whole = getChunked(port, question + "&format=csv&limit=all");
    QVERIFY(whole);
    QVERIFY2(whole->head.rfind("HTTP/1.1 200 ", 0) == 0, whole->head.c_str());
    QVERIFY(whole->chunked);
    // The line end in front ties the match to the start of a header line. The total has to be
    // known before the first row is sent, as the header goes out ahead of the body.
    QVERIFY(whole->head.find("\r\nX-Total-Rows: " + std::to_string(held.total) + "\r\n") != std::string::npos);
    QVERIFY(whole->head.find("Content-Disposition: attachment") != std::string::npos);
    const std::string expected = gapCsv(held, GraphLevel::Host);
    // The sizes are compared first because a failure then prints two numbers; the check after it
    // does not print two texts of more than 100000 lines.
    QCOMPARE(whole->body.size(), expected.size());
    QVERIFY(whole->body == expected);

    // The API's own limit still holds elsewhere; the whole result is for the CSV.
    RawHttp::Connection c(port);
    const RawHttp::Answer json = c.exchange(RawHttp::request(question + "&limit=all"));
    QCOMPARE(json.status, 400);
    QVERIFY(json.body.find("limit=all takes format=csv") != std::string::npos);
    const RawHttp::Answer page = c.exchange(RawHttp::request(question + "&format=csv&limit=100000"));
    QCOMPARE(page.status, 200);
    QVERIFY(page.head.find("X-Total-Rows: " + std::to_string(held.total)) != std::string::npos);
    // The cut answer is the beginning of the whole one, byte for byte, and shorter: the limit
    // drops rows from the end and changes nothing else.
    QVERIFY(expected.compare(0, page.body.size(), page.body) == 0);
    QVERIFY(page.body.size() < expected.size());

    // A client that takes the start of the whole result and goes: the thread is free again.
    {
        // The inner block ends the connection: the client goes away after up to 4096 bytes, while
        // the server still has most of the result to send.
        RawHttp::Connection dropped(port);
        QVERIFY(dropped.send(RawHttp::request(question + "&format=csv&limit=all")));
        char start[4096];
        QVERIFY(::recv(dropped.fd(), start, sizeof start, 0) > 0);
    }
    int status = 0;
    // The server needs a moment to notice that the client is gone, so the question is repeated for
    // up to about 20 seconds. Until then 503 is a fair answer, as the one thread is taken; any
    // other status fails at once.
    for (int i = 0; i < 400 && status != 200; ++i) {
        if (i)
            QTest::qWait(50);
        RawHttp::Connection again(port);
        status = again.exchange(RawHttp::request(question + "&limit=5")).status;
        QVERIFY2(status == 200 || status == 503, qPrintable(QString::number(status)));
    }
    QCOMPARE(status, 200);
    serve.terminate();
    QVERIFY(serve.waitForFinished(20000));
    // Ending with 0 shows that the server shut down in order, also after a client that broke off.
    QCOMPARE(serve.exitCode(), 0);
}

// A damaged value a question reads is never counted as absent: the command ends with the damage named and
// no result, the API with a 500 and its one-line reason. The same question over sound indexes answers.
void tst_EngineGap::damageIsReported_data()
{
    QTest::addColumn<bool>("api");
    QTest::addColumn<QString>("question"); // OLD and NEW stand for the two host releases' indexes
    QTest::addColumn<bool>("newerDamaged"); // else the older
    // you.com is the competitor here because the damage lies where its in-links are read; with the
    // roles exchanged the row would test your own list instead.
    QTest::newRow("gap command") << false << "gap NEW --you alpha.com --them you.com" << true;
    QTest::newRow("gap command, json") << false << "gap NEW --you alpha.com --them you.com --format json" << true;
    QTest::newRow("changes command, older damaged") << false << "changes OLD NEW --site you.com" << false;
    // A limit does not excuse the damage: the totals need the whole lists, so the answer must fail
    // even when three rows are asked for.
    QTest::newRow("changes command, newer damaged") << false << "changes OLD NEW --site you.com --limit 3" << true;
    QTest::newRow("api gap") << true << "/api/gap?you=alpha.com&them=you.com" << true;
    QTest::newRow("api gap, csv") << true << "/api/gap?you=alpha.com&them=you.com&format=csv" << true;
    QTest::newRow("api changes, older damaged") << true << "/api/changes?site=you.com" << false;
    QTest::newRow("api changes, newer damaged") << true << "/api/changes?site=you.com&format=csv" << true;
}

void tst_EngineGap::damageIsReported()
{
    QFETCH(bool, api);
    QFETCH(QString, question);
    QFETCH(bool, newerDamaged);
    const QString damagedFolder = damaged(newerDamaged);
    QVERIFY(!damagedFolder.isEmpty());
    // The sound run comes first and must succeed, which shows that the failure in the second run
    // comes from the damage and not from the question.
    for (bool damage : { false, true }) {
        // One side at most is damaged, so the report can be tied to the folder expected.
        const QString older = damage && !newerDamaged ? damagedFolder : release(false, false).indexFolder;
        const QString newer = damage && newerDamaged ? damagedFolder : release(false, true).indexFolder;
        if (api) {
            LiveIndex current, previous;
            QString error;
            // The damaged index must open without complaint; the damage is met only when the
            // question reads the list.
            QVERIFY2(current.open(newer, &error) && previous.open(older, &error), qPrintable(error));
            ServeSources sources;
            sources.previousIndex = &previous;
            const ServeHandler handler(current, m_names, sources);
            const ServeReply reply = handler.handle("GET", question.toStdString());
            QCOMPARE(reply.status, damage ? 500 : 200);
            if (!damage)
                continue;
            QCOMPARE(reply.contentType, std::string("application/json; charset=utf-8"));
            QCOMPARE(std::count(reply.body.begin(), reply.body.end(), '\n'), 1);
            const QJsonObject o = jsonOf(reply.body);
            QCOMPARE(o.keys(), QStringList { "error" });
            QVERIFY2(o["error"].toString().contains(QStringLiteral("damaged")), reply.body.c_str());
        } else {
            // Split before the folders are put in, so a path with a space stays one argument.
            QStringList args = question.split(u' ');
            args.replaceInStrings(QRegularExpression(QStringLiteral("^OLD$")), older);
            args.replaceInStrings(QRegularExpression(QStringLiteral("^NEW$")), newer);
            QProcess p;
            p.start(engine(), args);
            QVERIFY(p.waitForFinished(60000));
            const QByteArray out = p.readAllStandardOutput(), err = p.readAllStandardError();
            QCOMPARE(p.exitCode(), damage ? 1 : 0);
            if (!damage)
                continue;
            // No partial result on stdout: the damage, the index it is in, and nothing else.
            QVERIFY2(out.isEmpty(), out.constData());
            QVERIFY2(err.contains(("the index " + damagedFolder + " is damaged: ").toUtf8()), err.constData());
            QCOMPARE(err.count('\n'), 1);
        }
    }
}

// serve with a damaged older release: /api/changes answers 500 and the log has one line naming it; the
// other questions go on answering.
void tst_EngineGap::serveLogsDamageOfThePrevious()
{
    const QString damagedFolder = damaged(false);
    QVERIFY(!damagedFolder.isEmpty());
    QProcess serve;
    serve.start(engine(),
        { QStringLiteral("serve"), release(false, true).indexFolder, QStringLiteral("--port"), QStringLiteral("0"),
            QStringLiteral("--previous"), damagedFolder });
    QVERIFY(serve.waitForStarted(10000));
    QByteArray out;
    while (!out.contains('\n') && serve.waitForReadyRead(20000))
        out += serve.readAllStandardOutput();
    const qsizetype colon = out.indexOf(':', out.indexOf("listening on "));
    const int port = out.mid(colon + 1, out.indexOf('\n') - colon - 1).trimmed().toInt();
    QVERIFY2(port > 0, out.constData());
    RawHttp::Connection c(port);
    const RawHttp::Answer changes = c.exchange(RawHttp::request("/api/changes?site=you.com"));
    QCOMPARE(changes.status, 500);
    QVERIFY(changes.body.find("{\"error\":") == 0);
    // The gap is read from the newer index, which is sound, so it must answer on the same
    // connection right after the 500.
    QCOMPARE(c.exchange(RawHttp::request("/api/gap?you=alpha.com&them=you.com")).status, 200);
    serve.terminate();
    QVERIFY(serve.waitForFinished(20000));
    // Read after the process has ended, so the log is complete and a second line about the damage
    // could not be overlooked.
    const QList<QByteArray> lines = serve.readAllStandardError().split('\n');
    QCOMPARE(std::count_if(lines.begin(), lines.end(), [](const QByteArray &l) { return l.contains("damaged"); }), 1);
    for (const QByteArray &line : lines) {
        // The log has to say which of the two indexes is meant, as serve has both open.
        if (line.contains("damaged"))
            QVERIFY2(line.contains("the previous index: "), line.constData());
    }
}

// A release rebuilt into the folder of --previous is compared with from the next request on.
void tst_EngineGap::previousIndexIsFollowed()
{
    const Release &older = release(false, false), &newer = release(false, true);
    const QString folder = m_dir.filePath(QStringLiteral("previous-swapped"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(DamagedIndex::replace(older.indexFolder, folder, QStringLiteral("store.toc")));
    LiveIndex current, previous;
    // No wait between checks, so the very next request notices the new file. With a longer
    // interval the second question could still be answered from the old one.
    previous.setCheckInterval(std::chrono::milliseconds(0));
    QString error;
    QVERIFY2(current.open(newer.indexFolder, &error) && previous.open(folder, &error), qPrintable(error));
    ServeSources sources;
    sources.previousIndex = &previous;
    const ServeHandler handler(current, m_names, sources);
    const Changed plain = plainChanges(older, newer, "com.you");
    // Something must be gained before the swap, or the 0 expected after it would prove nothing.
    QVERIFY(!plain.gained.empty());
    const QJsonObject before = jsonOf(handler.handle("GET", "/api/changes?site=you.com").body);
    QCOMPARE(before["gained"].toInteger(), qint64(plain.gained.size()));
    QCOMPARE(before["old"].toObject()["release"].toString(), QStringLiteral("cc-main-older"));

    // The newer release's index swapped in, as a build does: a new file in its place.
    QVERIFY(DamagedIndex::replace(newer.indexFolder, folder, QStringLiteral("store.toc")));
    const QJsonObject after = jsonOf(handler.handle("GET", "/api/changes?site=you.com").body);
    // Now both sides are the same release, so nothing is gained or lost. The release name is
    // checked first because a failed answer would also read as 0 in the two lines below.
    QCOMPARE(after["old"].toObject()["release"].toString(), QStringLiteral("cc-main-newer"));
    QCOMPARE(after["gained"].toInteger(), 0);
    QCOMPARE(after["lost"].toInteger(), 0);
}

// Creates a QCoreApplication without a GUI, which the tests need to find the engine's folder, to
// run processes and to wait.
QTEST_GUILESS_MAIN(tst_EngineGap)
#include "tst_enginegap.moc"
