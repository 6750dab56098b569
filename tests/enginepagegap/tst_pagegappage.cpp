// serve's page over a page index in headless chromium: the gap's rows open from the keyboard to show their
// linking pages and anchors, and each "copy" link shows the page as archived, fetched from a local data host
// that serves Common Crawl's real whirlwind.warc.gz: escaped as text, or in a sandboxed frame where the
// archived page's scripts do not run.
#include "query/PageGap.h"
#include "server/ArchiveHandler.h"
#include "server/ServeHandler.h"
#include "server/ServeServer.h"
#include "store/NameMatch.h"
#include "tests/enginenet/FaultServer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <map>
#include <thread>
#include <zlib.h>

namespace {

const char *const Escopete = "https://an.wikipedia.org/wiki/Escopete";
const char *const Hostile = "http://evil.example/page";
// Serves twice: as the path of the file below the data host's root and as the file name in the
// record's location. The two must be equal for a fetch to find the file.
const char *const Key = "crawl-data/CC-MAIN-2024-22/segments/1715971057216.39/warc/whirlwind.warc.gz";
const char *const HostileKey = "crawl-data/CC-MAIN-2024-22/segments/1715971057216.39/warc/hostile.warc.gz";

// Returns the bytes as one complete gzip member, the unit in which a WARC file stores a record.
QByteArray gzipped(const QByteArray &plain)
{
    z_stream stream {};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the most the output can take, so the single deflate call with Z_FINISH
    // below has room to finish. The buffer is cut to the real size afterwards.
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

// An archived page whose scripts, if any ran, would mark its body.
QByteArray hostileMember()
{
    // Two separate ways to run a script, one in a script element and one in the error handler of
    // an image that cannot load. Each leaves its own value in data-ran, so a failure tells which
    // one ran.
    const QByteArray http = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                            "<html><body><p>Hostile archived page</p>"
                            "<script>document.body.setAttribute('data-ran', 'script')</script>"
                            "<img src=x onerror=\"document.body.setAttribute('data-ran', 'img')\"></body></html>";
    // Content-Length counts the HTTP part alone, so it is computed from `http` and follows any
    // change to the page. The record is a single gzip member, so it is fetched from offset 0 with
    // the whole compressed size as its length.
    return gzipped("WARC/1.0\r\nWARC-Type: response\r\nWARC-Record-ID: <urn:uuid:2>\r\n"
                   "WARC-Date: 2024-05-18T02:00:00Z\r\nWARC-Target-URI: "
        + QByteArray(Hostile) + "\r\nContent-Type: application/http; msgtype=response\r\nContent-Length: "
        + QByteArray::number(http.size()) + "\r\n\r\n" + http + "\r\n\r\n");
}

// The last field sets the rel flag that the page shows as "(nofollow)" after each link.
PageGapPage linking(const char *url, const char *title, const char *target, const char *anchor)
{
    return { url, title, "2024-05-18T01:58:10Z", { { target, anchor, "A@/href", 1 } } };
}

} // namespace

// initTestCase() builds the chain from the files on disk, through the data host and the handlers,
// to a server running on its own thread; the one test drives a browser against it, and
// cleanupTestCase() takes the server down. Members are destroyed in reverse order of declaration,
// so what a handler points to must be declared before that handler.
class TestPageGapPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void rowsOpenToArchivedPages();

private:
    QTemporaryDir m_root;
    std::unique_ptr<FaultServer> m_host;
    // Takes the place of the index's lookup from a page's address to its archived record. An
    // address not in here has no copy.
    std::map<std::string, RecordLocation> m_places;
    std::map<int, std::vector<PageGapPage>> m_pages;
    PageGapSource m_source;
    std::unique_ptr<ArchiveHandler> m_archive;
    EmptyGraph m_graph;
    NameMatcher m_names;
    std::unique_ptr<ServeHandler> m_handler;
    std::unique_ptr<ServeServer> m_server;
    // Must be joined before this object goes: destroying a std::thread that can still be joined
    // ends the program.
    std::thread m_thread;
};

