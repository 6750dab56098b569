// A linking page shown as archived: its record fetched by Range from a local data host of the test's own
// (which serves Common Crawl's real whirlwind.warc.gz, and lies on request), checked, and shown as text, in a
// sandboxed frame, or printed for a terminal. Whatever the host or the record holds, only a checked response of
// the very page asked for is shown, and nothing is fetched for a page the index does not point to.
#include "crawl/ArchiveFetch.h"
#include "crawl/PagesBuild.h"
#include "crawl/ShowCommand.h"
#include "server/ArchiveHandler.h"
#include "server/ServeHandler.h"
#include "store/NameMatch.h"
#include "store/PageIndex.h"
#include "tests/enginenet/FaultServer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <zlib.h>
// Builds a small data folder from one real WARC file, serves it from a local fault server, and
// drives the archive code against it at three levels: the fetch function, the archive handler, and
// serve's handler. One fixture and one server are made before the first test and shared by them
// all, so tests that count requests compare the server's log with its length at their own start.
// The tables feed bad hosts, ranges, keys and byte sequences; the other tests check page views,
// refusals under load, and the path from a built page index to a fetched record. ErrorKind is
// declared a metatype so that it can be a table column.
Q_DECLARE_METATYPE(ErrorKind)

namespace {

const char *const Escopete = "https://an.wikipedia.org/wiki/Escopete";
const char *const WarcKey = "crawl-data/CC-MAIN-2024-22/segments/1715971057216.39/warc/whirlwind.warc.gz";
// A second file in the same folder, so a fetch from it differs from a good one only in the bytes
// it gets.
const char *const TamperedKey = "crawl-data/CC-MAIN-2024-22/segments/1715971057216.39/warc/tampered.warc.gz";
// The members of whirlwind.warc.gz: request and response of the page.
constexpr std::uint64_t RequestOffset = 516, RequestLength = 507;
// The response begins where the request ends: 516 + 507 = 1023. A record is its own gzip member,
// so this range alone can be inflated without the bytes before it.
constexpr std::uint64_t ResponseOffset = 1023, ResponseLength = 17351;

// Read anew on each call. A missing file ends the whole run, since no fixture could be built
// without it.
QByteArray whirlwind()
{
    QFile file(QStringLiteral(QUORVANE_TEST_DATA "/warc/whirlwind.warc.gz"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("no whirlwind.warc.gz");
    return file.readAll();
}

// Makes one complete gzip member, which can be appended to others to form a WARC file.
QByteArray gzipped(const QByteArray &plain)
{
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    z_stream stream {};
    deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest size the output can take, so a single deflate call with
    // Z_FINISH has room to end the stream; the buffer is then cut to what was written.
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

// The reverse of gzipped for a single member: inflate stops at the end of the first gzip stream,
// and the output has room for 4 MiB.
QByteArray inflated(const QByteArray &member)
{
    z_stream stream {};
    inflateInit2(&stream, 16 + MAX_WBITS);
    QByteArray out(4 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(member.constData()));
    stream.avail_in = uInt(member.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    inflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    inflateEnd(&stream);
    return out;
}

// A response record of our own, no digests, for what a hostile page may hold.
QByteArray responseRecord(const QByteArray &uri, const QByteArray &http)
{
    // Content-Length counts the HTTP message only; the two line ends after it close the record and
    // are not part of the block.
    return "WARC/1.0\r\nWARC-Type: response\r\nWARC-Record-ID: <urn:uuid:1>\r\nWARC-Date: 2024-05-18T01:58:10Z\r\n"
           "WARC-Target-URI: "
        + uri + "\r\nContent-Type: application/http; msgtype=response\r\nContent-Length: "
        + QByteArray::number(http.size()) + "\r\n\r\n" + http + "\r\n\r\n";
}

// The quote and the bracket would close an attribute and its tag if the address were written into
// a page unescaped, so the address itself is tested as well as the content.
const QByteArray HostilePage = "https://evil.example/\"><script>alert(1)</script>";
// Markup sits in a header and in the body, and the body also holds a terminal sequence that sets
// the window title, so one record serves both the HTML views and the printed form.
const QByteArray HostileHttp
    = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nX-Note: <b>bold</b>\r\n\r\n"
      "<html><body onload=\"steal()\"><script>steal()</script>\x1b]0;owned\x07 Hello</body></html>";

// Owns the folder the server reads and the index that says where each page's record lies. It must
// outlive the server and every locator taken from it.
struct Fixture
{
    QTemporaryDir root;
    std::map<std::string, RecordLocation> index; // what a page index says of its linking pages
    QByteArray tamperedResponse;
    QByteArray hostileMember;

    Fixture()
    {
        // The order matters: the later offsets depend on the sizes of the members gzipped here, so
        // the index is filled in last.
        const QByteArray file = whirlwind();
        write(WarcKey, file);
        // The same file, but the response changed after it was archived: one byte of the page, gzipped anew.
        QByteArray response = inflated(file.mid(qsizetype(ResponseOffset), qsizetype(ResponseLength)));
        // Every occurrence is replaced, in the record's headers too. Both words have eight
        // letters, so Content-Length still fits and the record parses; it is the digest that gives
        // the change away.
        response.replace("Escopete", "Escopeta");
        const QByteArray member = gzipped(response);
        hostileMember = gzipped(responseRecord(HostilePage, HostileHttp));
        // The tampered file keeps the first 1023 bytes of the real one, so its response starts at
        // the same offset. The hostile member follows directly, at 1023 plus the size of the new
        // response member.
        write(TamperedKey, file.left(qsizetype(ResponseOffset)) + member + hostileMember);
        index[Escopete] = { WarcKey, ResponseOffset, ResponseLength };
        index["https://tampered.example/"] = { TamperedKey, ResponseOffset, std::uint64_t(member.size()) };
        index[HostilePage.toStdString()]
            = { TamperedKey, ResponseOffset + std::uint64_t(member.size()), std::uint64_t(hostileMember.size()) };
    }

    void write(const char *key, const QByteArray &bytes) const
    {
        // Keys contain slashes, so the folders they name are made first. An existing file is
        // overwritten, which lets a test write the same key again for each row.
        const QString path = root.filePath(QString::fromLatin1(key));
        QDir().mkpath(QFileInfo(path).path());
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            qFatal("cannot write the fixture");
    }

    RecordLocator locator() const
    {
        // The lambda holds a pointer to the fixture, not a copy of the index. A page that is not
        // in the map gives nullopt, which the handler answers with 404.
        return [this](std::string_view page) -> std::optional<RecordLocation> {
            const auto found = index.find(std::string(page));
            if (found == index.end())
                return std::nullopt;
            return found->second;
        };
    }
};

// The prefix picks how the server behaves, as in "/ok" or "/f/cut/0". The short limits keep a
// stalled answer from holding up the run.
ArchiveSettings settingsFor(const FaultServer &server, const QString &prefix)
{
    ArchiveSettings settings;
    settings.host = server.url(prefix);
    settings.limits.totalSeconds = 20;
    settings.limits.lowSpeedSeconds = 5;
    return settings;
}

// The page is percent-encoded whole, slashes and colon included, so an address with its own "&" or
// quotes stays one parameter. Tests that call the handler directly drop the first nine characters,
// "/archive?", to get the bare query.
std::string archiveTarget(std::string_view page, std::string_view view = {})
{
    std::string target
        = "/archive?page=" + QUrl::toPercentEncoding(QByteArray(page.data(), qsizetype(page.size()))).toStdString();
    if (!view.empty())
        target += "&view=" + std::string(view);
    return target;
}

// Names are compared exactly, case included, and a missing header gives an empty string. A check
// that a policy lacks something therefore needs another beside it that finds something.
std::string headerOf(const ServeReply &reply, const std::string &name)
{
    for (const auto &[key, value] : reply.headers) {
        if (key == name)
            return value;
    }
    return {};
}

// A WAT of the published shape for whirlwind.warc.gz: the metadata of its warcinfo and of its response, which
// names the WARC file alone, as the producer does, and links to another site.
QByteArray whirlwindWat()
{
    // Wraps one JSON text as a gzipped metadata record; the length is taken from the JSON, so the
    // texts below can be changed freely.
    const auto record = [](const QByteArray &type, const QByteArray &json) {
        return gzipped("WARC/1.0\r\nWARC-Type: " + type + "\r\nWARC-Target-URI: " + QByteArray(Escopete)
            + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(json.size()) + "\r\n\r\n"
            + json + "\r\n\r\n");
    };
    const QByteArray info = "{\"Envelope\":{\"WARC-Header-Metadata\":{\"WARC-Type\":\"warcinfo\"},"
                            "\"Payload-Metadata\":{\"WARC-Info-Metadata\":{\"isPartOf\":\"CC-MAIN-2024-22\"}}}}";
    // Offset and length are written as strings, "1023" and "17351", and must lead back to the real
    // response. The file name has no folder, so the full key has to come from where the WAT was
    // found or from the crawl's list.
    const QByteArray page = "{\"Container\":{\"Filename\":\"whirlwind.warc.gz\",\"Compressed\":true,\"Offset\":\""
        + QByteArray::number(ResponseOffset) + "\",\"Gzip-Metadata\":{\"Deflate-Length\":\""
        + QByteArray::number(ResponseLength)
        + "\"}},\"Envelope\":{\"Format\":\"WARC\",\"WARC-Header-Metadata\":{\"WARC-Type\":\"response\","
          "\"WARC-Date\":\"2024-05-18T01:58:10Z\",\"WARC-Target-URI\":\""
        + QByteArray(Escopete)
        + "\"},\"Payload-Metadata\":{\"HTTP-Response-Metadata\":{\"Response-Message\":{\"Status\":\"200\"},"
          "\"Headers\":{},\"HTML-Metadata\":{\"Head\":{\"Title\":\"Escopete\"},\"Links\":[{\"path\":\"A@/href\","
          "\"url\":\"https://example.com/\",\"text\":\"an example\"}]}}}}}";
    return record("metadata", info) + record("metadata", page);
}

} // namespace

class TestEngineArchive : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fetched_data();
    void fetched();
    void onlyPagesOfTheIndex();
    void views();
    void hostileContentStaysText();
    void busyAtMostFetches();
    void terminalSafe_data();
    void terminalSafe();
    void keysAndHosts_data();
    void keysAndHosts();
    void warcKeyOfTheWat_data();
    void warcKeyOfTheWat();

private:
    std::unique_ptr<Fixture> m_fixture;
    // Declared after the fixture so that it is destroyed first, while the folder it serves still
    // exists.
    std::unique_ptr<FaultServer> m_server;
};

// Qt Test runs this before the other slots. The fixture comes first because the server is given
// its folder.
void TestEngineArchive::initTestCase()
{
    m_fixture = std::make_unique<Fixture>();
    m_server = std::make_unique<FaultServer>(m_fixture->root.path());
    QVERIFY(m_server->port() > 0);
}

void TestEngineArchive::fetched_data()
{
    QTest::addColumn<QString>("prefix"); // the fault server's path before the file's key
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<quint64>("length"); // 0: as the index says
    QTest::addColumn<QString>("reason"); // empty: shown
    QTest::addColumn<quint64>("offset"); // 0: as the index says
    QTest::addColumn<ErrorKind>("kind"); // of the failure

    // The error kind here is a filler: a row with an empty reason returns before the kind is
    // compared.
    QTest::newRow("the record") << "/ok" << QByteArray(Escopete) << quint64(0) << QString() << quint64(0)
                                << ErrorKind::Internal;
    QTest::newRow("a host that sends junk") << "/f/junk/0" << QByteArray(Escopete) << quint64(0)
                                            << "not start with a WARC version" << quint64(0) << ErrorKind::Damaged;
    // One byte past the 1023 that was asked for: the answer's own range has to be checked, not
    // just its length.
    QTest::newRow("a host that sends another range") << "/f/wrongrange/0" << QByteArray(Escopete) << quint64(0)
                                                     << "answered with bytes 1024-" << quint64(0) << ErrorKind::Network;
    QTest::newRow("a host that sends the whole file") << "/f/norange/0" << QByteArray(Escopete) << quint64(0)
                                                      << "ignored the range" << quint64(0) << ErrorKind::Network;
    // Half of the record, 17351 / 2 rounded down to 8675, so the message must report what came
    // against what was asked.
    QTest::newRow("a host that cuts the answer") << "/f/cut/0" << QByteArray(Escopete) << quint64(0)
                                                 << "cut after 8675 of 17351 bytes" << quint64(0) << ErrorKind::Network;
    QTest::newRow("a host that throttles")
        << "/f/503/0" << QByteArray(Escopete) << quint64(0) << "503" << quint64(0) << ErrorKind::Network;
    // The record does not name this page either, yet the digest is the expected complaint, so the
    // digests have to be checked before the address.
    QTest::newRow("a record changed after it was archived")
        << "/ok" << QByteArray("https://tampered.example/") << quint64(0) << "does not match its digest" << quint64(0)
        << ErrorKind::Damaged;
    // The request record is intact and lies right before the response, so only its type can rule
    // it out.
    QTest::newRow("another record of the page at that place")
        << "/ok" << QByteArray(Escopete) << quint64(RequestLength) << "a request record, not a response"
        << quint64(RequestOffset) << ErrorKind::Damaged;
    // This page is not in the fixture's index, so the row must give an offset: without one, the
    // lookup in the test would throw.
    QTest::newRow("the record of another page at that place")
        << "/ok" << QByteArray("https://other.example/") << quint64(ResponseLength)
        << "the record of https://an.wikipedia.org/wiki/Escopete, not of https://other.example/"
        << quint64(ResponseOffset) << ErrorKind::Damaged;
    // 17 << 20 is 17825792 bytes. Only the length is replaced; file and offset are the good ones
    // from the index, so the length alone causes the refusal.
    QTest::newRow("a range longer than any record")
        << "/ok" << QByteArray(Escopete) << quint64(17 << 20) << "is not fetched" << quint64(0) << ErrorKind::Format;
}

void TestEngineArchive::fetched()
{
    QFETCH(QString, prefix);
    QFETCH(QByteArray, page);
    QFETCH(quint64, length);
    QFETCH(QString, reason);
    QFETCH(quint64, offset);
    QFETCH(ErrorKind, kind);
    // An offset in the row stands for an index that points to the wrong place, and always means
    // the real WARC file. Without one, the page's own entry is used.
    RecordLocation where
        = offset ? RecordLocation { WarcKey, offset, length } : m_fixture->index.at(page.toStdString());
    // Needed for rows that give a length but no offset; where an offset is given, the length is
    // already set.
    if (length)
        where.length = length;
    const FetchedRecord fetched = fetchArchivedRecord(settingsFor(*m_server, prefix), where, page.toStdString());
    if (reason.isEmpty()) {
        QVERIFY2(fetched.ok(), qPrintable(errorText(fetched.error)));
        // Status, address and both digests are checked together: a record that merely parsed could
        // still leave a digest unchecked.
        QCOMPARE(fetched.record.targetUri, std::string(Escopete));
        QCOMPARE(fetched.record.httpStatus, 200);
        QCOMPARE(fetched.record.blockDigest, DigestCheck::Matched);
        QCOMPARE(fetched.record.payloadDigest, DigestCheck::Matched);
        QCOMPARE(fetched.url, m_server->url(prefix + u'/' + QLatin1String(WarcKey)));
        return;
    }
    QVERIFY(!fetched.ok());
    // The text is compared by a part of it, the kind exactly, so wording may grow but a damaged
    // record must not turn into a network error.
    QVERIFY2(errorText(fetched.error).contains(reason), qPrintable(errorText(fetched.error)));
    QCOMPARE(fetched.error.kind, kind);
}

void TestEngineArchive::onlyPagesOfTheIndex()
{
    const ArchiveHandler handler(m_fixture->locator(), settingsFor(*m_server, QStringLiteral("/ok")));
    // Taken before any query; the comparison below shows that none of them reached the data host.
    const qsizetype before = m_server->log().size();
    // Addresses of the data host itself, of the machine, and a page the index does not hold: never fetched.
    for (const std::string &page : { m_server->url(QStringLiteral("/ok/") + QLatin1String(WarcKey)).toStdString(),
             std::string("http://127.0.0.1:1/"), std::string("file:///etc/passwd"),
             std::string("https://an.wikipedia.org/wiki/Escopete2") }) {
        // Skips "/archive?", leaving the query as the handler takes it.
        const ServeReply reply = handler.handle(archiveTarget(page).substr(9));
        QCOMPARE(reply.status, 404);
        QVERIFY(reply.body.find("not a linking page of this index") != std::string::npos);
    }
    // No page, an empty page, a view without a page, an unknown view, an unknown parameter and a
    // broken escape. The page "x" is not in the index, so 400 instead of 404 shows that the query
    // is checked before the lookup.
    for (const char *query : { "", "page=", "view=raw", "page=x&view=script", "page=x&host=evil", "page=%zz" })
        QCOMPARE(handler.handle(query).status, 400);
    QCOMPARE(m_server->log().size(), before);

    // Through serve's handler, as a browser asks.
    const EmptyGraph graph;
    const NameMatcher names;
    ServeSources sources;
    // Serve holds only a pointer, so the handler is declared before it and outlives it.
    sources.archive = &handler;
    const ServeHandler serve(graph, names, sources);
    const ServeReply shown = serve.handle("GET", archiveTarget(Escopete));
    QCOMPARE(shown.status, 200);
    QVERIFY(shown.body.find("Escopete") != std::string::npos);
    QCOMPARE(serve.handle("GET", archiveTarget("http://127.0.0.1:1/")).status, 404);
    // A graph index has no archived pages.
    const ServeHandler graphOnly(graph, names, {});
    // The same page that was just shown is now 404, so the difference lies in the missing archive
    // source alone.
    QCOMPARE(graphOnly.handle("GET", archiveTarget(Escopete)).status, 404);
}

void TestEngineArchive::views()
{
    const ArchiveHandler handler(m_fixture->locator(), settingsFor(*m_server, QStringLiteral("/ok")));
    const std::string query = archiveTarget(Escopete).substr(9);

    // Without a view parameter the answer is the text view.
    const ServeReply text = handler.handle(query);
    QCOMPARE(text.status, 200);
    QCOMPARE(text.contentType, std::string("text/html; charset=utf-8"));
    // The page's own markup must appear escaped; together with the checks for raw tags below, this
    // shows it is displayed and not interpreted.
    QVERIFY(text.body.find("&lt;!DOCTYPE html&gt;") != std::string::npos);
    QVERIFY(text.body.find("block digest matched, payload digest matched") != std::string::npos);
    QVERIFY(text.body.find("HTTP/1.1 200 OK") != std::string::npos);
    QVERIFY(text.body.find("<iframe") == std::string::npos);
    QVERIFY(text.body.find("<script") == std::string::npos);
    const std::string policy = headerOf(text, "Content-Security-Policy");
    QVERIFY(policy.find("default-src 'none'") != std::string::npos);
    // With no script-src, browsers fall back to default-src, which is 'none'. Adding a script-src
    // would loosen the policy, so its absence is checked.
    QVERIFY(policy.find("script-src") == std::string::npos);

    const ServeReply frame = handler.handle(query + "&view=frame");
    QCOMPARE(frame.status, 200);
    const std::size_t iframe = frame.body.find("<iframe");
    QVERIFY(iframe != std::string::npos);
    // Cuts out the tag up to its first ">", so that the attributes checked next belong to the
    // iframe and not to some other part of the page.
    const std::string tag = frame.body.substr(iframe, frame.body.find('>', iframe) - iframe);
    // An empty sandbox attribute applies every restriction; any token in it would lift one.
    QVERIFY2(tag.find(" sandbox=\"\"") != std::string::npos, tag.c_str());
    // The frame loads the raw view from this server, never the live page. Inside an attribute the
    // "&" has to be written as "&amp;".
    QVERIFY2(tag.find("src=\"/archive?page=https%3A%2F%2Fan.wikipedia.org%2Fwiki%2FEscopete&amp;view=raw\"")
            != std::string::npos,
        tag.c_str());
    QVERIFY(headerOf(frame, "Content-Security-Policy").find("frame-src 'self'") != std::string::npos);

    // The document itself: byte for byte the archived payload, under a policy that sandboxes it and runs nothing.
    const ServeReply raw = handler.handle(query + "&view=raw");
    QCOMPARE(raw.status, 200);
    QCOMPARE(raw.contentType, std::string("text/html; charset=utf-8"));
    // Reads the record straight from the test file, past host and handler, to have something
    // independent to compare the served bytes with.
    const QByteArray member = whirlwind().mid(qsizetype(ResponseOffset), qsizetype(ResponseLength));
    ArchivedRecord record;
    QString error;
    QVERIFY(readOneArchivedRecord(std::string_view(member.constData(), std::size_t(member.size())), &record, &error));
    QVERIFY(raw.body == record.payload());
    const std::string sandbox = headerOf(raw, "Content-Security-Policy");
    // rfind from position 0 tests for a prefix. The semicolon directly after "sandbox" shows that
    // the directive has no allow tokens.
    QVERIFY2(sandbox.rfind("sandbox;", 0) == 0, sandbox.c_str());
    QVERIFY(sandbox.find("allow-scripts") == std::string::npos);
    QVERIFY(sandbox.find("default-src 'none'") != std::string::npos);
    QVERIFY(sandbox.find("script-src") == std::string::npos);
    // Keeps the browser from guessing another type than the one declared.
    QCOMPARE(headerOf(raw, "X-Content-Type-Options"), std::string("nosniff"));
}

void TestEngineArchive::hostileContentStaysText()
{
    const ArchiveHandler handler(m_fixture->locator(), settingsFor(*m_server, QStringLiteral("/ok")));
    const std::string query = archiveTarget(HostilePage.toStdString()).substr(9);
    // The raw view is left out because it hands over the archived bytes unchanged and relies on
    // its sandbox policy instead.
    for (const char *view : { "text", "frame" }) {
        const ServeReply reply = handler.handle(query + "&view=" + view);
        QCOMPARE(reply.status, 200);
        QVERIFY2(reply.body.find("<script") == std::string::npos, view);
        QVERIFY2(reply.body.find("<b>") == std::string::npos, view);
        // The word onload may appear as text, but with its quote escaped; a literal quote after it
        // would mean that the markup got through.
        QVERIFY2(reply.body.find("onload=\"") == std::string::npos, view);
    }
    // The script has to be visible as text: dropping it would pass the checks above but hide what
    // the record holds.
    QVERIFY(handler.handle(query).body.find("&lt;script&gt;steal()&lt;/script&gt;") != std::string::npos);

    // Printed for a terminal, the record's escape sequence is text.
    RecordLocation where = m_fixture->index.at(HostilePage.toStdString());
    const FetchedRecord fetched
        = fetchArchivedRecord(settingsFor(*m_server, QStringLiteral("/ok")), where, HostilePage.toStdString());
    QVERIFY2(fetched.ok(), qPrintable(errorText(fetched.error)));
    const std::string printed = printableRecord(fetched.record);
    QVERIFY(printed.find('\x1b') == std::string::npos);
    QVERIFY(printed.find('\x07') == std::string::npos);
    // The backslashes are doubled for C++, so the output holds the four characters \x1b where the
    // escape byte was.
    QVERIFY(printed.find("\\x1b]0;owned\\x07 Hello") != std::string::npos);
    // The record's lines end in CRLF, but the printed ones in a plain line feed.
    QVERIFY(printed.rfind("WARC/1.0\nWARC-Type: response\n", 0) == 0);
}

// Fills every fetch place with a fetcher that blocks until told, so that the refusal can be tested
// without timing or a slow host.
void TestEngineArchive::busyAtMostFetches()
{
    std::mutex mutex;
    std::condition_variable wake;
    int waiting = 0;
    bool release = false;
    // Counts itself in, wakes the test, then sleeps until released. It ends in a network error,
    // which the handler turns into 502, so no record is needed.
    const RecordFetcher slow = [&](const RecordLocation &, std::string_view) {
        std::unique_lock lock(mutex);
        ++waiting;
        wake.notify_all();
        wake.wait(lock, [&] { return release; });
        FetchedRecord out;
        out.error = EngineError::make(ErrorKind::Network, QStringLiteral("released"));
        return out;
    };
    const ArchiveHandler handler(m_fixture->locator(), slow);
    const std::string query = archiveTarget(Escopete).substr(9);
    std::vector<std::thread> threads;
    // Sized beforehand, and each thread writes only its own element, so the results need no lock.
    std::vector<int> statuses(ArchiveHandler::MaxFetches);
    threads.reserve(statuses.size());
    for (int i = 0; i < ArchiveHandler::MaxFetches; ++i)
        threads.emplace_back([&, i] { statuses[std::size_t(i)] = handler.handle(query).status; });
    {
        std::unique_lock lock(mutex);
        // Waits until all places are really taken; asking earlier could find one free. The time
        // limit turns a handler that admits too few into a failure instead of a hang.
        QVERIFY(wake.wait_for(lock, std::chrono::seconds(60), [&] { return waiting == ArchiveHandler::MaxFetches; }));
    }
    // Asked from the test's own thread: if it were let in, it would sleep in the fetcher waiting
    // for a release that only this thread can give.
    const ServeReply refused = handler.handle(query);
    QCOMPARE(refused.status, 503);
    QCOMPARE(headerOf(refused, "Retry-After"), std::string("5"));
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so a fetcher that has just tested the flag cannot miss the wake-up
        // that follows.
        release = true;
    }
    wake.notify_all();
    for (std::thread &t : threads)
        t.join();
    for (const int status : statuses)
        QCOMPARE(status, 502);
    // The places are free again once the fetches are done.
    QCOMPARE(handler.handle(query).status, 502);
}

void TestEngineArchive::terminalSafe_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("plain text, tabs and line feeds") << QByteArray("a\tb\nc") << QByteArray("a\tb\nc");
    QTest::newRow("CRLF is a line end") << QByteArray("a\r\nb") << QByteArray("a\nb");
    // On a terminal a carriage return alone goes back to the line's start, so "shown" would
    // overwrite "secret".
    QTest::newRow("a lone carriage return") << QByteArray("secret\rshown") << QByteArray("secret\\x0dshown");
    QTest::newRow("an escape sequence") << QByteArray("\x1b[2J\x1b]0;t\x07") << QByteArray("\\x1b[2J\\x1b]0;t\\x07");
    // The length 5 is given because the text holds a NUL, where a plain C string would end. The
    // literal is split because "b" would otherwise be read as a further hex digit of \x7f.
    QTest::newRow("delete and NUL") << QByteArray("a\x7f"
                                                  "b\0c",
        5) << QByteArray("a\\x7fb\\x00c");
    QTest::newRow("a C1 control in UTF-8") << QByteArray("a\xc2\x9b"
                                                         "31m")
                                           << QByteArray("a\\u009b31m");
    // U+202E reverses the display order of what follows, so text could be made to look like
    // something else.
    QTest::newRow("a right-to-left override") << QByteArray("a\xe2\x80\xae"
                                                            "b")
                                              << QByteArray("a\\u202eb");
    // Sequences of two, three and four bytes, which must come through unchanged.
    QTest::newRow("UTF-8 letters stay") << QByteArray("caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80")
                                        << QByteArray("caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80");
    QTest::newRow("bytes that are not UTF-8") << QByteArray("a\xff\xfe"
                                                            "b")
                                              << QByteArray("a\\xff\\xfeb");
    // Both spell "/" in more bytes than UTF-8 allows, so they count as bad input and each byte is
    // escaped by itself.
    QTest::newRow("an overlong form") << QByteArray("\xc0\xaf\xe0\x80\xaf") << QByteArray("\\xc0\\xaf\\xe0\\x80\\xaf");
    // Well-formed by its bit pattern, but it would be U+D800, which UTF-8 does not allow.
    QTest::newRow("a surrogate") << QByteArray("\xed\xa0\x80") << QByteArray("\\xed\\xa0\\x80");
    // The first two bytes of a three-byte character; the decoder must not read past the end to
    // complete it.
    QTest::newRow("a cut sequence at the end") << QByteArray("a\xe6\x97") << QByteArray("a\\xe6\\x97");
}

void TestEngineArchive::terminalSafe()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);
    // The leading :: is needed because the test slot has the same name and would be found first.
    QCOMPARE(
        QByteArray::fromStdString(::terminalSafe(std::string_view(text.constData(), std::size_t(text.size())))), shown);
}

