// `quorvane-engine serve` as Quorvane meets it: real processes on indexes of generated graphs of both
// levels, asked with the program's own query addresses and encoding, and their pages read by the
// program's parser. Also what it answers to requests it cannot serve, and to several clients at once.
#include "core/CodePage.h"
#include "core/SearchQuery.h"
#include "core/URLEncode.h"
#include "graphgen/GraphGen.h"
#include "indexer/IndexBuilder.h"
#include "parser/GoogleSearchPage.h"
#include "server/ServeServer.h"
#include "store/LinkIndex.h"
#include "store/NameMatch.h"
#include "tests/support/RawHttp.h"
#include "tests/support/SmallRelease.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <arpa/inet.h>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <numeric>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace {

// Handed to the page parser in parse() with each answer, although the pages come from a port on
// this machine.
const QString SearchHost = QStringLiteral("www.google.com");

// One index folder seen from both sides: the process serves it, while this program opens the same
// folder through index to work out what the answers must be. Tests that only look at the process,
// such as listenAddress(), leave index unopened.
struct Engine
{
    LinkIndex index;
    QProcess process;
    // Stays 0 until start() has read the real port from the process's own output.
    int port = 0;
    QString folder;
};

QByteArray encoded(const QString &address)
{
    // A text that URLEncode cannot encode comes back as an empty array. firstPage() checks for
    // that, so a failed encoding is not mistaken for a wrong answer by the engine.
    QString out;
    if (!URLEncode(address, out))
        return {};
    return out.toLatin1();
}

// The request targets as the program writes them, host left out.
QByteArray firstPageTarget(const QByteArray &encodedAddress)
{
    return SearchQuery::FirstPageAddress(QString(), QString::fromLatin1(encodedAddress)).mid(7).toLatin1();
}

QByteArray laterPageTarget(const QByteArray &encodedAddress, qint32 offset)
{
    // The offset counts results, not pages, and starts at 0: page 3 is asked with 200 and its
    // first result is number 201.
    return SearchQuery::LaterPageAddress(QString(), offset, QString::fromLatin1(encodedAddress)).mid(7).toLatin1();
}

QByteArray rankTarget(const QByteArray &encodedAddress)
{
    // The address goes in as it is, so the caller must have escaped it: a bare & inside it would
    // end the q value there.
    return "/tbr?client=navclient-auto&features=Rank&q=info:" + encodedAddress;
}

QString urlOf(const LinkIndex &index, quint32 id)
{
    return QStringLiteral("http://") + QString::fromStdString(reverseLabels(index.name(id))) + u'/';
}

RawHttp::Answer get(int port, const QByteArray &target)
{
    // Each call opens its own connection. Tests that want several answers over one connection keep
    // a RawHttp::Connection themselves.
    RawHttp::Connection c(port);
    return c.exchange(RawHttp::request(target.toStdString(), true));
}

// What the parser found, copied into plain values that outlive the page object. The two lists run
// in step: entry k of urls and entry k of titles come from the same result.
struct Parsed
{
    bool ok = false;
    QString error;
    double total = -1;
    double starting = -1;
    QStringList urls;
    QStringList titles;
};

Parsed parse(const RawHttp::Answer &answer)
{
    Parsed p;
    GoogleSearchPage page(QStringLiteral("maps.google.com"));
    // A status other than 200 ends the test here and the body is not parsed, so after a 404 ok is
    // false while error need not say why. The body is first decoded with the program's own code
    // page.
    p.ok = answer.status == 200 && page.ParseFromHTML(CodePage::decode(QByteArrayView(answer.body)), SearchHost);
    p.error = page.ParseErrorDetails();
    p.total = page.TotalResults();
    p.starting = page.StartingResult();
    // The parser counts its results from 1, so the loop runs up to and including Count().
    for (int i = 1; i <= page.Results()->Count(); ++i) {
        p.urls << page.Results()->Items(i)->URL();
        p.titles << page.Results()->Items(i)->Title();
    }
    return p;
}

// The engine's word on what a page is, as a reader sees it; "" when the page has none.
QString noteOf(const RawHttp::Answer &answer)
{
    const QString body = CodePage::decode(QByteArrayView(answer.body));
    const qsizetype at = body.indexOf(QLatin1String("<p class=note>"));
    if (at < 0)
        return {};
    // The opening tag is 14 characters long, so the text starts 14 after its position and runs up
    // to the next closing tag. Only the quote entity is turned back; other entities would stay as
    // they were sent.
    const qsizetype from = at + 14;
    return body.mid(from, body.indexOf(QLatin1String("</p>"), from) - from).replace(QLatin1String("&quot;"), "\"");
}

// The in-linking addresses of a node, best ranked first, as the index holds them.
QStringList inlinkUrls(const LinkIndex &index, quint32 id, quint64 start = 0, quint32 max = 1u << 30)
{
    // start counts from 0 and max limits how many are read. The default of 1 << 30, about a
    // billion, is far above the lists of these small graphs and so means the whole list.
    std::vector<quint32> ids;
    index.inlinks(id, start, max, &ids);
    QStringList urls;
    for (quint32 from : ids)
        urls << urlOf(index, from);
    return urls;
}

// A gzip body inflated; nullopt when it is not whole gzip data.
std::optional<std::string> gunzip(const std::string &data)
{
    z_stream z {};
    // Adding 16 to the window bits makes zlib take gzip data only, with its header and its
    // checksum at the end. A body in bare deflate or zlib form fails here instead of passing as
    // gzip.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return std::nullopt;
    std::string out;
    char buffer[16384];
    // The cast is there because zlib declares its input pointer without const; inflate only reads
    // from it.
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = uInt(data.size());
    int rc = Z_OK;
    // Each round gets the whole buffer again and appends what was written. A body of 40000 bytes
    // takes three rounds: 16384, 16384 and 7232. Data that is cut short cannot loop for ever,
    // since inflate stops returning Z_OK once it can make no progress.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    // Input left over after the end of the stream also counts as a failure, so a body with extra
    // bytes behind the gzip data is not accepted.
    if (rc != Z_STREAM_END || z.avail_in != 0)
        return std::nullopt;
    return out;
}

bool headHas(const std::string &head, const char *line)
{
    // The line breaks on both sides make this a match of a whole header line: a longer value that
    // merely starts the same does not count. Upper and lower case must agree too.
    return head.find(std::string("\r\n") + line + "\r\n") != std::string::npos;
}