void TestPageGapPage::initTestCase()
{
    QFile warc(QStringLiteral(QUORVANE_TEST_DATA "/warc/whirlwind.warc.gz"));
    QVERIFY(warc.open(QIODevice::ReadOnly));
    const QByteArray hostile = hostileMember();
    // Each file is closed, and so written out, at the end of its turn of the loop, before the data
    // host is started on the folder.
    for (const auto &[key, bytes] : { std::pair { Key, warc.readAll() }, std::pair { HostileKey, hostile } }) {
        const QString path = m_root.filePath(QString::fromLatin1(key));
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size());
    }
    // File, offset and compressed length: the record takes the 17351 bytes that start at byte
    // 1023, that is 1023 to 18373.
    m_places[Escopete] = { Key, 1023, 17351 };
    m_places[Hostile] = { HostileKey, 0, std::uint64_t(hostile.size()) };
    m_host = std::make_unique<FaultServer>(m_root.path());
    QVERIFY(m_host->port() > 0);

    // you.com, and two competitors: the wiki links to both, the hostile site to the first.
    m_pages[1] = { linking(Escopete, "Escopete - Wikipedia", "http://alpha.com/", "Alpha <b>tools</b>"),
        linking(Hostile, "<img src=x onerror=alert(1)>", "http://alpha.com/x", "\"><script>alert(2)</script>") };
    m_pages[2] = { linking(Escopete, "Escopete - Wikipedia", "http://bravo.org/", "Bravo") };
    m_source.siteOf = [](const QString &address) -> std::optional<int> {
        if (address == u"you.com")
            return 0;
        if (address == u"alpha.com")
            return 1;
        if (address == u"bravo.org")
            return 2;
        return std::nullopt;
    };
    m_source.siteName = [](int site) {
        return std::string(site == 0 ? "you.com" : site == 1 ? "alpha.com" : "bravo.org");
    };
    // The error parameter has no name because this source cannot fail. rankOf is left unset, which
    // is why the rank cell in the table is expected to be empty.
    m_source.pages = [this](int site, const std::function<void(const PageGapPage &)> &visit, QString *) {
        for (const PageGapPage &p : m_pages[site])
            visit(p);
        return true;
    };

    ArchiveSettings settings;
    settings.host = m_host->url(QStringLiteral("/ok"));
    m_archive = std::make_unique<ArchiveHandler>(
        [this](std::string_view page) -> std::optional<RecordLocation> {
            const auto found = m_places.find(std::string(page));
            return found == m_places.end() ? std::nullopt : std::optional<RecordLocation>(found->second);
        },
        settings);
    ServeSources sources;
    // The sources hold plain pointers into this object, so the archive handler and the page source
    // have to stay alive as long as the handler that is given them.
    sources.archive = m_archive.get();
    sources.pageGap = &m_source;
    sources.pageIndexJson = "{\"release\":\"CC-MAIN-2024-22\",\"level\":\"page\",\"built\":\"2027-01-04\"}";
    m_handler = std::make_unique<ServeHandler>(m_graph, m_names, sources);
    m_server = std::make_unique<ServeServer>(*m_handler, 2);
    {
        // Port 0 lets the system pick a free one, which the test then asks the server for. Binding
        // comes before the thread starts, so the port is known and a failure is reported here, on
        // the test's own thread.
        const Result<void> bound = m_server->bind("127.0.0.1", 0);
        QVERIFY2(bound.ok(), bound.ok() ? "" : qPrintable(errorText(bound.error())));
    }
    m_thread = std::thread([this] { m_server->run(); });
}