void TestEngineArchive::keysAndHosts_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("valid");

    const QString cc = QString::fromLatin1(kDefaultArchiveHost);
    const QString key = QString::fromLatin1(WarcKey);
    QTest::newRow("the published host and a key") << cc << key << true;
    // A plain http address, a port, a path and a slash at the end are all allowed, as the tests'
    // own server needs the first three.
    QTest::newRow("a mirror under a path") << "http://127.0.0.1:8080/mirror/" << key << true;
    // In each invalid row only one of host and key is bad, so the refusal can be put down to it.
    QTest::newRow("a key going up") << cc << "crawl-data/../../etc/passwd" << false;
    QTest::newRow("an absolute key") << cc << "/etc/passwd" << false;
    QTest::newRow("a key that is an address") << cc << "http://evil.example/x.warc.gz" << false;
    QTest::newRow("an empty part") << cc << "crawl-data//x.warc.gz" << false;
    QTest::newRow("a dot part") << cc << "crawl-data/./x.warc.gz" << false;
    QTest::newRow("a query in the key") << cc << "x.warc.gz?redirect=1" << false;
    QTest::newRow("a space in the key") << cc << "x y.warc.gz" << false;
    QTest::newRow("an empty key") << cc << "" << false;
    QTest::newRow("an ftp host") << "ftp://data.example" << key << false;
    QTest::newRow("a host with a user") << "https://user:pw@data.example" << key << false;
    QTest::newRow("a host with a query") << "https://data.example/?x=1" << key << false;
    QTest::newRow("no host at all") << "data.example" << key << false;
}