// A socket bound to an IPv4 address and port (0: one the system picks) that does not listen.
// Bound without SO_REUSEADDR, it keeps every other socket from listening there while it is held.
class PortHold
{
public:
    // Nothing is thrown when a step fails. The socket is closed and port() answers 0, which is
    // what callers test for.
    PortHold(const char *address, int port)
    {
        // The engine is started as a child process while a port is held. Without SOCK_CLOEXEC the
        // child would inherit the socket, and the port would stay taken after release() here.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        socklen_t length = sizeof a;
        // The steps run in this order and stop at the first that fails. The last one writes the
        // bound address back into a, which is how a port picked by the system, asked for with 0,
        // becomes known.
        if (m_fd < 0 || ::inet_pton(AF_INET, address, &a.sin_addr) != 1
            || ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
            release();
            return;
        }
        m_port = ntohs(a.sin_port);
    }
    ~PortHold() { release(); }
    // A copy would own the same descriptor, and both destructors would close it.
    PortHold(const PortHold &) = delete;
    PortHold &operator=(const PortHold &) = delete;

    // Gives 0 after release() as well as after a failed constructor, so a positive value means
    // that the port is held at this moment.
    int port() const { return m_fd >= 0 ? m_port : 0; }
    // May be called more than once: after the first call m_fd is -1 and nothing is closed again.
    // The constructor's failure path relies on it.
    void release()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace

// The tests share engines that run for the whole program. Qt Test calls initTestCase() first,
// which builds one index per level and starts a server on each, then runs every test after its
// _data function, and cleanupTestCase() last to stop the servers. A test must therefore leave the
// shared servers able to answer the next one; tests that stop a server start one of their own.
class tst_EngineServe : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void firstPage_data();
    void firstPage();
    void paging_data();
    void paging();
    void pageSize_data();
    void pageSize();
    void rankAnswers_data();
    void rankAnswers();
    void noMatch_data();
    void noMatch();
    void platform_data();
    void platform();
    void refusals_data();
    void refusals();
    void head();
    void acceptsGzip_data();
    void acceptsGzip();
    void gzipOnlyWhenWeighted_data();
    void gzipOnlyWhenWeighted();
    void concurrentClients();
    void stalledClientsBlockNoOne();
    void listenAddress_data();
    void listenAddress();
    void signalJustAfterStart();
    void stopBeforeRun();
    void bindFailureKinds();
    void commandErrors_data();
    void commandErrors();

private:
    bool start(Engine &e, const QStringList &extra = {}, int port = 0);
    // Follows the pointer without a check, so it may be used only after initTestCase().
    // noMatch_data() can call it because Qt Test runs the data functions later than that.
    Engine &engine(bool domainLevel) { return domainLevel ? *m_domain : *m_host; }
    // Takes the name as the index stores it, "com.example" and not "example.com". A name that is
    // not there gives 4294967295, far above the ids of these small graphs.
    quint32 node(bool domainLevel, const char *reversed)
    {
        const auto id = engine(domainLevel).index.find(reversed);
        return id ? *id : quint32(~0u);
    }

    // Holds the generated releases and the indexes built from them. It is declared before the
    // engines and so destroyed after them: the processes and the open indexes are gone before the
    // folder is deleted.
    QTemporaryDir m_dir;
    std::unique_ptr<Engine> m_host, m_domain;
    std::unique_ptr<Engine> m_platforms; // started by the first test that needs it
};

// Runs the engine on e.folder and returns once it says where it listens. Port 0 lets the system
// pick a free one, so servers do not collide; the real number is read back into e.port. False
// means the process did not start, or did not print a usable line in time.
bool tst_EngineServe::start(Engine &e, const QStringList &extra, int port)
{
    // The engine program is expected in the same folder as this test's own executable.
    e.process.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/quorvane-engine"));
    e.process.setArguments(
        QStringList { QStringLiteral("serve"), e.folder, QStringLiteral("--port"), QString::number(port) } + extra);
    e.process.start();
    if (!e.process.waitForStarted(10000))
        return false;
    QByteArray out;
    // Output may arrive in pieces, so it is gathered until a line is complete. The wait fails
    // after 20 seconds of silence or when the process ends, and the incomplete text is then judged
    // by the checks below.
    while (!out.contains('\n') && e.process.waitForReadyRead(20000))
        out += e.process.readAllStandardOutput();
    const qsizetype colon = out.indexOf(':', out.indexOf("listening on "));
    e.port = colon < 0 ? 0 : out.mid(colon + 1, out.indexOf('\n') - colon - 1).trimmed().toInt();
    return out.startsWith("listening on ") && e.port > 0;
}

// For each level the steps build on one another: generate a release, build an index from it, open
// that index here, and start a server on the same folder. A failed check leaves the function at
// once.
void tst_EngineServe::initTestCase()
{
    QVERIFY(m_dir.isValid());
    for (bool domainLevel : { false, true }) {
        GraphGenOptions g;
        g.level = domainLevel ? GraphLevel::Domain : GraphLevel::Host;
        g.nodes = 3000;
        g.edges = 30000;
        g.parts = 3;
        g.seed = domainLevel ? 12 : 11;
        // Names that the matching must find, linked from enough nodes for three pages or one.
        if (domainLevel)
            g.sites = { { "uk.co.example", 230 }, { "com.example", 60 }, { "cn.xn--55qx5d.example", 15 } };
        else
            g.sites = { { "com.example", 250 }, { "com.example.sub", 40 }, { "example.xn--bcher-kva", 15 } };
        const QString release
            = m_dir.filePath(domainLevel ? QStringLiteral("domain-release") : QStringLiteral("host-release"));
        QString error;
        GraphGenStats gs;
        QVERIFY2(generateGraph(release, g, &gs, &error), qPrintable(error));
        // Held locally until the server has answered. If a step fails, the member stays null and
        // cleanupTestCase() passes over it.
        auto e = std::make_unique<Engine>();
        e->folder = m_dir.filePath(domainLevel ? QStringLiteral("domain-index") : QStringLiteral("host-index"));
        IndexBuildStats bs;
        QVERIFY2(buildIndex(release, e->folder, IndexBuildOptions(), &bs, &error), qPrintable(error));
        QVERIFY2(e->index.open(e->folder, &error), qPrintable(error));
        // The expected names and notes are chosen by level throughout the tests, so the level read
        // back from the finished index must be the one that was asked for.
        QCOMPARE(e->index.level(), g.level);
        QVERIFY2(start(*e), qPrintable(e->process.readAllStandardError()));
        (domainLevel ? m_domain : m_host) = std::move(e);
    }
}