void TestPageGapPage::cleanupTestCase()
{
    // This runs even when initTestCase() failed half way, so both the server and the thread may be
    // absent. The stop has to come before the join, or the join would wait for a run() that does
    // not return.
    if (m_server)
        m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

void TestPageGapPage::rowsOpenToArchivedPages()
{
    const QTemporaryDir downloads;
    // The driver is a script run by node that works the page in chromium and prints what it saw as
    // one JSON object. A minimum of 1 is needed for evil.example, which links to alpha.com alone.
    const QStringList args
        = { QStringLiteral(QUORVANE_PAGE_DRIVER), QStringLiteral("--chromium"), QStringLiteral(QUORVANE_CHROMIUM),
              QStringLiteral("--url"), QStringLiteral("http://127.0.0.1:%1/").arg(m_server->port()),
              QStringLiteral("--you"), QStringLiteral("you.com"), QStringLiteral("--them"), QStringLiteral("alpha.com"),
              QStringLiteral("--them"), QStringLiteral("bravo.org"), QStringLiteral("--min"), QStringLiteral("1"),
              QStringLiteral("--downloads"), downloads.path(), QStringLiteral("--archive"), QStringLiteral("yes") };
    QProcess node;
    node.start(QStringLiteral(QUORVANE_NODE), args);
    QVERIFY(node.waitForStarted(30000));
    // The event loop must not stop: the in-process server answers on its own thread.
    QVERIFY(node.waitForFinished(180000));
    const QByteArray err = node.readAllStandardError();
    // On failure the driver's own error output becomes the test's message, as there is then no
    // usable JSON to look into.
    QVERIFY2(node.exitCode() == 0, err.constData());
    const QJsonObject page = QJsonDocument::fromJson(node.readAllStandardOutput()).object();

    QCOMPARE(page["status"].toString(), QStringLiteral("Done."));
    // The whole result's download asks what a page index refuses: not offered.
    QCOMPARE(page["wholeCsvLink"].toString(), QString());
    const QJsonArray rows = page["rows"].toArray();
    QCOMPARE(rows.size(), 2);
    // The wiki links to both, first; no graph was given, so no rank is shown.
    QCOMPARE(rows[0].toObject()["cells"].toVariant().toStringList(),
        QStringList({ "an.wikipedia.org", "", "2", "alpha.com bravo.org", "No" }));
    QCOMPARE(rows[1].toObject()["cells"].toVariant().toStringList()[0], QStringLiteral("evil.example"));

    // The rows opened from the keyboard: their pages to each competitor, with their anchors and flags.
    const QJsonArray opened = page["opened"].toArray();
    QCOMPARE(opened.size(), 2);
    const QJsonObject wiki = opened[0].toObject();
    QCOMPARE(wiki["expanded"].toString(), QStringLiteral("true"));
    QCOMPARE(wiki["to"].toVariant().toStringList(), QStringList({ "To alpha.com: 1 page", "To bravo.org: 1 page" }));
    QCOMPARE(
        wiki["titles"].toVariant().toStringList(), QStringList({ "Escopete - Wikipedia", "Escopete - Wikipedia" }));
    // The b tags appear as letters, so the anchor was not parsed as HTML. The time of the crawl,
    // 2024-05-18T01:58:10Z, is cut to its day.
    QCOMPARE(wiki["anchors"].toVariant().toStringList(),
        QStringList({ "\u201cAlpha <b>tools</b>\u201d \u2192 http://alpha.com/ (nofollow), crawled 2024-05-18",
            "\u201cBravo\u201d \u2192 http://bravo.org/ (nofollow), crawled 2024-05-18" }));
    const QString archiveOf = QStringLiteral("http://127.0.0.1:%1/archive?page=").arg(m_server->port());
    // The address is percent-encoded as a whole, so that none of its own characters can be taken
    // for part of the query. The link appears twice, once under each competitor.
    QCOMPARE(wiki["copies"].toVariant().toStringList(),
        QStringList(2, archiveOf + QStringLiteral("https%3A%2F%2Fan.wikipedia.org%2Fwiki%2FEscopete")));
    const QJsonObject evil = opened[1].toObject();
    QCOMPARE(evil["titles"].toVariant().toStringList(), QStringList({ "<img src=x onerror=alert(1)>" }));
    QCOMPARE(evil["copies"].toVariant().toStringList(),
        QStringList({ archiveOf + QStringLiteral("http%3A%2F%2Fevil.example%2Fpage") }));

    // Each copy: the archived page, checked, as text; then in its sandboxed frame.
    const QJsonArray archived = page["archived"].toArray();
    QCOMPARE(archived.size(), 2);
    const QJsonObject escopete = archived[0].toObject();
    const QJsonObject shown = escopete["shown"].toObject();
    QCOMPARE(shown["heading"].toString(), QStringLiteral("As Common Crawl archived it"));
    // Both digests are expected to match for this record only. The hostile record is built without
    // digest headers.
    QVERIFY(shown["checked"].toString().startsWith(u"block digest matched, payload digest matched"));
    QVERIFY(shown["text"].toString().contains(u"<!DOCTYPE html>"));
    QCOMPARE(shown["frames"].toInt(), 0);
    const QJsonObject iframe = escopete["iframe"].toObject();
    // A sandbox attribute with no value allows nothing, scripts included; any word in it would
    // lift a restriction.
    QCOMPARE(iframe["sandbox"].toString(), QString());
    QVERIFY(iframe["src"].toString().endsWith(u"&view=raw"));
    QVERIFY(escopete["frameDom"].toString().contains(u"Escopete"));

    // The hostile page's scripts are shown as text, and in the frame they are there but do not run.
    const QJsonObject hostile = archived[1].toObject();
    QVERIFY(hostile["shown"].toObject()["text"].toString().contains(u"<script>document.body.setAttribute"));
    const QString dom = hostile["frameDom"].toString();
    QVERIFY2(dom.contains(u"Hostile archived page"), qPrintable(dom.left(2000)));
    // The script's own source, which is part of the frame's document, writes the name in single
    // quotes. Looking for it in double quotes keeps that source from matching.
    QVERIFY2(!dom.contains(u"\"data-ran\""), qPrintable(dom.left(4000)));

    // The rows' and pages' markup is text on every page, and nothing of it ran.
    QCOMPARE(page["images"].toInt(), 0);
    QCOMPARE(page["dialogs"].toArray().size(), 0);
}

QTEST_GUILESS_MAIN(TestPageGapPage)
#include "tst_pagegappage.moc"