void TestEngineArchive::keysAndHosts()
{
    QFETCH(QString, host);
    QFETCH(QString, key);
    QFETCH(bool, valid);
    QString error;
    // The key is only checked once the host has passed, so the error holds the message of the
    // first check that failed and stays empty if none did.
    QCOMPARE(validArchiveHost(host, &error) && validArchiveKey(key.toStdString(), &error), valid);
    QCOMPARE(error.isEmpty(), valid);
    // An invalid pair is refused before anything is sent.
    if (!valid) {
        ArchiveSettings settings;
        settings.host = host;
        // An ordinary small range, so that the length gives no reason to refuse. The empty URL
        // below shows that no address was even put together.
        const FetchedRecord fetched = fetchArchivedRecord(settings, { key.toStdString(), 0, 100 }, Escopete);
        QVERIFY(!fetched.ok());
        QVERIFY(fetched.url.isEmpty());
    }
}

// A WAT read by its published key (from a listing, or from a folder laid out so) gives its pages' WARC key, and
// the record is fetched without the crawl's list of WARC files; a loose WAT's bare name is looked up there.
void TestEngineArchive::warcKeyOfTheWat_data()
{
    QTest::addColumn<QString>("place"); // of the WAT, under the build's folder
    QTest::addColumn<bool>("listed"); // read through a wat.paths.gz naming it by that place
    QTest::addColumn<QString>("file"); // what the index says of the page's WARC file
    QTest::addColumn<bool>("asksListing");

    // The published layout keeps WAT and WARC files in sibling folders of a segment:
    // "wat/whirlwind.warc.wat.gz" belongs to "warc/whirlwind.warc.gz".
    const QString key
        = QStringLiteral("crawl-data/CC-MAIN-2024-22/segments/1715971057216.39/wat/whirlwind.warc.wat.gz");
    QTest::newRow("by its listing key") << key << true << QString::fromLatin1(WarcKey) << false;
    QTest::newRow("by a path laid out as published") << key << false << QString::fromLatin1(WarcKey) << false;
    // Its place says nothing of a crawl folder, so the index keeps the bare name and the list has
    // to be asked.
    QTest::newRow("a loose file") << QStringLiteral("whirlwind.warc.wat.gz") << false
                                  << QStringLiteral("whirlwind.warc.gz") << true;
    // There is a key, but without the segment part, so no WARC key can be derived from it and the
    // bare name is kept here too.
    QTest::newRow("a listing key of another layout")
        << QStringLiteral("crawl-data/CC-MAIN-2024-22/wat/whirlwind.warc.wat.gz") << true
        << QStringLiteral("whirlwind.warc.gz") << true;
}