void tst_EngineServe::cleanupTestCase()
{
    // m_platforms is null when platform() did not run, for example when a single other test was
    // picked on the command line.
    for (Engine *e : { m_host.get(), m_domain.get(), m_platforms.get() }) {
        if (!e)
            continue;
        e->process.terminate();
        QVERIFY(e->process.waitForFinished(10000));
        // A clean exit on SIGTERM: the sanitizer build's leak check runs and would fail it.
        QCOMPARE(e->process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(e->process.exitCode(), 0);
    }
}

// Each row pairs an address as a user might write it with the reversed name of the node that must
// answer it.
void tst_EngineServe::firstPage_data()
{
    QTest::addColumn<bool>("domainLevel");
    QTest::addColumn<QByteArray>("address"); // encoded as it goes into the query
    QTest::addColumn<QString>("node");

    const auto program = [](const QString &text) { return encoded(text); };
    QTest::newRow("host: www dropped") << false << program("http://www.example.com/") << "com.example";
    QTest::newRow("host: case, port, path")
        << false << program("HTTP://Example.COM:8080/index.html?x=1") << "com.example";
    QTest::newRow("host: spaces around") << false << program("  example.com  ") << "com.example";
    QTest::newRow("host: sub-domain is its own host")
        << false << program("http://www.sub.example.com/") << "com.example.sub";
    QTest::newRow("host: IDNA, Windows-1252 escapes")
        << false << program(QString::fromUtf8("http://www.bücher.example/")) << "example.xn--bcher-kva";
    // Written out by hand because encoded() gives the program's form, in which ü is one byte. Here
    // it is the two UTF-8 bytes C3 BC, and both forms must lead to the same node.
    QTest::newRow("host: IDNA, UTF-8 escapes")
        << false << QByteArray("http%3A%2F%2Fb%C3%BCcher%2Eexample%2F") << "example.xn--bcher-kva";
    QTest::newRow("host: IDNA as punycode")
        << false << program("http://xn--bcher-kva.example/") << "example.xn--bcher-kva";
    QTest::newRow("domain: www") << true << program("http://www.example.co.uk/") << "uk.co.example";
    // At domain level the labels in front of the registered name fall away too. Since co.uk is a
    // public suffix, shop.north.example.co.uk comes down to example.co.uk.
    QTest::newRow("domain: sub-domains, https, port")
        << true << program("https://shop.north.example.co.uk:443/basket") << "uk.co.example";
    QTest::newRow("domain: case") << true << program("HTTP://WWW.EXAMPLE.COM/") << "com.example";
    // Windows-1252 has no Chinese characters, so the program's encoding cannot carry this address
    // and the row takes UTF-8 escapes from QUrl instead.
    QTest::newRow("domain: IDNA suffix, UTF-8 escapes")
        << true << QUrl::toPercentEncoding(QString::fromUtf8("http://shop.example.公司.cn/"))
        << "cn.xn--55qx5d.example";
}

void tst_EngineServe::firstPage()
{
    QFETCH(bool, domainLevel);
    QFETCH(QByteArray, address);
    QFETCH(QString, node);
    QVERIFY(!address.isEmpty());
    const LinkIndex &index = engine(domainLevel).index;
    // The fetched column named node hides the method of the same name, hence this->.
    const quint32 id = this->node(domainLevel, qPrintable(node));
    // Asking for at most 0 entries, with no vector to fill, gives just the number of in-links. The
    // other tests count the same way.
    const quint64 total = index.inlinks(id, 0, 0, nullptr);
    QVERIFY2(total > 0, "the generated graph links the planted name");

    const RawHttp::Answer a = get(engine(domainLevel).port, firstPageTarget(address));
    const Parsed p = parse(a);
    QVERIFY2(p.ok, qPrintable(p.error));
    QCOMPARE(p.total, double(total));
    QCOMPARE(p.starting, 1.0);
    QCOMPARE(noteOf(a),
        QString::fromStdString("Scope " + scopeText(Scope::Site, domainLevel ? GraphLevel::Domain : GraphLevel::Host))
            + u'.');
    // The first page holds at most 100 results, so a longer list is compared by its first 100
    // entries, in order.
    const QStringList expected = inlinkUrls(index, id, 0, 100);
    QCOMPARE(p.urls, expected);
    // Titled by name, in rank order: internal ids ascend, ranks never rise.
    QStringList names = expected;
    names.replaceInStrings(QStringLiteral("http://"), QString()).replaceInStrings(QStringLiteral("/"), QString());
    QCOMPARE(p.titles, names);
    std::vector<quint32> ids;
    index.inlinks(id, 0, 100, &ids);
    // Compares neighbours, starting at the second entry. Ids must rise strictly, which also rules
    // out duplicates, while ranks may be equal.
    for (std::size_t k = 1; k < ids.size(); ++k) {
        QVERIFY(ids[k - 1] < ids[k]);
        QVERIFY(index.rank(ids[k - 1]) >= index.rank(ids[k]));
    }
}

void tst_EngineServe::paging_data()
{
    QTest::addColumn<bool>("domainLevel");
    QTest::addColumn<QString>("node");
    QTest::newRow("host, three pages") << false << "com.example";
    QTest::newRow("host, one page") << false << "com.example.sub";
    QTest::newRow("domain, three pages") << true << "uk.co.example";
}

// Page after page as the program asks: the next page while a page holds at least 99 results.
void tst_EngineServe::paging()
{
    QFETCH(bool, domainLevel);
    QFETCH(QString, node);
    const Engine &e = engine(domainLevel);
    const quint32 id = this->node(domainLevel, qPrintable(node));
    const quint64 total = e.index.inlinks(id, 0, 0, nullptr);
    const QByteArray address
        = encoded(QStringLiteral("http://") + QString::fromStdString(reverseLabels(qPrintable(node))));

    QStringList all;
    int pages = 0;
    // With a total of 250 the offsets asked are 0, 100 and 200, and the pages hold 100, 100 and 50
    // results. The 50 is below 99, so the loop ends after three pages.
    for (qint32 pageNumber = 1;; ++pageNumber) {
        const QByteArray target
            = pageNumber == 1 ? firstPageTarget(address) : laterPageTarget(address, (pageNumber - 1) * 100);
        const Parsed p = parse(get(e.port, target));
        QVERIFY2(p.ok, qPrintable(p.error));
        // Reached when the last page was full or nearly so. With a total of 200 the second page
        // holds 100, the program asks for offset 200 and gets an empty answer. It is not counted,
        // so pages stays 2, which is also (200 + 99) / 100.
        if (p.total == 0)
            break; // a page past the end: the no-match page
        ++pages;
        QCOMPARE(p.total, double(total));
        QCOMPARE(p.starting, double((pageNumber - 1) * 100 + 1));
        all += p.urls;
        if (p.urls.size() < 99)
            break;
    }
    // The joined pages must equal the whole list, so a result lost or repeated at a page border
    // shows up here.
    QCOMPARE(all, inlinkUrls(e.index, id));
    QCOMPARE(pages, int((total + 99) / 100));
    // The last result alone, and one past it.
    const Parsed last = parse(get(e.port, laterPageTarget(address, qint32(total - 1))));
    QVERIFY2(last.ok, qPrintable(last.error));
    QCOMPARE(last.urls, inlinkUrls(e.index, id, total - 1));
    QCOMPARE(last.starting, double(total));
    const Parsed past = parse(get(e.port, laterPageTarget(address, qint32(total))));
    QVERIFY(past.ok);
    QCOMPARE(past.total, 0.0);
}

void tst_EngineServe::pageSize_data()
{
    QTest::addColumn<QByteArray>("num");
    QTest::addColumn<int>("results");
    // Without num the page holds ten results, not the hundred that the program asks for.
    QTest::newRow("none: ten") << QByteArray() << 10;
    QTest::newRow("1") << QByteArray("1") << 1;
    QTest::newRow("99") << QByteArray("99") << 99;
    QTest::newRow("100") << QByteArray("100") << 100;
    // A client cannot make one request cost more than a page of 100.
    QTest::newRow("101: 100") << QByteArray("101") << 100;
    QTest::newRow("1000: 100") << QByteArray("1000") << 100;
    // The number fits in 64 bits but not in 32, so it shows that a large value is cut down to 100
    // and does not wrap round to something small.
    QTest::newRow("18 digits: 100") << QByteArray("999999999999999999") << 100;
}

void tst_EngineServe::pageSize()
{
    QFETCH(QByteArray, num);
    QFETCH(int, results);
    const quint32 id = node(false, "com.example");
    // The list must be longer than the limit of 100 by a clear margin. With a short list, a
    // limited and an unlimited page would look the same and the last rows would prove nothing.
    QVERIFY(m_host->index.inlinks(id, 0, 0, nullptr) > 200);
    // Also a plainer query than the program writes: the address has no scheme and no closing
    // slash.
    const QByteArray target
        = "/search?q=link%3Aexample.com" + (num.isEmpty() ? QByteArray() : QByteArray("&num=") + num);
    const Parsed p = parse(get(m_host->port, target));
    QVERIFY2(p.ok, qPrintable(p.error));
    QCOMPARE(p.urls, inlinkUrls(m_host->index, id, 0, quint32(results)));
}

void tst_EngineServe::rankAnswers_data()
{
    QTest::addColumn<bool>("domainLevel");
    QTest::newRow("host") << false;
    QTest::newRow("domain") << true;
}

// The rank of every result of a page, asked as the rank library asks and read by the program's rule.
void tst_EngineServe::rankAnswers()
{
    QFETCH(bool, domainLevel);
    const Engine &e = engine(domainLevel);
    std::vector<quint32> ids;
    e.index.inlinks(node(domainLevel, domainLevel ? "uk.co.example" : "com.example"), 0, 100, &ids);
    ids.push_back(0); // the most central node: 10
    ids.push_back(quint32(e.index.nodeCount() - 1)); // the least: 0
    // All the ranks are asked over this one connection, so each answer must end exactly where the
    // next begins.
    RawHttp::Connection c(e.port);
    QSet<int> seen;
    for (quint32 id : ids) {
        const RawHttp::Answer a = c.exchange(RawHttp::request(rankTarget(encoded(urlOf(e.index, id))).toStdString()));
        QCOMPARE(a.status, 200);
        const int rank = e.index.rank(id);
        const QByteArray digits = QByteArray::number(rank);
        // The middle field is the number of digits that follow. Rank 7 is sent as "Rank_1:1:7" and
        // rank 10 as "Rank_1:2:10", each closed by a line break.
        QCOMPARE(
            QByteArray::fromStdString(a.body), "Rank_1:" + QByteArray::number(digits.size()) + ':' + digits + "\r\n");
        QCOMPARE(SearchQuery::ReadRank(QString::fromStdString(a.body)), QString::number(rank));
        seen.insert(rank);
    }
    QCOMPARE(e.index.rank(0), 10);
    QCOMPARE(e.index.rank(quint32(e.index.nodeCount() - 1)), 0);
    // The two nodes added above already account for 10 and 0, so a third value must come from the
    // in-links themselves.
    QVERIFY2(seen.size() >= 3, "the results span several ranks");

    // An address the graph does not know: no rank, which the program reads as 0.
    const RawHttp::Answer unknown
        = c.exchange(RawHttp::request(rankTarget(encoded("http://unknown.invalid/")).toStdString()));
    QCOMPARE(unknown.status, 200);
    QCOMPARE(unknown.body, std::string());
    QCOMPARE(SearchQuery::ReadRank(QString()), QStringLiteral("0"));
}

void tst_EngineServe::noMatch_data()
{
    QTest::addColumn<bool>("domainLevel");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("known"); // an address the graph knows, so its rank is answered
    QTest::addColumn<QString>("note"); // the engine's word on why, after the address
    const QString missing = QStringLiteral("is not in this host graph");
    QTest::newRow("host: unknown address")
        << false << firstPageTarget(encoded("http://www.unknown.invalid/")) << QByteArray() << missing;
    QTest::newRow("domain: unknown address")
        << true << firstPageTarget(encoded("http://unknown.invalid/")) << QByteArray() << "is not in this domain graph";
    QTest::newRow("host: no host") << false << firstPageTarget(encoded("http:///page.html")) << QByteArray()
                                   << "holds no host name";
    QTest::newRow("host: empty address") << false << firstPageTarget(QByteArray()) << QByteArray()
                                         << "holds no host name";
    QTest::newRow("host: IP address") << false << firstPageTarget(encoded("http://192.0.2.7/")) << QByteArray()
                                      << "is an IP address";
    QTest::newRow("domain: IPv6 address")
        << true << firstPageTarget(encoded("http://[2001:db8::1]/")) << QByteArray() << "is an IP address";
    // An offset beyond the list is still a well-formed number. It gets a page with status 200 and
    // a note, unlike the malformed offsets in refusals_data(), which get 400.
    QTest::newRow("host: far past the end") << false << laterPageTarget(encoded("http://example.com/"), 100000)
                                            << QByteArray() << "start=100000 is past the last of its";
    // The parent example.com is in the graph, so an engine that fell back to it would return
    // results here.
    QTest::newRow("host: a host is not its parent")
        << false << firstPageTarget(encoded("http://nosuchsub.example.com/")) << QByteArray() << missing;
    // Most generated nodes have no in-links: the first of them, at each level.
    for (bool domainLevel : { false, true }) {
        const LinkIndex &index = engine(domainLevel).index;
        quint32 id = 0;
        // The bound is tested first, so inlinks() is not asked for an id past the last node. The
        // check after the loop fails if every node turned out to have in-links.
        while (id < index.nodeCount() && index.inlinks(id, 0, 0, nullptr) > 0)
            ++id;
        QVERIFY(id < index.nodeCount());
        QTest::newRow(domainLevel ? "domain: a node without in-links" : "host: a node without in-links")
            << domainLevel << firstPageTarget(encoded(urlOf(index, id))) << encoded(urlOf(index, id))
            << "but no node links to it";
    }
}

// Every empty answer is the page the desktop reads as none, and says which kind of empty it is.
void tst_EngineServe::noMatch()
{
    QFETCH(bool, domainLevel);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, known);
    QFETCH(QString, note);
    const RawHttp::Answer a = get(engine(domainLevel).port, target);
    QCOMPARE(a.status, 200);
    QVERIFY(a.body.find("did not match any documents.") != std::string::npos);
    const Parsed p = parse(a);
    QVERIFY2(p.ok, qPrintable(p.error));
    QCOMPARE(p.total, 0.0);
    QVERIFY(p.urls.isEmpty());
    const QString said = noteOf(a);
    QVERIFY2(said.contains(note), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("Scope site: ")), qPrintable(said));
    // A rank in reply proves that the engine knows the node, so the empty page was due to missing
    // in-links and not to a failed lookup. Rows with no known address skip this.
    if (!known.isEmpty())
        QVERIFY(!get(engine(domainLevel).port, rankTarget(known)).body.empty());
}

void tst_EngineServe::platform_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QString>("note"); // "" for a site that is no platform: the scope alone
    QTest::newRow("a blog on a private suffix")
        << encoded("http://myblog.blogspot.com/")
        << "blogspot.com is a whole platform of 4322404 hosts in this domain graph: its in-links are all of "
           "theirs; a host-level index answers one site on it. ";
    QTest::newRow("a site of many hosts")
        << encoded("shop.bigsite.com") << "bigsite.com is a whole platform of 12000 hosts";
    QTest::newRow("an ordinary site") << encoded("www.alpha.com") << QString();
}

// A domain answer for a whole platform says so and how many hosts it has, on a page the desktop still reads.
void tst_EngineServe::platform()
{
    QFETCH(QByteArray, address);
    QFETCH(QString, note);
    // The first row builds this small index and starts its server, and the later rows use them
    // again. The member is set only after the start has succeeded, so after a failed row the next
    // one tries again.
    if (!m_platforms) {
        const QString release = m_dir.filePath(QStringLiteral("cc-main-platforms"));
        QVERIFY(QDir().mkpath(release));
        const QString base = release + QStringLiteral("/cc-main-platforms-domain-");
        // Each line holds an id, a reversed name and a number of hosts. The counts 4322404 and
        // 12000 are the figures the expected notes repeat, while com.alpha with 1 host must get no
        // such note.
        QVERIFY(SmallRelease::writeGz(base + QStringLiteral("vertices.txt.gz"),
            "0\tcom.alpha\t1\n1\tcom.bigsite\t12000\n2\tcom.blogspot\t4322404\n3\tcom.gamma\t2\n"));
        // With the columns read as source and target, ids 0, 1 and 2 have 3, 2 and 3 in-links, so
        // each address asked for has results.
        QVERIFY(SmallRelease::writeGz(
            base + QStringLiteral("edges.txt.gz"), "0\t1\n0\t2\n1\t0\n1\t2\n2\t0\n3\t0\n3\t1\n3\t2\n"));
        // The lines run by harmonic position with com.blogspot first, which differs from the id
        // order of the vertices. The last column repeats the host counts given there.
        QVERIFY(SmallRelease::writeGz(base + QStringLiteral("ranks.txt.gz"),
            "#harmonicc_pos\t#harmonicc_val\t#pr_pos\t#pr_val\t#host_rev\t#n_hosts\n"
            "1\t9.0\t1\t0.4\tcom.blogspot\t4322404\n2\t8.0\t2\t0.3\tcom.bigsite\t12000\n"
            "3\t7.0\t3\t0.2\tcom.alpha\t1\n4\t6.0\t4\t0.1\tcom.gamma\t2\n"));
        auto e = std::make_unique<Engine>();
        e->folder = release + QStringLiteral("-index");
        IndexBuildStats stats;
        QString error;
        QVERIFY2(buildIndex(release, e->folder, IndexBuildOptions(), &stats, &error), qPrintable(error));
        QVERIFY2(e->index.open(e->folder, &error), qPrintable(error));
        QVERIFY2(start(*e), qPrintable(e->process.readAllStandardError()));
        m_platforms = std::move(e);
    }
    const RawHttp::Answer a = get(m_platforms->port, firstPageTarget(address));
    const Parsed p = parse(a);
    QVERIFY2(p.ok, qPrintable(p.error));
    QVERIFY(p.total > 0);
    // With four nodes in the graph the results fit on one page, so the number listed must equal
    // the total.
    QCOMPARE(p.urls.size(), qsizetype(p.total));
    const QString said = noteOf(a);
    // The note has two parts in a fixed order: the platform sentence, if there is one, stands in
    // front, and the scope sentence closes it.
    QVERIFY2(said.endsWith(QString::fromStdString("Scope " + scopeText(Scope::Site, GraphLevel::Domain)) + u'.'),
        qPrintable(said));
    if (note.isEmpty())
        QVERIFY2(!said.contains(QStringLiteral("platform")), qPrintable(said));
    else
        QVERIFY2(said.startsWith(note), qPrintable(said));
}