void TestEngineArchive::warcKeyOfTheWat()
{
    QFETCH(QString, place);
    QFETCH(bool, listed);
    QFETCH(QString, file);
    QFETCH(bool, asksListing);
    QTemporaryDir dir;
    const QString wat = dir.filePath(place);
    QVERIFY(QDir().mkpath(QFileInfo(wat).path()));
    QFile out(wat);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(whirlwindWat());
    // Closed before the build so that the written bytes are on disk when it reads them.
    out.close();
    QString source = wat;
    if (listed) {
        source = dir.filePath(QStringLiteral("wat.paths.gz"));
        QFile listing(source);
        QVERIFY(listing.open(QIODevice::WriteOnly));
        // The listing names the WAT by its place relative to the folder, one per line. The file is
        // closed at the end of this block, before the build opens it.
        listing.write(gzipped(place.toUtf8() + '\n'));
    }
    PagesOptions options;
    // The site that the WAT's only link points to; this is what makes the archived page a linking
    // page of the index.
    options.sites = { QStringLiteral("example.com") };
    options.threads = 1;
    PagesStats stats;
    QString error;
    QVERIFY2(buildPages(source, dir.filePath(QStringLiteral("index")), options, &stats, &error), qPrintable(error));
    PageIndex index;
    QVERIFY2(index.open(dir.filePath(QStringLiteral("index")), &error), qPrintable(error));
    const Result<RecordLocation> where = recordOfPage(index, Escopete);
    // The error is only asked for when there is one, as a successful result has none to give.
    QVERIFY2(where, where ? "" : qPrintable(errorText(where.error())));
    const Result<RecordLocation> absent = recordOfPage(index, "https://absent.example/");
    QVERIFY(!absent);
    QCOMPARE(absent.error().kind, ErrorKind::NotFound);
    QCOMPARE(errorText(absent.error()), QStringLiteral("https://absent.example/ is not a linking page of this index"));
    QCOMPARE(QString::fromStdString(where->file), file);

    // The crawl's list, for the bare name.
    m_fixture->write("crawl-data/CC-MAIN-2024-22/warc.paths.gz", gzipped(QByteArray(WarcKey) + '\n'));
    const ArchiveSettings settings = settingsFor(*m_server, QStringLiteral("/ok"));
    const WarcKeys keys(settings, crawlsOf(index));
    // Taken after the key list object is made, so the rows that expect a request pass only if the
    // list is fetched when a bare name needs it.
    const qsizetype before = m_server->log().size();
    const FetchedRecord fetched = fetchArchivedRecord(settings, *where, Escopete, &keys);
    QVERIFY2(fetched.ok(), qPrintable(errorText(fetched.error)));
    // The same address in every row: the key from the index and the one found in the list must
    // lead to the same file.
    QCOMPARE(fetched.url, m_server->url(QStringLiteral("/ok/") + QLatin1String(WarcKey)));
    const QJsonArray log = m_server->log();
    bool askedListing = false;
    // Starts at the entries made by this row, since the server's log also holds those of earlier
    // rows and tests.
    for (qsizetype i = before; i < log.size(); ++i)
        askedListing |= log[i].toObject()[QStringLiteral("target")].toString().endsWith(QLatin1String("warc.paths.gz"));
    QCOMPARE(askedListing, asksListing);
}

// Provides a main without a GUI application, so the test runs where there is no display. The moc
// file is included after it because the class is declared in a source file.
QTEST_GUILESS_MAIN(TestEngineArchive)
#include "tst_enginearchive.moc"