void tst_EngineServe::refusals_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    // Builds a complete request around a target. Rows that need a special header or no valid
    // request at all write their bytes out by hand.
    const auto req = [](const QByteArray &target, const char *method = "GET") {
        return QByteArray::fromStdString(RawHttp::request(target.toStdString(), true, method));
    };
    // Starts with & so that it can follow the parameter under test. The query itself is valid,
    // which leaves that parameter as the only reason to refuse.
    const QByteArray q = "&q=link%3Ahttp%3A%2F%2Fexample%2Ecom%2F";
    QTest::newRow("broken escape at the end") << req("/search?num=100&filter=0&q=link%3Aexample%2") << 400;
    QTest::newRow("escape of no hex") << req("/search?num=100&q=link%3A%zz") << 400;
    QTest::newRow("search without q") << req("/search?num=100&filter=0") << 400;
    QTest::newRow("search not a link: query") << req("/search?num=100&q=gardening+tools") << 400;
    QTest::newRow("start negative") << req("/search?start=-100&num=100" + q) << 400;
    QTest::newRow("start not a number") << req("/search?start=1e3&num=100" + q) << 400;
    // This value would still fit in 64 bits, yet it is refused. An offset that is too long is an
    // error, whereas pageSize_data() expects an overlong num to be cut to 100.
    QTest::newRow("start of 19 digits") << req("/search?start=1000000000000000000&num=100" + q) << 400;
    QTest::newRow("start broken escape") << req("/search?start=%3&num=100" + q) << 400;
    QTest::newRow("num zero") << req("/search?num=0" + q) << 400;
    QTest::newRow("num not a number") << req("/search?num=ten" + q) << 400;
    QTest::newRow("rank without q") << req("/tbr?client=navclient-auto&features=Rank") << 400;
    QTest::newRow("rank not info:") << req("/tbr?client=navclient-auto&features=Rank&q=link:example.com") << 400;
    QTest::newRow("rank broken escape") << req("/tbr?q=info:http%3A%2F%2Fexample%2") << 400;
    QTest::newRow("unknown path") << req("/images?q=link%3Aexample") << 404;
    QTest::newRow("path below search") << req("/search/x?num=100" + q) << 404;
    // Carries an explicit length of 0 so that the method is what gets refused. The next row sends
    // a POST without a length, which is answered 400 before the method counts.
    QTest::newRow("POST") << QByteArray(
        "POST /search?num=100" + q + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")
                          << 405;
    QTest::newRow("POST without a length") << req("/search?num=100" + q, "POST") << 400;
    QTest::newRow("DELETE") << req("/tbr?q=info:x", "DELETE") << 405;
    QTest::newRow("unknown method") << req("/search?num=100" + q, "BREW") << 400;
    QTest::newRow("over-long target") << req("/search?num=100&q=link%3A" + QByteArray(9000, 'a')) << 414;
    QTest::newRow("over-long header") << QByteArray(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + QByteArray(10000, 'x') + "\r\n\r\n")
                                      << 400;
    // A first line that is no request line at all is not answered: the connection is closed.
    QTest::newRow("not HTTP") << QByteArray("GARBAGE\r\n\r\n") << -1;
    // Announces 100000000 bytes but sends 3. The 413 must come from the announced length alone,
    // since the rest of the body never arrives.
    QTest::newRow("body too large") << QByteArray(
        "POST /search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\nabc")
                                    << 413;
}

// Every request it cannot answer gets a 4xx, and the next client is served as before. One level is
// enough: nothing here reaches the graph.
void tst_EngineServe::refusals()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    RawHttp::Connection c(m_host->port);
    QCOMPARE(c.exchange(request.toStdString()).status, status);
    if (status < 0)
        QVERIFY(c.closedByPeer());
    // Asked over a fresh connection, since the first one may have been closed along with the
    // refusal.
    const Parsed after = parse(get(m_host->port, firstPageTarget(encoded("http://example.com/"))));
    QVERIFY2(after.ok && after.total > 0, qPrintable(after.error));
}

void tst_EngineServe::head()
{
    RawHttp::Connection c(m_host->port);
    // An answer to HEAD may carry the length of a page that does not follow, so it has to be read
    // without waiting for a body.
    const RawHttp::Answer a = c.exchange(
        RawHttp::request(firstPageTarget(encoded("http://example.com/")).toStdString(), false, "HEAD"), true);
    QCOMPARE(a.status, 200);
    QVERIFY(a.body.empty());
    // The connection goes on with a whole answer, so no body was sent after the head.
    const Parsed p = parse(c.exchange(RawHttp::request(firstPageTarget(encoded("http://example.com/")).toStdString())));
    QVERIFY2(p.ok && p.total > 0, qPrintable(p.error));
}

void tst_EngineServe::acceptsGzip_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<bool>("compressed");
    const QByteArray example = encoded("http://example.com/");
    QTest::newRow("results page") << firstPageTarget(example) << true;
    QTest::newRow("rank") << rankTarget(example) << false;
    QTest::newRow("unknown rank") << rankTarget(encoded("http://unknown.invalid/")) << false;
    QTest::newRow("no match") << firstPageTarget(encoded("http://unknown.invalid/")) << false;
    QTest::newRow("refusal") << QByteArray("/images?q=link%3Aexample") << false;
}

// Quorvane always accepts gzip. What it is sent decodes to the bytes a client that does not accept it
// gets, and the small answers (a rank per result) go out as they are, where gzip only adds.
void tst_EngineServe::acceptsGzip()
{
    QFETCH(QByteArray, target);
    QFETCH(bool, compressed);
    const RawHttp::Answer plain = get(m_host->port, target);
    // Tests only that an answer came, because one of the rows expects a 404; the status is
    // compared between the two clients further down.
    QVERIFY(plain.status > 0);
    QVERIFY(!headHas(plain.head, "Content-Encoding: gzip"));
    RawHttp::Connection c(m_host->port);
    for (int round = 0; round < 2; ++round) { // the same on a kept-alive connection
        const RawHttp::Answer a = c.exchange(
            "GET " + target.toStdString() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, deflate\r\n\r\n");
        QCOMPARE(a.status, plain.status);
        QCOMPARE(headHas(a.head, "Content-Encoding: gzip"), compressed);
        // An answer sent uncompressed is taken as it is. A compressed one that does not inflate
        // completely gives no value, and the check below fails.
        const std::optional<std::string> body = compressed ? gunzip(a.body) : a.body;
        QVERIFY(body);
        QCOMPARE(*body, plain.body);
    }
}

// A coding weighted zero is refused by the client: a page goes out as it is then.
void tst_EngineServe::gzipOnlyWhenWeighted_data()
{
    QTest::addColumn<QByteArray>("accept");
    QTest::addColumn<bool>("compressed");
    QTest::newRow("gzip") << QByteArray("gzip") << true;
    // Coding names do not depend on case, and a weight above zero still means that gzip is
    // accepted.
    QTest::newRow("GZIP, weighted 0.5") << QByteArray("GZIP;q=0.5") << true;
    QTest::newRow("gzip weighted zero") << QByteArray("gzip;q=0") << false;
    QTest::newRow("gzip weighted 0.000, spaced") << QByteArray("deflate, gzip ; q=0.000") << false;
    // The refusal names gzip itself and so goes before the star, which speaks only for codings
    // that are not listed.
    QTest::newRow("gzip refused, anything else taken") << QByteArray("gzip;q=0, *") << false;
    QTest::newRow("anything") << QByteArray("*") << true;
    QTest::newRow("anything weighted zero") << QByteArray("*;q=0") << false;
    // The name must match as a whole: a search for "gzip" anywhere in the header would wrongly
    // find it in x-gzipped.
    QTest::newRow("a coding that only contains the word") << QByteArray("x-gzipped, br") << false;
    QTest::newRow("identity only") << QByteArray("identity") << false;
}

void tst_EngineServe::gzipOnlyWhenWeighted()
{
    QFETCH(QByteArray, accept);
    QFETCH(bool, compressed);
    const std::string target = firstPageTarget(encoded("http://example.com/")).toStdString();
    const RawHttp::Answer plain = get(m_host->port, QByteArray::fromStdString(target));
    QCOMPARE(plain.status, 200);
    RawHttp::Connection c(m_host->port);
    const RawHttp::Answer a = c.exchange(
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: " + accept.toStdString() + "\r\n\r\n");
    QCOMPARE(a.status, 200);
    QCOMPARE(headHas(a.head, "Content-Encoding: gzip"), compressed);
    const std::optional<std::string> body = compressed ? gunzip(a.body) : a.body;
    QVERIFY(body);
    QCOMPARE(*body, plain.body);
}

// Sixteen keep-alive clients at once, pages and ranks in turn: every answer whole and the same as
// when asked alone.
void tst_EngineServe::concurrentClients()
{
    const std::string page = firstPageTarget(encoded("http://example.com/")).toStdString();
    const std::string rank = rankTarget(encoded("http://example.com/")).toStdString();
    // The bodies to compare with are fetched before the threads start, while this test has no
    // other request under way.
    const std::string pageAlone = get(m_host->port, QByteArray::fromStdString(page)).body;
    const std::string rankAlone = get(m_host->port, QByteArray::fromStdString(rank)).body;
    QVERIFY(!pageAlone.empty() && !rankAlone.empty());
    constexpr int Clients = 16, Requests = 40;
    // One counter per thread, made at full size before the threads start. Each thread writes only
    // its own entry, so no lock is needed.
    std::vector<int> good(Clients, 0);
    std::vector<std::thread> threads;
    threads.reserve(Clients);
    for (int k = 0; k < Clients; ++k) {
        // The check macros only return from the function they stand in, which here would be the
        // lambda. The threads therefore just count good answers, and the test judges the sum after
        // they have ended.
        threads.emplace_back([&, k] {
            RawHttp::Connection c(m_host->port);
            for (int r = 0; r < Requests; ++r) {
                // Adding the client's number shifts the turns: even clients begin with a page and
                // odd ones with a rank, so at each step half of the sixteen ask for either.
                const bool isPage = (r + k) % 2 == 0;
                const RawHttp::Answer a = c.exchange(RawHttp::request(isPage ? page : rank));
                if (a.status == 200 && a.body == (isPage ? pageAlone : rankAlone))
                    ++good[std::size_t(k)];
            }
        });
    }
    // The threads use local variables by reference, so they must be finished before the counters
    // are read and the function returns.
    for (std::thread &t : threads)
        t.join();
    QCOMPARE(std::accumulate(good.begin(), good.end(), 0), Clients * Requests);
}

// Clients that connect and send half a request, or nothing, hold no one else up.
void tst_EngineServe::stalledClientsBlockNoOne()
{
    // Keeps the four connections open until the test ends, so they are still pending while the
    // requests below are answered. Clients 1 and 3 send half a request, 0 and 2 send nothing.
    std::vector<std::unique_ptr<RawHttp::Connection>> stalled;
    for (int k = 0; k < 4; ++k) {
        stalled.push_back(std::make_unique<RawHttp::Connection>(m_host->port));
        if (k % 2)
            QVERIFY(stalled.back()->send("GET /search?num=100&q=link%3Aexa"));
    }
    for (int k = 0; k < 8; ++k) {
        const Parsed p = parse(get(m_host->port, firstPageTarget(encoded("http://example.com/"))));
        QVERIFY2(p.ok && p.total > 0, qPrintable(p.error));
    }
}

void tst_EngineServe::listenAddress_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QString>("answered");
    QTest::addColumn<QString>("unanswered");
    QTest::newRow("default: 127.0.0.1 alone") << QStringList() << "127.0.0.1"
                                              << "127.0.0.2";
    QTest::newRow("--listen 127.0.0.2") << QStringList { "--listen", "127.0.0.2" } << "127.0.0.2"
                                        << "127.0.0.1";
}

void tst_EngineServe::listenAddress()
{
    QFETCH(QStringList, extra);
    QFETCH(QString, answered);
    QFETCH(QString, unanswered);
    const QByteArray yes = answered.toLatin1(), no = unanswered.toLatin1();
    // A port the system picks for one address may be in use on another, by any server on the
    // machine: so the port is held on the address that must not answer, for the whole test, and
    // found free on the other just before the server starts. A connection refused there is then this
    // server's doing whatever else runs beside the test, and a server on every address cannot start.
    int port = 0;
    // Declared outside the loop so that the port stays held until the test returns, beyond the
    // life of the server.
    std::unique_ptr<PortHold> held;
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        // The new hold is made before the old one is dropped, so a port that failed in one round
        // cannot be picked again in the next.
        held = std::make_unique<PortHold>(no.constData(), 0);
        // The second hold is a temporary and closes at the end of this condition, which leaves the
        // port free on that address for the engine to take.
        if (held->port() > 0 && PortHold(yes.constData(), held->port()).port() > 0)
            port = held->port();
    }
    QVERIFY(port > 0);

    Engine e;
    // A second server on the same index folder, next to the shared one that is still running.
    e.folder = m_host->folder;
    QVERIFY2(start(e, extra, port), qPrintable(e.process.readAllStandardError()));
    QCOMPARE(e.port, port);
    QVERIFY(RawHttp::Connection(port, yes.constData()).isOpen());
    QVERIFY(!RawHttp::Connection(port, no.constData()).isOpen());
    e.process.terminate();
    QVERIFY(e.process.waitForFinished(10000));
    QCOMPARE(e.process.exitCode(), 0);
}

// A signal that arrives while the server is still starting up ends it all the same, cleanly.
void tst_EngineServe::signalJustAfterStart()
{
    // Whether the signal falls before or after the server's loop begins is a matter of timing, so
    // it is tried five times. start() returns as soon as the listening line is read, which keeps
    // the gap short.
    for (int k = 0; k < 5; ++k) {
        Engine e;
        e.folder = m_host->folder;
        QVERIFY2(start(e), qPrintable(e.process.readAllStandardError()));
        e.process.terminate();
        QVERIFY(e.process.waitForFinished(10000));
        // A process killed by the signal itself would be reported as a crash, so this shows that
        // the server handled the signal and ended on its own.
        QCOMPARE(e.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(e.process.exitCode(), 0);
    }
}

// A port another server holds is busy (worth trying again); an address that is nowhere is not found. Both end
// serve with status 1, as they always have.
void tst_EngineServe::bindFailureKinds()
{
    // Servers are made in this process here, since the kind of an error cannot be seen from
    // outside. Locals are destroyed in reverse order, so the servers go before the handler, and
    // the handler before the graph and names it was given.
    const IndexGraph graph(m_host->index);
    const NameMatcher names;
    const ServeHandler handler(graph, names);
    ServeServer first(handler, 1);
    {
        const Result<void> bound = first.bind("127.0.0.1", 0);
        // The message may be evaluated even when the check passes, so error() is asked for only if
        // binding failed.
        QVERIFY2(bound.ok(), bound.ok() ? "" : qPrintable(errorText(bound.error())));
    }
    ServeServer second(handler, 1);
    // Binding alone occupies the port; the first server never has to run. Its port() gives the
    // number the system picked.
    const Result<void> taken = second.bind("127.0.0.1", first.port());
    QVERIFY(!taken);
    QCOMPARE(taken.error().kind, ErrorKind::Busy);
    QCOMPARE(exitStatus(taken.error()), 1);
    QVERIFY2(
        errorText(taken.error()).startsWith(QStringLiteral("cannot listen on 127.0.0.1 port %1: ").arg(first.port()))
            && errorText(taken.error()).contains(QLatin1String("in use")),
        qPrintable(errorText(taken.error())));

    ServeServer third(handler, 1);
    // The first part, 300, is above 255, so this is no IPv4 address. Port 0 leaves the address as
    // the only thing that can fail.
    const Result<void> nowhere = third.bind("300.1.2.3", 0);
    QVERIFY(!nowhere);
    QCOMPARE(nowhere.error().kind, ErrorKind::NotFound);
    QCOMPARE(exitStatus(nowhere.error()), 1);
    QVERIFY2(errorText(nowhere.error()).startsWith(QLatin1String("cannot listen on 300.1.2.3 port 0: ")),
        qPrintable(errorText(nowhere.error())));
}

// The race behind that: a stop that comes before the server's loop runs must still end it.
void tst_EngineServe::stopBeforeRun()
{
    const IndexGraph graph(m_host->index);
    const NameMatcher names;
    const ServeHandler handler(graph, names);
    ServeServer server(handler, 2);
    {
        const Result<void> bound = server.bind("127.0.0.1", 0);
        QVERIFY2(bound.ok(), bound.ok() ? "" : qPrintable(errorText(bound.error())));
    }
    // Runs on its own thread, so that a stop() that waited for the loop would not keep run() below
    // from being reached.
    std::thread stopper([&server] { server.stop(); });
    // Gives the stop time to be called before the loop starts, which is the order under test.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Written by the runner thread and polled by this one, hence atomic.
    std::atomic<bool> returned { false };
    std::thread runner([&] {
        server.run();
        returned = true;
    });
    // Waits for at most 500 times 10 ms, about 5 seconds, and goes on as soon as run() has
    // returned.
    for (int k = 0; k < 500 && !returned; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Must be read before the second stop, which would make the loop return too and so hide the
    // failure.
    const bool endedByTheFirstStop = returned;
    if (!endedByTheFirstStop)
        server.stop(); // a stop while it runs, so that the threads can end
    // Both threads are joined before the result is checked: a failed check returns at once, and
    // destroying a thread that is still joinable ends the whole program.
    runner.join();
    stopper.join();
    QVERIFY(endedByTheFirstStop);
}

// Exit status 2 is for a command line that is wrong in itself, such as port 70000, which is above
// 65535. Status 1 is for a well-formed command that fails when carried out.
void tst_EngineServe::commandErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    const QString missing = QDir::tempPath() + QStringLiteral("/quorvane-no-such-index");
    QTest::newRow("no folder") << QStringList { "serve" } << 2 << "name the index folder";
    QTest::newRow("not an index") << QStringList { "serve", missing } << 1 << "quorvane-no-such-index";
    QTest::newRow("bad port") << QStringList { "serve", "@INDEX@", "--port", "70000" } << 2 << "--port";
    QTest::newRow("port without value") << QStringList { "serve", "@INDEX@", "--port" } << 2 << "--port";
    QTest::newRow("two folders") << QStringList { "serve", "@INDEX@", "@INDEX@" } << 2 << "unexpected argument";
    QTest::newRow("address that is none")
        << QStringList { "serve", "@INDEX@", "--listen", "300.1.2.3" } << 1 << "cannot listen";
}

void tst_EngineServe::commandErrors()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    // Puts in the folder of a real index, so that these rows fail because of the argument under
    // test and not because the folder is missing.
    args.replaceInStrings(QStringLiteral("@INDEX@"), m_host->folder);
    QProcess p;
    p.start(QCoreApplication::applicationDirPath() + QStringLiteral("/quorvane-engine"), args);
    // Each of these commands must end by itself. One that began to serve instead would still be
    // running after 20 seconds and fail here.
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), exitCode);
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    QVERIFY2(err.contains(message), qPrintable(err));
}

// Creates the QCoreApplication that applicationDirPath() needs, without asking for a display.
QTEST_GUILESS_MAIN(tst_EngineServe)
#include "tst_engineserve.moc"
