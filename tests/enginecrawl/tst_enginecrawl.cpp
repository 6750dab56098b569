// Page-level backlinks from WAT files: the real samples of two crawls in both framings, addresses resolved as
// browsers do, the scopes, bad input that costs only itself, run files, resumption and serve's answers.
#include "core/CodePage.h"
#include "crawl/PagesBuild.h"
#include "crawl/RunFile.h"
#include "crawl/UrlText.h"
#include "crawl/WarcReader.h"
#include "crawl/WatPage.h"
#include "indexer/IndexBuilder.h"
#include "indexer/IndexFolder.h"
#include "parser/GoogleSearchPage.h"
#include "resultspages/ResultsPages.h"
#include "server/PageAnswers.h"
#include "server/ServeHandler.h"
#include "server/ServePages.h"
#include "store/IndexFormat.h"
#include "store/PageIndex.h"
#include "store/Segment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <csignal>
#include <lmdb.h>
#include <set>
#include <thread>
#include <zlib.h>

#include "SmallRelease.h"

namespace {

// The test data folder is compiled in as a string literal and joined to the file name by literal
// concatenation. This sample is stored uncompressed, so realSample can cut it into records as text
// and make the gzip form itself.
const QString kSampleWat
    = QStringLiteral(QUORVANE_TEST_DATA "/crawl/"
                                        "CC-MAIN-20140820021334-00006-ip-10-180-136-8.ec2.internal.warc.wat");
// Kept in its compressed form, so the tests meet gzip framing that the helpers below did not
// write.
const QString kWhirlwindWat = QStringLiteral(QUORVANE_TEST_DATA "/crawl/whirlwind.warc.wat.gz");

// Compresses in one call into one whole gzip member. Members may simply follow each other in a
// file, so callers build a crawl-like file by adding results together. Level 0 stores the bytes
// unchanged inside the member, which partsGiveTheSameIndex needs to leave an inner member visible.
QByteArray gzip(const QByteArray &data, int level = 6)
{
    z_stream z {};
    // Window bits of 15 plus 16 ask zlib for a gzip header and trailer instead of its own wrapper;
    // without the 16 the output would not begin as a gzip member.
    deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The bound is asked after the init, so it takes the level and the gzip wrapper into account.
    // The single deflate call with Z_FINISH below has no loop to supply more room, so the buffer
    // must hold the worst case.
    QByteArray out(qsizetype(deflateBound(&z, uLong(data.size()))) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    // Cuts the buffer to what was written. Left at full size, its zero bytes would lie between
    // members as bytes that belong to no member.
    out.resize(qsizetype(z.total_out));
    deflateEnd(&z);
    return out;
}

// The records of an uncompressed WARC, each whole with the blank lines after it.
QList<QByteArray> recordsOf(const QByteArray &file)
{
    QList<QByteArray> records;
    qsizetype at = 0;
    while (at < file.size()) {
        // A border is the blank lines followed by the next record's version line. The 4 keeps the
        // two line ends with the record before: found at 500, the record ends at 504 and the next
        // one starts there with WARC/1.0. No further border means the last record, which takes the
        // rest of the file.
        qsizetype next = file.indexOf("\r\n\r\nWARC/1.0\r\n", at);
        next = next < 0 ? file.size() : next + 4;
        records << file.mid(at, next - at);
        at = next;
    }
    return records;
}

// Framing with one member a record, as the crawl's own files have. A record's offset in such a
// file is the sum of the compressed sizes before it.
QByteArray gzipEach(const QList<QByteArray> &records)
{
    QByteArray out;
    for (const QByteArray &r : records)
        out += gzip(r);
    return out;
}

// Content-Length counts the body alone, not the two line ends that close the record. The type and
// address go into the header as they are, so they must hold no line breaks. The fixed date makes
// equal arguments give equal bytes.
QByteArray warcRecord(const QByteArray &type, const QByteArray &uri, const QByteArray &body)
{
    return "WARC/1.0\r\nWARC-Type: " + type + "\r\nWARC-Target-URI: " + uri
        + "\r\nWARC-Date: 2024-05-18T01:58:10Z\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body + "\r\n\r\n";
}

// Escapes only newline, quote and backslash. Other bytes pass through unchanged: badInput_data
// relies on this to get a lone Latin-1 byte into a title. Other control characters would make the
// JSON invalid, so callers must not pass them here.
QByteArray jsonString(const QByteArray &s)
{
    QByteArray out = "\"";
    for (char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += QByteArray(1, '\\') + c;
        else
            out += c;
    }
    return out + '"';
}

// One entry of a page's Links list. The defaults make it a plain anchor without rel, so most pages
// can be written with just an address and a text.
struct Link
{
    QByteArray url;
    QByteArray text;
    QByteArray path = "A@/href";
    QByteArray rel = {};
};

// A WAT metadata record of a response, laid out as the producer writes one.
QByteArray pageRecord(const QByteArray &url, const QByteArray &title, const QList<Link> &links, int status = 200,
    const QByteArray &headersJson = "{}", const QByteArray &base = {})
{
    QByteArray linkJson;
    for (const Link &l : links) {
        // The comma goes in front of an entry once there is one before it, so the list never ends
        // in a comma. An empty text or rel leaves its key out altogether instead of writing an
        // empty string, as for the image in linkFields.
        linkJson += QByteArray(linkJson.isEmpty() ? "" : ",") + "{\"path\":" + jsonString(l.path)
            + ",\"url\":" + jsonString(l.url) + (l.text.isEmpty() ? "" : ",\"text\":" + jsonString(l.text))
            + (l.rel.isEmpty() ? "" : ",\"rel\":" + jsonString(l.rel)) + "}";
    }
    // Offset 1234 and Deflate-Length 400 are what linkFields expects back as a row's warcOffset
    // and warcLength. The header and footer lengths are within the 400 and are not added to it.
    // The status is written as a string, and headersJson goes in raw, so it must be valid JSON
    // itself.
    const QByteArray body
        = "{\"Container\":{\"Filename\":\"CC-MAIN-test.warc.gz\",\"Compressed\":true,\"Offset\":\"1234\","
          "\"Gzip-Metadata\":{\"Deflate-Length\":\"400\",\"Header-Length\":\"10\",\"Footer-Length\":\"8\"}},"
          "\"Envelope\":{\"Format\":\"WARC\",\"WARC-Header-Metadata\":{\"WARC-Type\":\"response\","
          "\"WARC-Date\":\"2024-05-18T01:58:10Z\",\"WARC-Target-URI\":"
        + jsonString(url) + "},\"Payload-Metadata\":{\"HTTP-Response-Metadata\":{\"Response-Message\":{\"Status\":\""
        + QByteArray::number(status) + "\"},\"Headers\":" + headersJson
        + ",\"HTML-Metadata\":{\"Head\":{\"Title\":" + jsonString(title)
        + (base.isEmpty() ? "" : ",\"Base\":" + jsonString(base)) + "},\"Links\":[" + linkJson + "]}}}}}";
    // The outer record is of type metadata, while the envelope inside says response: the WAT
    // record describes the response. Both carry the same address.
    return warcRecord("metadata", url, body);
}

// True only when every byte was taken. The file is closed by the destructor, so its content is
// flushed when this returns. An existing file is replaced; a missing parent folder makes the open
// fail, so callers create folders first.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// What one extraction gave. The flag stays false if the filter, the file or the extraction itself
// refused, so a test checks it before it reads meaning into an empty list of rows.
struct Read
{
    std::vector<LinkRow> rows;
    RunInfo info;
    QStringList skips;
    bool ok = false;
};

// Runs the link extraction alone, with no run file and no index, so that a test can look at the
// rows and the skip notes directly. The temporary folder is deleted on return.
Read readWat(const QByteArray &bytes, const QStringList &sites, SiteScope scope = SiteScope::Site)
{
    QTemporaryDir dir;
    // Gzip and plain bytes both go under this name, without a .gz ending, so the tests that use it
    // need the framing to be told from the content.
    const QString path = dir.filePath(QStringLiteral("in.wat"));
    writeFile(path, bytes);
    Read r;
    const NameMatcher names;
    SiteFilter filter;
    QString error;
    if (!filter.setSites(sites, scope, names, &error))
        return r;
    FileSource source;
    if (!source.open(path, &error))
        return r;
    r.ok = extractLinks(source, filter, names, &r.info, &r.rows, nullptr, &error);
    // The notes are turned into QString here so that the tests can match them with startsWith and
    // print them with qPrintable.
    for (const std::string &note : r.info.skipNotes)
        r.skips << QString::fromStdString(note);
    return r;
}

// The text by which two indexes are compared. A folder that does not open gives the error as the
// text, so a comparison with a good index fails and shows why. Two failures could read alike, and
// so the tests that reuse one expected dump first look for a pages line in it.
std::string dumpOf(const QString &folder)
{
    PageIndex index;
    QString error;
    std::string out;
    if (!index.open(folder, &error) || !index.dump(&out, &error))
        return "cannot open: " + error.toStdString();
    return out;
}

// The figures a build's progress bar was last given.
class LastProgress final : public BuildProgress
{
public:
    // Each call overwrites the one before, so what is read after buildPages has returned are the
    // figures it ended on. The label and the last number are of no use to the one test that has
    // this.
    void update(const QString &, quint64 doneNow, quint64 totalNow, quint64) override
    {
        done = doneNow;
        total = totalNow;
    }
    void finished(const QString &, quint64, double) override { }
    // Starting from zero, a build that never reported would fail the comparison with the files'
    // size instead of passing by chance.
    quint64 done = 0, total = 0;
};

// Everything but the sites and the thread count keeps its default. Tests change the returned copy
// where they need more: partBytes and memory to force a file into parts, progress and base for
// streaming.
PagesOptions optionsFor(const QStringList &sites, int threads = 2)
{
    PagesOptions options;
    options.sites = sites;
    options.threads = threads;
    return options;
}

// Three small WAT files of pages linking to example.com and elsewhere.
void writeThreeFiles(const QString &folder)
{
    // Many expected numbers come from this shape: 3 files of 4 pages, each page with two links to
    // example.com (one through www), one to other.test and one to itself. For example.com alone
    // that is 12 linking pages and 24 links. With other.test chosen too it is 36 links, and 24
    // linking pages, as a page counts once for each site it links to.
    for (int f = 0; f < 3; ++f) {
        QList<QByteArray> records;
        for (int p = 0; p < 4; ++p) {
            const QByteArray page = "http://site" + QByteArray::number(f) + ".test/page" + QByteArray::number(p);
            records << pageRecord(page, "Page " + QByteArray::number(p),
                { { "http://example.com/a" + QByteArray::number(p), "to a" }, { "/local", "home" },
                    { "https://www.example.com/b", "to b", "A@/href", "nofollow" },
                    { "http://other.test/", "elsewhere" } });
        }
        // The number in the name sets the files' order, and command relies on part-0 being one of
        // them.
        writeFile(QDir(folder).filePath(QStringLiteral("part-%1.warc.wat.gz").arg(f)), gzipEach(records));
    }
}

struct ParsedPage
{
    bool ok = false;
    QStringList urls, titles, texts;
};

// Reads serve's answer with the parser the desktop program uses, so the tests check what a user
// would be shown and not the markup.
ParsedPage parseAnswer(const ServeReply &reply)
{
    ParsedPage p;
    GoogleSearchPage page(QStringLiteral("maps.google.com"));
    const QByteArray body = QByteArray::fromStdString(reply.body);
    // The answer must have status 200 as well as parse; with another status the parser is not run
    // at all.
    p.ok = reply.status == 200 && page.ParseFromHTML(CodePage::decode(body), QStringLiteral("www.google.com"));
    // Items counts from 1, so the loop includes Count. The three lists grow together: one position
    // names the same result in each of them.
    for (int i = 1; i <= page.Results()->Count(); ++i) {
        p.urls << page.Results()->Items(i)->URL();
        p.titles << page.Results()->Items(i)->Title();
        p.texts << page.Results()->Items(i)->Text();
    }
    return p;
}

} // namespace

// Qt Test runs each private slot as a test, after the slot of the same name ending in _data, and
// once for each row that one adds. A test declared outside this section would not run. The class
// has no fields: whatever files a test needs it makes in its own temporary folder, so the tests do
// not depend on each other's order.
class TestEngineCrawl : public QObject
{
    Q_OBJECT

private slots:
    void realSample_data();
    void realSample();
    void whirlwind2024();
    void resolve_data();
    void resolve();
    void quickHost_data();
    void quickHost();
    void scopes_data();
    void scopes();
    void linkFields();
    void badInput_data();
    void badInput();
    void listingEntries();
    void sampleIsFixed();
    void runFileDamage();
    void resumeGivesTheSameIndex();
    void deadTemporariesRemoved_data();
    void deadTemporariesRemoved();
    void killedBuildResumes_data();
    void killedBuildResumes();
    void runAndMergeModesGiveTheSameIndex();
    void partsGiveTheSameIndex_data();
    void partsGiveTheSameIndex();
    void notChosenSite();
    void rebuiltIndexIsServed();
    void damageIsReported();
    void indexOutgrowsItsMap();
    void ranksFromAGraph();
    void command();
    void streamedFromBase();
};

// Both rows share all the expected values of realSample, so the two framings must lead to the same
// index and the same answer.
void TestEngineCrawl::realSample_data()
{
    QTest::addColumn<bool>("gzipped");
    QTest::newRow("uncompressed") << false;
    QTest::newRow("one gzip member a record") << true;
}

// The done-when path: the 2014 sample through pages and serve's handler to the desktop's parser.
void TestEngineCrawl::realSample()
{
    QFETCH(bool, gzipped);
    QFile sample(kSampleWat);
    QVERIFY(sample.open(QIODevice::ReadOnly));
    const QByteArray plain = sample.readAll();
    QTemporaryDir dir;
    const QString wat
        = dir.filePath(gzipped ? QStringLiteral("sample.warc.wat.gz") : QStringLiteral("sample.warc.wat"));
    // The split is done for the plain row too, so that the count of 9 is known to be right before
    // stats.records is held against it.
    const QList<QByteArray> records = recordsOf(plain);
    QCOMPARE(records.size(), 9);
    QVERIFY(writeFile(wat, gzipped ? gzipEach(records) : plain));

    const QString indexFolder = dir.filePath(QStringLiteral("index"));
    PagesStats stats;
    QString error;
    // Of the whole sample only pages linking to this one site are kept. One page does, which makes
    // its every field easy to check below.
    QVERIFY2(buildPages(wat, indexFolder, optionsFor({ QStringLiteral("creativecommons.org") }), &stats, &error),
        qPrintable(error));
    QCOMPARE(stats.records, quint64(9));
    QCOMPARE(stats.skipped, quint64(0));
    // The run files stand in a folder beside the index while a build works and serve only to
    // resume it, so a finished build must leave none.
    QVERIFY(!QFileInfo::exists(indexFolder + QStringLiteral(".runs")));

    PageIndex index;
    QVERIFY2(index.open(indexFolder, &error), qPrintable(error));
    // Neither the temporary folder nor the file name given here holds the crawl's name, so it has
    // to come from the records.
    QCOMPARE(index.meta("crawl").value_or(""), std::string("CC-MAIN-2014-35"));
    QCOMPARE(index.sites().size(), std::size_t(1));
    QCOMPARE(index.sites()[0].pages, quint64(1));
    ReadError damage;
    PageEntry page;
    // The first number is the site's place in the index and the second the page's place within
    // that site, both from 0.
    QVERIFY(index.page(0, 0, &page, &damage));
    QCOMPARE(page.url, std::string("http://0pointer.de/photos/?gallery=Australia&photo=496"));
    QCOMPARE(page.title, std::string("Photos"));
    QCOMPARE(page.date, std::string("2014-08-21T05:52:58Z"));
    QCOMPARE(page.status, quint16(200));
    QCOMPARE(page.warcFile, std::string("CC-MAIN-20140820021334-00006-ip-10-180-136-8.ec2.internal.warc.gz"));
    QCOMPARE(page.warcOffset, quint64(2520));
    // The next record of that WARC starts at 5348: the member is Deflate-Length long, header and footer within.
    QCOMPARE(page.warcLength, quint64(5348 - 2520));
    // In order: target, the element and attribute the link stood in, its text, and its rel flags,
    // 0 for none. The whole value is searched for, so one wrong field makes the find fail.
    const PageLink license { "http://creativecommons.org/licenses/by-sa/3.0/", "A@/href",
        "Creative Commons Attribution-ShareAlike 3.0 License", 0 };
    const PageLink image { "http://creativecommons.org/images/public/somerights20.png", "IMG@/src",
        "Creative Commons License", 0 };
    QVERIFY(std::find(page.links.begin(), page.links.end(), license) != page.links.end());
    QVERIFY(std::find(page.links.begin(), page.links.end(), image) != page.links.end());
    QCOMPARE(page.links.size(), std::size_t(3)); // the two above and the image's own link without text
    const auto found = index.findPage(page.url, &damage);
    QCOMPARE(found.size(), std::size_t(1));

    const NameMatcher names;
    // The null graph means that no page has a rank; ranksFromAGraph covers the other case.
    const PageAnswers answers(index, names, nullptr);
    const ServeHandler handler(answers, names);
    // The colon of the link: operator is percent-encoded here, as a browser would send it. Other
    // tests send it bare, and both forms must be understood.
    const ParsedPage parsed = parseAnswer(handler.handle("GET", "/search?q=link%3Acreativecommons.org&num=10"));
    QVERIFY(parsed.ok);
    QCOMPARE(parsed.urls, QStringList { QStringLiteral("http://0pointer.de/photos/?gallery=Australia&photo=496") });
    QCOMPARE(parsed.titles, QStringList { QStringLiteral("Photos") });
    QVERIFY2(parsed.texts.value(0).contains(QLatin1String("Creative Commons Attribution-ShareAlike 3.0 License")),
        qPrintable(parsed.texts.value(0)));
    // Only the day of the capture date is looked for; the index itself keeps the time as well.
    QVERIFY(parsed.texts.value(0).contains(QLatin1String("2014-08-21")));
}

// The 2024 tutorial WAT (one gzip member a record): its request's metadata carries no links and is no page.
void TestEngineCrawl::whirlwind2024()
{
    QFile f(kWhirlwindWat);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // The Domain scope takes in every host under wikipedia.org. The counts below show that a
    // record which is no page is still counted as read, and is not counted as skipped: skipped is
    // for damage.
    const Read r = readWat(bytes, { QStringLiteral("wikipedia.org") }, SiteScope::Domain);
    QVERIFY(r.ok);
    QCOMPARE(r.info.records, quint64(2));
    QCOMPARE(r.info.pages, quint64(0));
    QCOMPARE(r.info.skipped, quint64(0));

    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("w.wat.gz")), bytes);
    FileSource source;
    QString error;
    QVERIFY(source.open(dir.filePath(QStringLiteral("w.wat.gz")), &error));
    // The second half reads the same bytes one record at a time, since the extraction reports only
    // counts. It shows that the two records are a warcinfo and the metadata of a request.
    WarcReader reader(source);
    WarcRecord record;
    QVERIFY(reader.next(&record));
    QCOMPARE(record.type, std::string_view("warcinfo"));
    QCOMPARE(record.offset, quint64(0));
    QVERIFY(reader.next(&record));
    QCOMPARE(record.targetUri, std::string_view("https://an.wikipedia.org/wiki/Escopete"));
    // In a compressed file the offset is a place in the compressed bytes, so the first record has
    // 0 and the second some later one.
    QVERIFY(record.offset > 0);
    QVERIFY(record.body.substr(0, 13) == "{\"Container\":");
    // The end of the file is told by false, the same value an unfinished read would give, so the
    // test has counted the records before it gets here.
    QVERIFY(!reader.next(&record));
    QVERIFY(reader.gzip());
}

void TestEngineCrawl::resolve_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("reference");
    QTest::addColumn<QString>("expected");
    const QString rfc = QStringLiteral("http://a/b/c/d;p?q");
    // RFC 3986, 5.4.1 and 5.4.2.
    const char *const cases[][2] = { { "g:h", "g:h" }, { "g", "http://a/b/c/g" }, { "./g", "http://a/b/c/g" },
        { "g/", "http://a/b/c/g/" }, { "/g", "http://a/g" }, { "//g", "http://g/" }, { "?y", "http://a/b/c/d;p?y" },
        { "g?y", "http://a/b/c/g?y" }, { "#s", "http://a/b/c/d;p?q" }, { "g#s", "http://a/b/c/g" },
        { ";x", "http://a/b/c/;x" }, { "", "http://a/b/c/d;p?q" }, { ".", "http://a/b/c/" }, { "./", "http://a/b/c/" },
        { "..", "http://a/b/" }, { "../g", "http://a/b/g" }, { "../..", "http://a/" }, { "../../g", "http://a/g" },
        { "../../../g", "http://a/g" }, { "/./g", "http://a/g" }, { "/../g", "http://a/g" },
        { "g.", "http://a/b/c/g." }, { "..g", "http://a/b/c/..g" }, { "./../g", "http://a/b/g" },
        { "g/./h", "http://a/b/c/g/h" }, { "g/../h", "http://a/b/c/h" }, { "g;x=1/../y", "http://a/b/c/y" } };
    for (const auto &c : cases)
        QTest::addRow("rfc %s", c[0]) << rfc << QString::fromLatin1(c[0]) << QString::fromLatin1(c[1]);
    // Spaces at the ends are trimmed and the newline inside is removed, not turned into a space:
    // the reference is read as b/c.
    QTest::newRow("html: spaces around and newlines inside")
        << QStringLiteral("http://x.test/a/") << QStringLiteral("  b\n/c ") << QStringLiteral("http://x.test/a/b/c");
    // After C++ unescaping the reference is two backslashes, y.test, a backslash and p.
    // Backslashes count as slashes, so this names another host and not a path on x.test.
    QTest::newRow("html: backslashes") << QStringLiteral("http://x.test/a/") << QStringLiteral("\\\\y.test\\p")
                                       << QStringLiteral("http://y.test/p");
    // Only the scheme changes case. The host keeps its capitals here, so whatever compares hosts
    // has to ignore case itself.
    QTest::newRow("scheme is lower-cased")
        << QStringLiteral("http://x.test/") << QStringLiteral("HTTPS://Y.test/P") << QStringLiteral("https://Y.test/P");
    // The base has an empty path, so the reference needs a slash put before it; plain joining
    // would give x.testg.
    QTest::newRow("host without path") << QStringLiteral("http://x.test") << QStringLiteral("g")
                                       << QStringLiteral("http://x.test/g");
    // Without a scheme and a host in the base there is nothing to resolve against, and the result
    // is an empty string rather than a guess.
    QTest::newRow("relative base is no base") << QStringLiteral("/a/b") << QStringLiteral("g") << QString();
}

void TestEngineCrawl::resolve()
{
    QFETCH(QString, base);
    QFETCH(QString, reference);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(UrlText::resolve(base.toStdString(), reference.toStdString())), expected);
}

void TestEngineCrawl::quickHost_data()
{
    // The pre-filter leaves links out unresolved: wherever it answers, the answer must be the resolved link's host.
    QTest::addColumn<QString>("reference");
    QTest::addColumn<bool>("answers");
    // The literals are taken as UTF-8, so a byte pair such as c3 a9 becomes one letter here and
    // the same two bytes again in quickHost.
    const auto row = [](const char *name, const char *reference, bool answers) {
        QTest::newRow(name) << QString::fromUtf8(reference) << answers;
    };
    // In this and the next six rows nothing unclear stands before the end of the host, so an
    // answer is due. Entities and escapes in the path or query cannot change the host.
    row("relative", "a/b.html", true);
    row("query with references", "/p?a=1&amp;b=2", true);
    row("escaped path", "/caf%C3%A9", true);
    row("raw UTF-8 path", "dir/caf\xc3\xa9", true);
    row("escapes after the host", "https://Y.Test/%C3%BC?x=1&y=2", true);
    row("protocol-relative, reference after the host", "//y.test/a&amp;b", true);
    row("other scheme with a reference", "mailto:a@y.test?subject=a&amp;b", true);
    // From here on entities spell parts of the address. This one decodes to //y.test/ and so names
    // y.test, but read undecoded it looks like a relative path, which would give the base's host.
    // The filter must decline instead.
    row("reference spelling the slashes", "&#47;&#47;y.test/", false);
    row("reference after one slash", "/&#47;y.test/", false);
    row("reference spelling the colon", "http&#58;//y.test/", false);
    row("reference inside the host", "http://y&#46;test/", false);
    // The escape stands for a dot, so the host as written is not the host that is meant.
    row("escape inside the host", "http://y%2Etest/", false);
    row("UTF-8 host", "http://caf\xc3\xa9.test/", false);
    // The entity is a slash that ends the host at y.test. Read raw, the host would seem to run on
    // to the later slash.
    row("reference ends the host", "https://y.test&#47;z.test/", false);
    // Decoded, a tab stands between the two slashes. With such characters dropped from an address,
    // as the newline is in resolve_data, the slashes meet and a host follows.
    row("entity tab between slashes", "/&#9;/y.test/", false);
    row("backslash anywhere", "/a\\b", false);
    // The backslash is at index 19, so a look at only the first few bytes would miss it. The rows
    // after this one put a control character, an entity and an escape far in for the same reason.
    row("backslash far in", "/abcdefghijklmnop/q\\r", false);
    row("control character far in", "/abcdefghijklmnop/q\x01r", false);
    row("reference far in, after the host", "http://y.test/abcdefghijklmnop?a=1&amp;b=2", true);
    row("escape far in, inside the host", "http://abcdefghijklmnop%2Ey.test/", false);
    // Decodes to ab:c, which has a scheme and no http host. Undecoded it would pass for a relative
    // path on the base's host.
    row("scheme-like start before a reference", "ab&#58;c", false);
}

void TestEngineCrawl::quickHost()
{
    QFETCH(QString, reference);
    QFETCH(bool, answers);
    const std::string base = "http://www.base.test/dir/page.html";
    const std::string ref = reference.toStdString();
    // The filter is given the raw reference and only the host of the page, without decoding or
    // resolving anything.
    const auto quick = UrlText::quickHost(ref, "www.base.test");
    QCOMPARE(quick.has_value(), answers);
    // Declining is a valid outcome and needs no further check. An answer must equal the host found
    // the long way, where entities are decoded before resolving, because they may spell the
    // slashes or the colon that resolving looks at.
    if (quick) {
        const std::string resolved = UrlText::resolve(base, UrlText::decodeEntities(ref));
        QCOMPARE(QString::fromStdString(*quick), QString::fromStdString(UrlText::httpHost(resolved)));
    }
}

void TestEngineCrawl::scopes_data()
{
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("site");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("kept");
    const QString e = QStringLiteral("exact"), s = QStringLiteral("site"), d = QStringLiteral("domain");
    // A page unrelated to the sites in the table, so that in the rows using it the target alone
    // decides.
    const QString out = QStringLiteral("http://elsewhere.test/");
    QTest::newRow("exact: the host") << e << QStringLiteral("www.example.com")
                                     << QStringLiteral("http://www.example.com/x") << out << true;
    QTest::newRow("exact: not without www")
        << e << QStringLiteral("www.example.com") << QStringLiteral("http://example.com/x") << out << false;
    QTest::newRow("exact: not a subdomain")
        << e << QStringLiteral("example.com") << QStringLiteral("http://blog.example.com/") << out << false;
    QTest::newRow("site: with www") << s << QStringLiteral("example.com") << QStringLiteral("https://www.example.com/")
                                    << out << true;
    // The site is given with www and the target has neither www nor lower case, and names a port.
    // None of the three may keep them from matching.
    QTest::newRow("site: without www") << s << QStringLiteral("www.example.com")
                                       << QStringLiteral("http://EXAMPLE.com:8080/") << out << true;
    QTest::newRow("site: not a subdomain")
        << s << QStringLiteral("example.com") << QStringLiteral("http://blog.example.com/") << out << false;
    // The target ends with the same letters as the site, so comparing ends of strings is not
    // enough: the match has to begin at a dot or at the start of the host.
    QTest::newRow("site: a longer name is another")
        << s << QStringLiteral("example.com") << QStringLiteral("http://notexample.com/") << out << false;
    QTest::newRow("domain: a subdomain") << d << QStringLiteral("www.example.co.uk")
                                         << QStringLiteral("http://a.b.example.co.uk/") << out << true;
    QTest::newRow("domain: the suffix is not the site")
        << d << QStringLiteral("example.co.uk") << QStringLiteral("http://co.uk/") << out << false;
    // The host fits even the widest scope, so it is the scheme alone that leaves this link out.
    QTest::newRow("any: another scheme") << d << QStringLiteral("example.com") << QStringLiteral("ftp://example.com/")
                                         << out << false;
    // From this row on the targets all fit, and the linking page decides: a link from within the
    // site is no backlink.
    QTest::newRow("site: from the site is internal")
        << s << QStringLiteral("example.com") << QStringLiteral("http://example.com/")
        << QStringLiteral("http://www.example.com/p") << false;
    // The exact scope is strict about the target only. A linking page on the www form of the same
    // site still counts as internal.
    QTest::newRow("exact: from the same site with www is internal")
        << e << QStringLiteral("example.com") << QStringLiteral("http://example.com/")
        << QStringLiteral("http://www.example.com/") << false;
    QTest::newRow("domain: from a subdomain is internal")
        << d << QStringLiteral("example.com") << QStringLiteral("http://example.com/")
        << QStringLiteral("http://blog.example.com/") << false;
    // The counterpart of the row above: under the site scope a subdomain is another site, so its
    // links count, while under the domain scope they do not.
    QTest::newRow("site: from a subdomain is a backlink")
        << s << QStringLiteral("example.com") << QStringLiteral("http://example.com/")
        << QStringLiteral("http://blog.example.com/") << true;
}

void TestEngineCrawl::scopes()
{
    QFETCH(QString, scope);
    QFETCH(QString, site);
    QFETCH(QString, target);
    QFETCH(QString, from);
    QFETCH(bool, kept);
    const QByteArray record = pageRecord(from.toUtf8(), "t", { { target.toUtf8(), "x" } });
    // The value is taken out without a check, so the scope names in the table must be ones that
    // scopeFromName knows.
    const Read r = readWat(record, { site }, *scopeFromName(scope.toStdString()));
    QVERIFY(r.ok);
    // The page has a single link, so there is one row or none. The check before this one holds in
    // both cases: a file without any kept link is no failure.
    QCOMPARE(r.rows.size(), std::size_t(kept ? 1 : 0));
}

// What a kept row carries: relative links resolved against <base>, references decoded, rel flags, redirects
// (a Location that is a list, as repeated headers are written now).
void TestEngineCrawl::linkFields()
{
    const QByteArray page = pageRecord("http://from.test/dir/page", "A &amp; B",
        { { "../a?x=1&amp;y=2", "  two\n  words ", "A@/href", "NoFollow sponsored" }, { "img.png", "", "IMG@/src" },
            { "mailto:x@example.com", "mail" } },
        200, "{}", "http://example.com/base/");
    // Of the two locations only the first leads to example.com; the relative one stays on
    // moved.test, which was not chosen. The row's kind is redirect, as there is no element it came
    // from.
    const QByteArray redirect
        = pageRecord("http://moved.test/", "", {}, 301, "{\"location\":[\"https://example.com/new\",\"/relative\"]}");
    // The two records are joined uncompressed, so this also covers the plain framing.
    const Read r = readWat(page + redirect, { QStringLiteral("example.com") });
    QVERIFY(r.ok);
    QCOMPARE(r.rows.size(), std::size_t(3));
    std::vector<LinkRow> rows = r.rows;
    // The order in which rows come out is not part of the check. Sorted, they go by linking page
    // and then target, which puts the a link before the one under base.
    std::sort(rows.begin(), rows.end());
    QCOMPARE(rows[0].from, std::string("http://from.test/dir/page"));
    QCOMPARE(rows[0].target, std::string("http://example.com/a?x=1&y=2"));
    QCOMPARE(rows[0].anchor, std::string("two words"));
    QCOMPARE(rows[0].title, std::string("A & B"));
    // Rel words are matched without regard to case, and each known word sets its own flag, so the
    // two are combined.
    QCOMPARE(rows[0].rel, std::uint8_t(RelNofollow | RelSponsored));
    QCOMPARE(rows[0].warcOffset, quint64(1234));
    QCOMPARE(rows[0].warcLength, quint64(400));
    QCOMPARE(rows[1].target, std::string("http://example.com/base/img.png"));
    QCOMPARE(rows[1].kind, std::string("IMG@/src"));
    QCOMPARE(rows[2].from, std::string("http://moved.test/"));
    QCOMPARE(rows[2].target, std::string("https://example.com/new"));
    QCOMPARE(rows[2].kind, std::string("redirect"));
    QCOMPARE(rows[2].status, quint16(301));
}

void TestEngineCrawl::badInput_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<quint64>("offset");
    // Most rows have the same form: a good member, the damaged one, a good member. The damage
    // therefore starts at the size of the first, and both good pages must survive it.
    const QByteArray before = gzip(pageRecord("http://one.test/", "one", { { "http://example.com/1", "1" } }));
    const QByteArray after = gzip(pageRecord("http://two.test/", "two", { { "http://example.com/2", "2" } }));
    const quint64 at = quint64(before.size());
    const QByteArray bad = gzip(pageRecord("http://bad.test/", "bad", { { "http://example.com/bad", "x" } }));
    // The following member begins in the middle of what the cut one would have held, so the reader
    // must find that start again by itself.
    QByteArray cut = bad.left(bad.size() / 2);
    QTest::newRow("a cut gzip member") << before + cut + after << QStringLiteral("cut-gzip") << at;
    QByteArray flipped = bad;
    // Exclusive or with a value other than zero is certain to change the byte. The size stays the
    // same, so here the member's end is where it was, unlike in the cut case.
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x55);
    QTest::newRow("a damaged gzip member") << before + flipped + after << QStringLiteral("cut-gzip") << at;
    QTest::newRow("junk between members")
        << before + QByteArray("junk!junk!") + after << QStringLiteral("not-gzip") << at;
    // The WARC framing and length are in order and only the body is bad, so the damage shows up
    // later than in the gzip rows, when the JSON is parsed.
    QTest::newRow("JSON that does not parse") << before
            + gzip(warcRecord("metadata", "http://bad.test/", "{\"Envelope\":{\"HTTP-Response-Metadata\": [")) + after
                                              << QStringLiteral("bad-json") << at;
    // On its own the byte e9 is no valid UTF-8. The helper passes it through unescaped, so it
    // reaches the reader as a title would from a badly encoded page.
    QByteArray latin1 = pageRecord("http://bad.test/", "caf\xe9", { { "http://example.com/bad", "x" } });
    QTest::newRow("a title that is not UTF-8") << before + gzip(latin1) + after << QStringLiteral("not-utf8") << at;
    // The bracket opens an address literal that is never closed, so the page has no usable address
    // to file its links under.
    QTest::newRow("a page address that does not parse")
        << before + gzip(pageRecord("http://[broken/", "bad", { { "http://example.com/bad", "x" } })) + after
        << QStringLiteral("bad-url") << at;
    QTest::newRow("no Content-Length") << before + gzip("WARC/1.0\r\nWARC-Type: metadata\r\n\r\n{}") + after
                                       << QStringLiteral("bad-header") << at;
    // The body alone is 100 bytes over the limit, so the record is too large however its header is
    // counted. Being all spaces, it compresses to a small member: it is the unpacked size that
    // must be limited.
    const QByteArray huge(qsizetype(WarcReader::kMaxRecordBytes) + 100, ' ');
    QTest::newRow("a record over 16 MiB")
        << before + gzip(warcRecord("metadata", "http://bad.test/", huge)) + after << QStringLiteral("too-large") << at;
    // Uncompressed: a record's offset is its own first byte.
    const QByteArray one = pageRecord("http://one.test/", "one", { { "http://example.com/1", "1" } });
    const QByteArray two = pageRecord("http://two.test/", "two", { { "http://example.com/2", "2" } });
    QTest::newRow("uncompressed: a record over 16 MiB") << one + warcRecord("metadata", "http://bad.test/", huge) + two
                                                        << QStringLiteral("too-large") << quint64(one.size());
    // With no length the end of the record is unknown, and the next one can be found only by its
    // own first line.
    QTest::newRow("uncompressed: a header without a length")
        << one + QByteArray("WARC/1.0\r\nWARC-Type: metadata\r\n\r\nxx\r\n\r\n") + two << QStringLiteral("bad-header")
        << quint64(one.size());
}

// Each kind of damage costs its own record and nothing else, and is counted and named with its offset.
void TestEngineCrawl::badInput()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, kind);
    QFETCH(quint64, offset);
    const Read r = readWat(file, { QStringLiteral("example.com") });
    QVERIFY(r.ok);
    QStringList targets;
    for (const LinkRow &row : r.rows)
        targets << QString::fromStdString(row.target);
    // Sorted because the check is about which links survived, not the order they were read in.
    targets.sort();
    QCOMPARE(targets, QStringList({ QStringLiteral("http://example.com/1"), QStringLiteral("http://example.com/2") }));
    QCOMPARE(r.info.skipped, quint64(1));
    // This looks only for the kind's presence in the map. Together with the total of 1 above it
    // means that the damage was counted once and under this kind.
    QCOMPARE(r.info.skippedByKind.count(kind.toStdString()), std::size_t(1));
    QCOMPARE(r.skips.size(), 1);
    QVERIFY2(r.skips[0].startsWith(QStringLiteral("offset %1:").arg(offset)), qPrintable(r.skips[0]));
}

// A listing names files under its own folder: entries outside it or of another scheme are named, not read; a
// file listed twice (here again with a CRLF ending, and as its address) is read once.
void TestEngineCrawl::listingEntries()
{
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("crawl-data/CC-MAIN-2024-22/segments/1/wat"));
    // The first file stands under the folder with its full key. The second lies directly beside
    // the listing, although its entry is a longer address, so a flat download is found by file
    // name too.
    const QString key = QStringLiteral("crawl-data/CC-MAIN-2024-22/segments/1/wat/a.warc.wat.gz");
    QVERIFY(
        writeFile(dir.filePath(key), gzip(pageRecord("http://one.test/", "one", { { "http://example.com/1", "1" } }))));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("b.warc.wat.gz")), gzip(pageRecord("http://two.test/", "two", {}))));
    // Eight lines in all: a good key, three that must not be followed, an address whose file is at
    // hand, a key with no file, and the first key twice more in other forms.
    const QByteArray listing = key.toUtf8()
        + "\n../outside.warc.wat.gz\n/etc/passwd\ns3://bucket/x.warc.wat.gz\n"
          "https://data.test/crawl-data/CC-MAIN-2024-22/segments/2/wat/b.warc.wat.gz\n"
          "crawl-data/CC-MAIN-2024-22/segments/3/wat/missing.warc.wat.gz\n"
        + key.toUtf8() + "\r\nhttps://data.test/" + key.toUtf8() + "\n";
    const QString paths = dir.filePath(QStringLiteral("wat.paths.gz"));
    QVERIFY(writeFile(paths, gzip(listing)));
    WatSource source;
    QString error;
    QVERIFY2(findWatFiles(paths, std::nullopt, &source, &error), qPrintable(error));
    QCOMPARE(source.files.size(), std::size_t(2));
    QCOMPARE(source.files[0].key, key);
    QCOMPARE(source.files[1].path, dir.filePath(QStringLiteral("b.warc.wat.gz")));
    // Eight lines less the two repeats. The four refused entries count as listed, so a user can
    // see how much of a listing was read.
    QCOMPARE(source.listed, quint64(6));
    QCOMPARE(source.crawl, QStringLiteral("CC-MAIN-2024-22"));
    QCOMPARE(source.refused.size(), 4);
    QVERIFY(source.refused[0].contains(QLatin1String("../outside")));
    QVERIFY(source.refused[1].contains(QLatin1String("/etc/passwd")));
    QVERIFY(source.refused[2].contains(QLatin1String("s3://")));
    QVERIFY(source.refused[3].contains(QLatin1String("missing")));

    PagesStats stats;
    QVERIFY2(buildPages(paths, dir.filePath(QStringLiteral("index")), optionsFor({ QStringLiteral("example.com") }),
                 &stats, &error),
        qPrintable(error));
    // The second file's only page has no links, so the one link is from the first. The index still
    // records two files, since it was read.
    QCOMPARE(stats.links, quint64(1));
    QCOMPARE(stats.refused.size(), 4);
    PageIndex index;
    QVERIFY(index.open(dir.filePath(QStringLiteral("index")), &error));
    QCOMPARE(index.meta("files").value_or(""), std::string("2"));
    QCOMPARE(index.meta("listed").value_or(""), std::string("6"));
    QCOMPARE(index.meta("crawl").value_or(""), std::string("CC-MAIN-2024-22"));
}

// A sample keeps files by their names: the same files in any order, a larger share keeping a smaller's files.
void TestEngineCrawl::sampleIsFixed()
{
    // The choice depends on a key alone, so the counts are near the share and not equal to it:
    // about 1000 of 10000 for ten percent and 100 for one. The keys are fixed, so the result is
    // the same at each run.
    int ten = 0, tenAndOne = 0, one = 0;
    for (int i = 0; i < 10000; ++i) {
        const QString key
            = QStringLiteral("crawl-data/CC-MAIN-2024-22/segments/%1/wat/file-%2.warc.wat.gz").arg(i % 97).arg(i);
        const bool inTen = sampleKeeps(key, 10);
        const bool inOne = sampleKeeps(key, 1);
        ten += inTen;
        one += inOne;
        tenAndOne += inTen && inOne;
    }
    QVERIFY2(ten > 800 && ten < 1200, qPrintable(QString::number(ten)));
    QVERIFY2(one > 50 && one < 150, qPrintable(QString::number(one)));
    // Every key in the small sample is also in the large one exactly when the count of both equals
    // the count of the small one.
    QCOMPARE(tenAndOne, one);
    QVERIFY(sampleKeeps(QStringLiteral("any"), 100));
}

void TestEngineCrawl::runFileDamage()
{
    QTemporaryDir dir;
    const QString run = dir.filePath(QStringLiteral("a.qvrun"));
    // The rows are given in the wrong order on purpose, so that reading them back shows the
    // sorting.
    std::vector<LinkRow> rows(2);
    rows[0].from = "http://b.test/";
    rows[0].target = "http://example.com/";
    rows[1].from = "http://a.test/";
    rows[1].target = "http://example.com/x";
    RunInfo info;
    info.source = "a.warc.wat.gz";
    info.sites = { "example.com" };
    QString error;
    QVERIFY2(RunFile::write(run, info, &rows, &error), qPrintable(error));
    // Nothing else is left in the folder, so the temporary file that was written first is gone by
    // the time write returns.
    QVERIFY(QDir(dir.path()).entryList(QDir::Files) == QStringList { QStringLiteral("a.qvrun") });
    RunInfo back;
    QVERIFY2(RunFile::verify(run, &back, &error), qPrintable(error));
    QCOMPARE(back.links, quint64(2));
    RunReader reader;
    QVERIFY(reader.open(run, &error));
    LinkRow row;
    QVERIFY(reader.next(&row));
    QCOMPARE(row.from, std::string("http://a.test/")); // sorted when written
    QFile f(run);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    const qsizetype at = bytes.indexOf("http://b.test/");
    bytes[at + 7] = 'c';
    f.seek(0);
    f.write(bytes);
    f.close();
    QVERIFY(!RunFile::verify(run, &back, &error));
    QVERIFY2(error.contains(QLatin1String("checksum")), qPrintable(error));
    // The file now lacks its last 30 bytes. Damage of this sort is what a full disk or a killed
    // copy leaves, and it must be refused as well.
    QVERIFY(f.resize(bytes.size() - 30));
    QVERIFY(!RunFile::verify(run, &back, &error));
}

// A build killed after some files leaves their whole runs (and a half-written one); started again it reads only
// the rest, a damaged run among them, and gives the index a build in one go gives.
void TestEngineCrawl::resumeGivesTheSameIndex()
{
    QTemporaryDir dir;
    const QString wats = dir.filePath(QStringLiteral("wats"));
    QDir().mkpath(wats);
    writeThreeFiles(wats);
    const QStringList sites { QStringLiteral("example.com"), QStringLiteral("other.test") };
    PagesStats whole;
    QString error;
    QVERIFY2(
        buildPages(wats, dir.filePath(QStringLiteral("whole")), optionsFor(sites), &whole, &error), qPrintable(error));
    QCOMPARE(whole.files, quint64(3));
    // The page's own local link is on no chosen site, so three of its four links are kept.
    QCOMPARE(whole.links, quint64(3 * 4 * 3));
    // A page is counted once for each chosen site it links to: its two links to example.com make
    // one linking page there, and other.test a second.
    QCOMPARE(whole.linkingPages, quint64(3 * 4 * 2));

    // What a killed build leaves beside its index: whole runs, one cut short by a failing disk, a temporary file.
    const QString index = dir.filePath(QStringLiteral("resumed"));
    // Must be the name buildPages itself uses, the index folder's with .runs added, or the
    // prepared runs would not be found.
    const QString runs = index + QStringLiteral(".runs");
    QVERIFY(QDir().mkpath(runs));
    WatSource source;
    QVERIFY(findWatFiles(wats, std::nullopt, &source, &error));
    // The runs are written with the same sites as the build below, since runs made for other sites
    // cannot go into the same index.
    for (std::size_t i = 0; i < 2; ++i) {
        RunInfo info;
        QVERIFY(writeRun(
            source.files[i], QDir(runs).filePath(runFileName(source.files[i].key)), optionsFor(sites), &info, &error));
    }
    QFile cut(QDir(runs).filePath(runFileName(source.files[1].key)));
    QVERIFY(cut.resize(cut.size() / 2));
    // The third file has nothing but this temporary file. Its name goes on after the run's, so it
    // must not be taken for a run.
    QVERIFY(writeFile(QDir(runs).filePath(runFileName(source.files[2].key) + QStringLiteral(".tmp-99999")), "half"));

    PagesStats resumed;
    QVERIFY2(buildPages(wats, index, optionsFor(sites), &resumed, &error), qPrintable(error));
    // Only the first file's run can be used again. The second was cut and the third never
    // finished, so both are read anew.
    QCOMPARE(resumed.resumed, quint64(1));
    QCOMPARE(dumpOf(index), dumpOf(dir.filePath(QStringLiteral("whole"))));
    QVERIFY(!QFileInfo::exists(runs));
}

// The temporary files a build clears in its runs folder at start: this machine's, of processes that no longer
// run; never another machine's (the folder may be shared with a cluster) nor a running process's.
void TestEngineCrawl::deadTemporariesRemoved_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("removed");
    const QString own = RunFile::temporarySuffix();
    // Keeps everything up to the process number, with the hyphen before it. The search goes from
    // the end because a machine's name may hold hyphens: .tmp-box-1-4711 gives .tmp-box-1- and the
    // number 4711.
    const QString host = own.left(own.lastIndexOf(u'-') + 1);
    // Above the kernel's highest process number: no process has it.
    const QString gone = QStringLiteral("4194305");
    const QString run = runFileName(QStringLiteral("crawl-data/x/wat/a.warc.wat.gz"));
    QTest::newRow("this machine, process gone") << run + host + gone << true;
    QTest::newRow("this machine, a part, process gone") << run + ".part-3" + host + gone << true;
    // The suffix as it stands names the test's own process, which is surely running.
    QTest::newRow("this machine, process running") << run + own << false;
    QTest::newRow("another machine") << run + ".tmp-another-machine.example-" + gone << false;
    // The number is that of a process running here, but on another machine it says nothing; the
    // machine's name has to be compared before the number means anything.
    QTest::newRow("another machine, same number")
        << run + ".tmp-another-machine.example-" + own.mid(host.size()) << false;
    // Without a machine the process number cannot be judged, so the file is kept.
    QTest::newRow("no machine named") << run + ".tmp-" + gone << false;
    QTest::newRow("a run") << run << false;
}

void TestEngineCrawl::deadTemporariesRemoved()
{
    QFETCH(QString, name);
    QFETCH(bool, removed);
    QTemporaryDir dir;
    // A finished run is in the folder in every case, to show that clearing up leaves it alone and
    // does not count it.
    const QString other = dir.filePath(runFileName(QStringLiteral("crawl-data/x/wat/b.warc.wat.gz")));
    QVERIFY(writeFile(dir.filePath(name), "half"));
    QVERIFY(writeFile(other, "whole"));
    QCOMPARE(RunFile::removeDeadTemporaries(dir.path()), removed ? 1 : 0);
    QCOMPARE(QFileInfo::exists(dir.filePath(name)), !removed);
    QVERIFY(QFileInfo::exists(other));
}

void TestEngineCrawl::runAndMergeModesGiveTheSameIndex()
{
    QTemporaryDir dir;
    const QString wats = dir.filePath(QStringLiteral("wats"));
    QDir().mkpath(wats);
    writeThreeFiles(wats);
    const QStringList sites { QStringLiteral("www.example.com"), QStringLiteral("other.test") };
    PagesStats whole;
    QString error;
    QVERIFY2(
        buildPages(wats, dir.filePath(QStringLiteral("whole")), optionsFor(sites), &whole, &error), qPrintable(error));

    // One WAT file a task, each run written on its own, in any order, one of them twice; then the merge.
    WatSource source;
    QVERIFY(findWatFiles(wats, std::nullopt, &source, &error));
    QStringList runs;
    // The index is unsigned, so it is tested before it is lowered: with three files the body sees
    // 2, 1, 0. The first entry of the list is thus the run of the last file.
    for (std::size_t i = source.files.size(); i-- > 0;) {
        RunInfo info;
        const QString run = dir.filePath(QStringLiteral("runs/%1.qvrun").arg(i));
        QDir().mkpath(dir.filePath(QStringLiteral("runs")));
        QVERIFY2(writeRun(source.files[i], run, optionsFor(sites), &info, &error), qPrintable(error));
        runs << run;
    }
    // The same source under a second file name. The merge has to know it by what the run says of
    // itself, or its links would be counted twice; the file count of 3 below shows this.
    QFile::copy(runs[0], dir.filePath(QStringLiteral("runs/copy.qvrun")));
    PagesStats merged;
    QVERIFY2(
        mergeRuns({ dir.filePath(QStringLiteral("runs")) }, dir.filePath(QStringLiteral("merged")), &merged, &error),
        qPrintable(error));
    QCOMPARE(merged.files, quint64(3));
    const std::string expected = dumpOf(dir.filePath(QStringLiteral("whole")));
    QVERIFY(expected.find("pages ") != std::string::npos);
    QCOMPARE(dumpOf(dir.filePath(QStringLiteral("merged"))), expected);
    // More runs than may be open at once: merged in rounds, to the same index, nothing of the rounds left.
    PagesStats rounds;
    QVERIFY2(
        mergeRuns({ dir.filePath(QStringLiteral("runs")) }, dir.filePath(QStringLiteral("rounds")), &rounds, &error, 2),
        qPrintable(error));
    QCOMPARE(dumpOf(dir.filePath(QStringLiteral("rounds"))), expected);
    // The exact list of files of a finished store: its table of contents and one file for each of
    // the four tables. Anything a merge round left behind would make the lists differ.
    QStringList storeFiles { QLatin1String(SegmentFormat::kTocName) };
    for (std::uint32_t table = 0; table < 4; ++table)
        storeFiles << QString::fromStdString(SegmentFormat::fileName(table, 0));
    storeFiles.sort();
    QCOMPARE(QDir(dir.filePath(QStringLiteral("rounds"))).entryList(QDir::Files, QDir::Name), storeFiles);
    // Rows beyond the memory given go out to parts while a file is read: the same runs, the same index.
    PagesOptions small = optionsFor(sites);
    // A limit of one byte is passed by the first row, so the way through parts is taken even with
    // these small files.
    small.memory = 1;
    PagesStats spilled;
    QVERIFY2(buildPages(wats, dir.filePath(QStringLiteral("spilled")), small, &spilled, &error), qPrintable(error));
    QCOMPARE(dumpOf(dir.filePath(QStringLiteral("spilled"))), expected);

    // Runs of other sites do not merge with these.
    RunInfo info;
    const QString other = dir.filePath(QStringLiteral("other.qvrun"));
    QVERIFY(writeRun(source.files[0], other, optionsFor({ QStringLiteral("third.test") }), &info, &error));
    // The two runs are of different WAT files, so it is their sites and not a repeated source that
    // makes the merge refuse.
    QVERIFY(!mergeRuns({ runs[0], other }, dir.filePath(QStringLiteral("mixed")), &merged, &error));
    QVERIFY2(error.contains(QLatin1String("other sites")), qPrintable(error));
}

void TestEngineCrawl::partsGiveTheSameIndex_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("whole members") << QString();
    QTest::newRow("cut members") << QStringLiteral("cut");
    QTest::newRow("bytes that are no member") << QStringLiteral("junk");
    // Stored uncompressed, a record holding a gzip member shows it as is: a part may take it for a start.
    QTest::newRow("a member inside a member") << QStringLiteral("nested");
}

// A file read in parts on several threads gives the index, counts and notes of reading it whole.
void TestEngineCrawl::partsGiveTheSameIndex()
{
    QFETCH(QString, damage);
    QTemporaryDir dir;
    // The file's name does not hold the crawl, so this first record supplies it. It is read in one
    // of the parts only, yet the dump has to match in full.
    QByteArray file = gzip(warcRecord("warcinfo", {},
        R"({"Envelope":{"WARC-Header-Metadata":{"WARC-Type":"warcinfo"},"Payload-Metadata":{"WARC-Info-Metadata":{"isPartOf":"CC-MAIN-2024-22"}}}})"));
    for (int p = 0; p < 60; ++p) {
        const QByteArray n = QByteArray::number(p);
        QByteArray member = gzip(pageRecord("http://site" + n + ".test/page", "Page " + n,
            { { "http://example.com/a" + n, "to a" }, { "/local", "home" },
                { "https://www.example.com/b?x=1&amp;y=" + n, "to b", "A@/href", "nofollow" },
                { "http://other.test/", "elsewhere" } }));
        // Hits pages 3, 10 and so on to 59, the last one. The file therefore also ends in a cut
        // member, with no later start to go on from.
        if (damage == QLatin1String("cut") && p % 7 == 3)
            member.chop(member.size() / 2);
        // The junk goes before a whole member, so the page itself must still be found and only the
        // stray bytes noted.
        if (damage == QLatin1String("junk") && p % 9 == 4)
            member.prepend(QByteArray(300, 'x'));
        // The outer record is stored at level 0, so the start of the inner gzip member stands in
        // the file as plain bytes. A part beginning there would read the Inner page, which read
        // whole is mere content of another record and must give no rows. The spaces keep it away
        // from the borders.
        if (damage == QLatin1String("nested") && p % 5 == 2)
            member.prepend(gzip(warcRecord("resource", "http://site" + n + ".test/archive.gz",
                                    QByteArray(200, ' ')
                                        + gzip(pageRecord("http://inner" + n + ".test/", "Inner",
                                            { { "http://example.com/inner", "inner" } }))
                                        + QByteArray(200, ' ')),
                0));
        file += member;
    }
    const QString wat = dir.filePath(QStringLiteral("in.warc.wat.gz"));
    QVERIFY(writeFile(wat, file));
    const QStringList sites { QStringLiteral("example.com") };
    PagesOptions whole = optionsFor(sites, 4);
    // A part size of four times the file means that it is not divided, which gives the result the
    // others are measured by.
    whole.partBytes = std::uint64_t(file.size()) * 4;
    PagesStats wholeStats;
    QString error;
    QVERIFY2(buildPages(wat, dir.filePath(QStringLiteral("whole")), whole, &wholeStats, &error), qPrintable(error));
    const std::string expected = dumpOf(dir.filePath(QStringLiteral("whole")));
    QVERIFY(expected.find("pages ") != std::string::npos);
    // Cut and junk must be noted as damage; the nested case is valid input and must not be.
    QCOMPARE(wholeStats.skipped > 0, !damage.isEmpty() && damage != QLatin1String("nested"));
    // The different sizes move the borders to other places within the members. With each, one
    // memory limit leaves the rows in memory and the other sends them out to part files.
    for (const int partBytes : { 300, 1000, 4000 }) {
        for (const quint64 memory : { quint64(1) << 30, quint64(1) }) {
            PagesOptions parts = optionsFor(sites, 4);
            parts.partBytes = std::uint64_t(partBytes);
            parts.memory = memory;
            const QString index = dir.filePath(QStringLiteral("parts-%1-%2").arg(partBytes).arg(memory));
            PagesStats stats;
            QVERIFY2(buildPages(wat, index, parts, &stats, &error), qPrintable(error));
            QCOMPARE(dumpOf(index), expected);
            // Compares the notes' text and order too, so offsets must be given within the whole
            // file and not within a part.
            QCOMPARE(stats.notes, wholeStats.notes);
            QCOMPARE(stats.skippedByKind, wholeStats.skippedByKind);
        }
    }
}

// A site that was not chosen is told as such; the chosen site's www name answers as the site.
void TestEngineCrawl::notChosenSite()
{
    QTemporaryDir dir;
    const QString wats = dir.filePath(QStringLiteral("wats"));
    QDir().mkpath(wats);
    writeThreeFiles(wats);
    PagesStats stats;
    QString error;
    QVERIFY(buildPages(
        wats, dir.filePath(QStringLiteral("index")), optionsFor({ QStringLiteral("example.com") }), &stats, &error));
    PageIndex index;
    QVERIFY(index.open(dir.filePath(QStringLiteral("index")), &error));
    const NameMatcher names;
    const PageAnswers answers(index, names, nullptr);
    const ServeHandler handler(answers, names);
    // A site that is not in the index gets an ordinary results page with status 200, so the asking
    // program can parse it, and the reason stands in the text.
    const ServeReply other = handler.handle("GET", "/search?q=link:unchosen.test");
    QCOMPARE(other.status, 200);
    QVERIFY(other.body.find("did not match any documents") != std::string::npos);
    QVERIFY(other.body.find("unchosen.test was not chosen") != std::string::npos);
    // The start counts from 0 and skips ten of the twelve pages, so of the five asked for only two
    // are left.
    const ParsedPage www = parseAnswer(handler.handle("GET", "/search?q=link:www.example.com&num=5&start=10"));
    QVERIFY(www.ok);
    QCOMPARE(www.urls.size(), 2); // 12 linking pages, from the 11th
    // Pages come in the order of their addresses: four of site0, four of site1, and then page0 and
    // page1 of site2 make ten.
    QCOMPARE(www.urls[0], QStringLiteral("http://site2.test/page2"));
    QVERIFY2(www.texts[0].contains(QLatin1String("nofollow")), qPrintable(www.texts[0]));
    const ServeReply rank = handler.handle("GET", "/tbr?q=info:http://site2.test/page2");
    QCOMPARE(rank.status, 200);
    QVERIFY(rank.body.empty()); // no graph given: no rank
}

// A page index rebuilt into the folder serve reads is answered from once it is whole; meanwhile every answer
// is the old index's or the new one's, never a mix or an error.
void TestEngineCrawl::rebuiltIndexIsServed()
{
    QTemporaryDir dir;
    const QString before = dir.filePath(QStringLiteral("before")), after = dir.filePath(QStringLiteral("after"));
    QDir().mkpath(before);
    QDir().mkpath(after);
    writeThreeFiles(before);
    writeThreeFiles(after);
    // The second folder has the same twelve pages and one more, so the old and the new answer can
    // be told apart by this one address.
    writeFile(QDir(after).filePath(QStringLiteral("part-9.warc.wat.gz")),
        gzip(pageRecord("http://newcomer.test/", "New", { { "http://example.com/new", "fresh" } })));
    const QString index = dir.filePath(QStringLiteral("index"));
    const QStringList sites { QStringLiteral("example.com") };
    PagesStats stats;
    QString error;
    QVERIFY2(buildPages(before, index, optionsFor(sites), &stats, &error), qPrintable(error));

    const NameMatcher names;
    const ArchiveSettings archive;
    LivePages live;
    // Each newly opened index gets its own ServePages. The function holds references to the names
    // and the settings, so these are declared before the object that keeps it and outlive it.
    live.setMake([&] { return std::make_shared<ServePages>(names, nullptr, archive); });
    // With no interval the folder is looked at on every request, so the first question after the
    // build must see the new index. A longer one could still give the old answer there.
    live.setCheckInterval(std::chrono::milliseconds(0));
    QVERIFY2(live.open(index, &error), qPrintable(error));
    const ServeHandler handler(live, names);
    const char *query = "/search?q=link:example.com&num=100";
    // Taken before the build starts, as one of the two answers that are allowed while it runs.
    const ServeReply old = handler.handle("GET", query);
    const ParsedPage oldPage = parseAnswer(old);
    QVERIFY(oldPage.ok);
    QCOMPARE(oldPage.urls.size(), 12);
    QVERIFY(!oldPage.urls.contains(QStringLiteral("http://newcomer.test/")));

    std::atomic<bool> building { true };
    // Distinct answers only: the reader may ask many thousand times while the build runs.
    std::set<std::string> seen;
    std::set<int> statuses;
    // Asks without pause while the other thread replaces the index. The two sets are touched by
    // this thread alone until it is joined, so they need no lock.
    std::thread reader([&] {
        while (building.load()) {
            const ServeReply reply = handler.handle("GET", query);
            statuses.insert(reply.status);
            seen.insert(reply.body);
        }
    });
    const bool rebuilt = buildPages(after, index, optionsFor(sites), &stats, &error);
    // The flag is cleared and the thread joined before the result is checked. A failing check
    // returns from the test at once, and destroying a thread that was not joined would end the
    // whole program.
    building = false;
    reader.join();
    QVERIFY2(rebuilt, qPrintable(error));

    const ServeReply now = handler.handle("GET", query);
    const ParsedPage newPage = parseAnswer(now);
    QVERIFY(newPage.ok);
    QCOMPARE(newPage.urls.size(), 13);
    QVERIFY(newPage.urls.contains(QStringLiteral("http://newcomer.test/")));
    // Also fails if the reader never got to ask, as the set would then be empty.
    QCOMPARE(statuses, std::set<int>({ 200 }));
    for (const std::string &body : seen)
        QVERIFY(body == old.body || body == now.body);
}

// With a graph index beside it, a linking page has its host's rank there, in the rank answer and in the
// description; a host the graph lacks has none.
void TestEngineCrawl::ranksFromAGraph()
{
    QTemporaryDir dir;
    const QString wats = dir.filePath(QStringLiteral("wats"));
    QDir().mkpath(wats);
    writeThreeFiles(wats);
    // Hosts are written in reverse in a graph release, so test.site1 is site1.test. site2 is left
    // out on purpose, for the case of a host without a rank.
    QVERIFY(SmallRelease::write(dir.filePath(QStringLiteral("release")), { "test.site1", "test.site0", "com.example" },
        { { "test.site0", "com.example" }, { "test.site1", "com.example" } }));
    IndexBuildOptions build;
    build.threads = 1;
    IndexBuildStats built;
    QString error;
    QVERIFY2(buildIndex(
                 dir.filePath(QStringLiteral("release")), dir.filePath(QStringLiteral("graph")), build, &built, &error),
        qPrintable(error));
    PagesStats stats;
    QVERIFY(buildPages(
        wats, dir.filePath(QStringLiteral("pages")), optionsFor({ QStringLiteral("example.com") }), &stats, &error));
    LinkIndex graphIndex;
    QVERIFY(graphIndex.open(dir.filePath(QStringLiteral("graph")), &error));
    const IndexGraph graph(graphIndex);
    PageIndex index;
    QVERIFY(index.open(dir.filePath(QStringLiteral("pages")), &error));
    const NameMatcher names;
    const PageAnswers answers(index, names, &graph);
    const ServeHandler handler(answers, names);
    // The rank follows the place in the release's list, counted from 0 and out of three: site1 is
    // first, site0 second. It belongs to the host, so each page of a host has the same one.
    QCOMPARE(handler.handle("GET", "/tbr?q=info:http://site1.test/page3").body,
        ResultsPages::rankAnswer(IndexFormat::rankOf(0, 3)).toStdString());
    QCOMPARE(handler.handle("GET", "/tbr?q=info:http://site0.test/page0").body,
        ResultsPages::rankAnswer(IndexFormat::rankOf(1, 3)).toStdString());
    QVERIFY(handler.handle("GET", "/tbr?q=info:http://site2.test/page0").body.empty());
    const ParsedPage first = parseAnswer(handler.handle("GET", "/search?q=link:example.com&num=1"));
    // Although site1 is ranked before it, site0 comes first: results go by address, and the rank
    // is only shown with them.
    QCOMPARE(first.urls, QStringList { QStringLiteral("http://site0.test/page0") });
    QVERIFY2(
        first.texts[0].contains(QStringLiteral("rank %1 of 10 in the domain graph").arg(IndexFormat::rankOf(1, 3))),
        qPrintable(first.texts[0]));
}

// The command: its end line says what was kept and what was skipped, naming the file and offset above it; a
// usage error is status 2 with the reason.
void TestEngineCrawl::command()
{
    QTemporaryDir dir;
    const QString wats = dir.filePath(QStringLiteral("wats"));
    QDir().mkpath(wats);
    writeThreeFiles(wats);
    QFile first(QDir(wats).filePath(QStringLiteral("part-0.warc.wat.gz")));
    QVERIFY(first.open(QIODevice::Append));
    const QByteArray cut = gzip(pageRecord("http://cut.test/", "cut", { { "http://example.com/cut", "x" } }));
    // The size is taken before the write, so it is the place where the cut member begins, which
    // the command has to report.
    const qint64 offset = first.size();
    first.write(cut.left(cut.size() / 2));
    first.close();
    QProcess pages;
    // Runs the built program itself, so that its arguments, output and exit status are covered and
    // not only the functions behind them.
    pages.start(QStringLiteral(QUORVANE_ENGINE),
        { QStringLiteral("pages"), wats, dir.filePath(QStringLiteral("index")), QStringLiteral("--site"),
            QStringLiteral("example.com"), QStringLiteral("--threads"), QStringLiteral("2") });
    QVERIFY(pages.waitForFinished(60000));
    const QString out = QString::fromUtf8(pages.readAllStandardOutput());
    QCOMPARE(pages.exitCode(), 0);
    QVERIFY2(out.contains(QStringLiteral("skipped: part-0.warc.wat.gz offset %1: a gzip member cut short").arg(offset)),
        qPrintable(out));
    // The numbers are those of the three files alone; the cut page adds neither a page nor a link,
    // and its file still counts as read.
    QVERIFY2(out.contains(QLatin1String("kept 24 links from 12 linking pages to example.com, of 12 pages in 3 of 3 "
                                        "files")),
        qPrintable(out));
    QVERIFY2(out.contains(QLatin1String("skipped 1 cut or damaged gzip members")), qPrintable(out));
    QProcess info;
    info.start(QStringLiteral(QUORVANE_ENGINE), { QStringLiteral("info"), dir.filePath(QStringLiteral("index")) });
    QVERIFY(info.waitForFinished(60000));
    const QString said = QString::fromUtf8(info.readAllStandardOutput());
    QCOMPARE(info.exitCode(), 0);
    QVERIFY2(said.contains(QLatin1String("files: 3 of 3 (sample 100%)")), qPrintable(said));
    QVERIFY2(said.contains(QLatin1String("site: example.com, 12 linking pages, 24 links")), qPrintable(said));
    QVERIFY2(said.contains(QLatin1String("skipped 1")), qPrintable(said));

    QProcess wrong;
    // No site is given, which is a mistake in the command line and has a status of its own, apart
    // from a build that failed.
    wrong.start(QStringLiteral(QUORVANE_ENGINE), { QStringLiteral("pages"), wats, dir.filePath(QStringLiteral("i2")) });
    QVERIFY(wrong.waitForFinished(60000));
    QCOMPARE(wrong.exitCode(), 2);
    QVERIFY(wrong.readAllStandardError().contains("name at least one --site"));
}

// A listing's files streamed from a data host (--base) give the index their local copies give, and the
// progress counts their bytes as a local build counts its files'.
void TestEngineCrawl::streamedFromBase()
{
    QTemporaryDir dir;
    const QString served = dir.filePath(QStringLiteral("served"));
    // The folder repeats the path of the listing's keys, so that the base address followed by a
    // key is the address of a file.
    const QString wats = served + QStringLiteral("/crawl-data/CC-MAIN-2024-22/segments/1/wat");
    QVERIFY(QDir().mkpath(wats));
    writeThreeFiles(wats);
    QByteArray listing;
    for (const QString &name : QDir(wats).entryList(QDir::Files, QDir::Name))
        listing += "crawl-data/CC-MAIN-2024-22/segments/1/wat/" + name.toUtf8() + '\n';
    const QString paths = served + QStringLiteral("/wat.paths.gz");
    QVERIFY(writeFile(paths, gzip(listing)));
    QProcess server;
    // Port 0 lets the system choose a free one, so parallel runs do not collide. Python must not
    // buffer its output, or the line that tells the port would not arrive. The server listens on
    // the loopback address only.
    server.start(QStringLiteral("python3"),
        { QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("0"),
            QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), served });
    QVERIFY(server.waitForStarted(30000));
    QByteArray said;
    // The start line may come in pieces, so reading goes on until its end is seen or nothing has
    // come for 30 seconds.
    while (!said.contains(") ...") && server.waitForReadyRead(30000))
        said += server.readAllStandardOutput();
    const qsizetype at = said.indexOf(" port ");
    QVERIFY2(at > 0, said.constData());
    // The 6 is the length of the word port with its two spaces. The number goes up to the next
    // space: from port 8000 (http it takes 8000.
    const int port = said.mid(at + 6, said.indexOf(' ', at + 6) - at - 6).toInt();
    QVERIFY(port > 0);

    // The compressed sizes on disk, which is what progress counts both for local files and for
    // streamed ones.
    quint64 fileBytes = 0;
    for (const QFileInfo &file : QDir(wats).entryInfoList(QDir::Files))
        fileBytes += quint64(file.size());

    const QStringList sites { QStringLiteral("example.com") };
    PagesStats local, streamed;
    QString error;
    LastProgress localProgress, streamedProgress;
    PagesOptions localOptions = optionsFor(sites);
    localOptions.progress = &localProgress;
    // Without a base the same listing finds the copies that lie under its own folder.
    QVERIFY2(buildPages(paths, dir.filePath(QStringLiteral("local")), localOptions, &local, &error), qPrintable(error));
    PagesOptions options = optionsFor(sites);
    options.progress = &streamedProgress;
    options.base = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    QVERIFY2(
        buildPages(paths, dir.filePath(QStringLiteral("streamed")), options, &streamed, &error), qPrintable(error));
    // Stopped before the comparisons, which need only the finished indexes.
    server.kill();
    server.waitForFinished(30000);
    QCOMPARE(streamed.files, quint64(3));
    QCOMPARE(dumpOf(dir.filePath(QStringLiteral("streamed"))), dumpOf(dir.filePath(QStringLiteral("local"))));
    QCOMPARE(localProgress.done, fileBytes);
    QCOMPARE(localProgress.total, fileBytes);
    QCOMPARE(streamedProgress.done, fileBytes);
    QCOMPARE(streamedProgress.total, fileBytes);
}

void TestEngineCrawl::killedBuildResumes_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("killed outright") << int(SIGKILL);
    // Ctrl+C is a stop the user asked for, not a failure of the file being read.
    QTest::newRow("Ctrl+C") << int(SIGINT);
}

// A build killed between files, started again, reads only the files without a whole run and gives the index of
// a build in one go.
void TestEngineCrawl::killedBuildResumes()
{
    QFETCH(int, signal);
    QTemporaryDir dir;
    const QString wats = dir.filePath(QStringLiteral("wats"));
    QDir().mkpath(wats);
    // 40 files of 300 pages with 41 links each are about 490,000 links to parse, meant to keep the
    // build busy long enough to be stopped between files.
    constexpr int kFiles = 40;
    for (int f = 0; f < kFiles; ++f) {
        QByteArray file;
        for (int p = 0; p < 300; ++p) {
            const QByteArray page = "http://from" + QByteArray::number(f) + ".test/" + QByteArray::number(p);
            QList<Link> links;
            // These links stay on the page's own host and are never kept. They cost time to read
            // without making the index large.
            for (int l = 0; l < 40; ++l)
                links.append({ "/local/" + QByteArray::number(l), "local " + QByteArray::number(l) });
            links.append({ "http://example.com/" + QByteArray::number(p % 7), "to example" });
            file += gzip(pageRecord(page, "Page", links));
        }
        QVERIFY(
            writeFile(QDir(wats).filePath(QStringLiteral("f-%1.warc.wat.gz").arg(f, 3, 10, QLatin1Char('0'))), file));
    }
    // With one thread the files are finished one after another, so runs appear singly and there is
    // a moment when some exist and others do not.
    const QStringList args { QStringLiteral("pages"), wats, dir.filePath(QStringLiteral("index")),
        QStringLiteral("--site"), QStringLiteral("example.com"), QStringLiteral("--threads"), QStringLiteral("1") };
    QProcess first;
    first.start(QStringLiteral(QUORVANE_ENGINE), args);
    QVERIFY(first.waitForStarted(30000));
    const QDir runs(dir.filePath(QStringLiteral("index.runs")));
    QElapsedTimer waited;
    waited.start();
    // Waits for two finished runs. A run still being written has a further ending after .qvrun and
    // does not match the filter, so it is not counted.
    while (first.state() == QProcess::Running && waited.elapsed() < 60000
        && runs.entryList({ QStringLiteral("*.qvrun") }, QDir::Files).size() < 2)
        QThread::usleep(500);
    // On a fast machine the build may be over first. There is then nothing to resume, and the test
    // is skipped rather than failed.
    if (first.state() != QProcess::Running)
        QSKIP("the build ended before it could be killed");
    ::kill(pid_t(first.processId()), signal);
    QVERIFY(first.waitForFinished(30000));
    // The index folder appears only once it is whole, so a stopped build leaves no half-made index
    // that could be opened.
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("index"))));
    if (signal == SIGINT) {
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        // 130 is 128 plus the number of SIGINT, 2, as shells report a program ended by Ctrl+C. The
        // program handles the signal and exits by itself, hence the normal exit above.
        QCOMPARE(first.exitCode(), 130);
        const QByteArray said = first.readAllStandardOutput() + first.readAllStandardError();
        QVERIFY2(said.contains("stopped; run the same command again to go on"), said.constData());
        QVERIFY2(!said.contains("cancelled") && !said.contains(".warc.wat.gz"), said.constData());
    }

    QProcess again;
    // The same arguments name the same index folder, and it is by that name that the runs left
    // before are found.
    again.start(QStringLiteral(QUORVANE_ENGINE), args);
    QVERIFY(again.waitForFinished(120000));
    QCOMPARE(again.exitCode(), 0);
    const QString out = QString::fromUtf8(again.readAllStandardOutput());
    const qsizetype at = out.indexOf(QLatin1String(" files read before)"));
    QVERIFY2(at > 0, qPrintable(out));
    // Reads the count from text such as (2 files read before). The search goes back from the
    // phrase to the nearest bracket, and the first word after it is the number.
    const int before = out.mid(out.lastIndexOf(QLatin1Char('('), at) + 1).section(QLatin1Char(' '), 0, 0).toInt();
    // At least one run was used again and at least one file was left to read; otherwise nothing
    // was resumed.
    QVERIFY2(before >= 1 && before < kFiles, qPrintable(out));

    PagesStats whole;
    QString error;
    QVERIFY(buildPages(
        wats, dir.filePath(QStringLiteral("whole")), optionsFor({ QStringLiteral("example.com") }), &whole, &error));
    QCOMPARE(dumpOf(dir.filePath(QStringLiteral("index"))), dumpOf(dir.filePath(QStringLiteral("whole"))));
}

// A page whose value was changed on disk fails its checksum: check names it, and serve answers 500 rather
// than a page without it.
void TestEngineCrawl::damageIsReported()
{
    QTemporaryDir dir;
    const QString wats = dir.filePath(QStringLiteral("wats"));
    QDir().mkpath(wats);
    writeThreeFiles(wats);
    const QString folder = dir.filePath(QStringLiteral("index"));
    PagesStats stats;
    QString error;
    QVERIFY(buildPages(wats, folder, optionsFor({ QStringLiteral("example.com") }), &stats, &error));
    // The index is first shown to be sound, so that what is found later can only come from the
    // byte changed below.
    QProcess sound;
    sound.start(QStringLiteral(QUORVANE_ENGINE), { QStringLiteral("check"), folder });
    QVERIFY(sound.waitForFinished(60000));
    QCOMPARE(sound.exitCode(), 0);
    QVERIFY(sound.readAllStandardOutput().contains("sound (a page index: 12 linking pages, 24 links)"));

    // The pages are stored deflated: the block to damage is found by its stored bytes, which dump shows.
    QByteArray block;
    {
        // The index is opened in a block of its own, so that it is closed again before its file is
        // changed.
        PageIndex whole;
        QVERIFY(whole.open(folder, &error));
        std::string dump;
        QVERIFY(whole.dump(&dump, &error));
        const std::size_t line = dump.find("\npages ");
        QVERIFY(line != std::string::npos);
        // The 7 skips the line break, the word pages and its space. The next space ends the key,
        // and the value in hex begins after it.
        const std::size_t value = dump.find(' ', line + 7) + 1;
        block = QByteArray::fromHex(QByteArray::fromStdString(dump.substr(value, dump.find(' ', value) - value)));
    }
    QVERIFY(block.size() > 16);
    QFile data(QDir(folder).filePath(QString::fromStdString(SegmentFormat::fileName(1, 0))));
    QVERIFY(data.open(QIODevice::ReadWrite));
    QByteArray bytes = data.readAll();
    const qsizetype at = bytes.indexOf(block);
    QVERIFY(at > 0);
    // The block must occur just once, or the byte might be changed in some other place than the
    // one that was looked up.
    QCOMPARE(bytes.indexOf(block, at + 1), qsizetype(-1));
    // Flips one bit in the middle of the block, which leaves all sizes and positions as they were.
    bytes[at + block.size() / 2] = char(bytes[at + block.size() / 2] ^ 0x20);
    data.seek(0);
    data.write(bytes);
    data.close();

    PageIndex index;
    // Opening still succeeds, since a block's checksum is tested when the block is read.
    QVERIFY(index.open(folder, &error));
    QStringList found;
    QCOMPARE(index.check([&found](const std::string &what) { found << QString::fromStdString(what); }), quint64(1));
    // The store's block checksum finds it first, and names the table and the block.
    QVERIFY2(found.value(0).contains(QLatin1String("\"pages\"")), qPrintable(found.join(u'|')));
    const NameMatcher names;
    const PageAnswers answers(index, names, nullptr);
    const ServeHandler handler(answers, names);
    // Asking for 100 results takes in all twelve pages, so the damaged block cannot be missed.
    QCOMPARE(handler.handle("GET", "/search?q=link:example.com&num=100").status, 500);
    QProcess damaged;
    damaged.start(QStringLiteral(QUORVANE_ENGINE), { QStringLiteral("check"), folder });
    QVERIFY(damaged.waitForFinished(60000));
    QCOMPARE(damaged.exitCode(), 1);
    QVERIFY(damaged.readAllStandardOutput().contains("damaged; build the index again with quorvane-engine pages"));

    // An index of an older format (its one LMDB file) is refused, not read as this one.
    const QString older = dir.filePath(QStringLiteral("older"));
    QVERIFY(QDir().mkpath(older));
    // Builds a small store by hand with LMDB itself, holding just a format entry, as nothing else
    // here writes that format.
    MDB_env *env = nullptr;
    MDB_txn *txn = nullptr;
    MDB_dbi meta = 0;
    QCOMPARE(mdb_env_create(&env), MDB_SUCCESS);
    // Has to come before the environment is opened; without it a named database such as meta could
    // not be made.
    mdb_env_set_maxdbs(env, 8);
    QCOMPARE(mdb_env_open(env, QFile::encodeName(older).constData(), 0, 0644), MDB_SUCCESS);
    QCOMPARE(mdb_txn_begin(env, nullptr, 0, &txn), MDB_SUCCESS);
    QCOMPARE(mdb_dbi_open(txn, "meta", MDB_CREATE, &meta), MDB_SUCCESS);
    char key[] = "format", format[] = "pages-4";
    // The sizes leave out the closing zero of the C strings, which is not part of the stored key
    // or value.
    MDB_val k { sizeof key - 1, key }, v { sizeof format - 1, format };
    QCOMPARE(mdb_put(txn, meta, &k, &v, 0), MDB_SUCCESS);
    QCOMPARE(mdb_txn_commit(txn), MDB_SUCCESS);
    mdb_env_close(env);
    // Told by no store of its own: the commands open it as a graph index, which refuses it the same way.
    QVERIFY(!PageIndex::isPageIndex(older));
    PageIndex old;
    QVERIFY(!old.open(older, &error));
    QVERIFY2(
        error.contains(QLatin1String("older format")) && error.endsWith(u"build the index again"), qPrintable(error));
    QProcess refused;
    refused.start(QStringLiteral(QUORVANE_ENGINE), { QStringLiteral("check"), older });
    QVERIFY(refused.waitForFinished(60000));
    QVERIFY(refused.exitCode() != 0);
    const QByteArray said = refused.readAllStandardOutput() + refused.readAllStandardError();
    QVERIFY2(said.contains("older format") && said.contains("build the index again"), said.constData());
}

// An index of many store blocks, addresses in no order: every page reads back whole by its ordinal and its address
// (under LMDB a put that found the map full once ended the build with MDB_BAD_TXN).
void TestEngineCrawl::indexOutgrowsItsMap()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("pages"));
    QVERIFY(QDir().mkpath(folder));
    PageIndexWriter writer;
    QString error;
    // The size hint of 1 MiB is far less than what is written; the check of more than 4 MiB after
    // finish shows that it was outgrown.
    QVERIFY2(writer.create(folder, &error, std::size_t(1) << 20), qPrintable(error));
    // Makes an entry from its number alone, so that the reading loop can make the expected page
    // again instead of keeping 30,000 of them.
    const auto entryOf = [](std::uint32_t n) {
        PageEntry e;
        // A multiplicative hash spreads the addresses over the whole key range.
        e.url = "http://p" + std::to_string((n * 2654435761u) % 1000003u) + ".test/" + std::to_string(n);
        // Letters that do not repeat, so that the pages fill the map deflated too.
        std::uint32_t state = n * 2246822519u + 1;
        for (int i = 0; i < 200; ++i) {
            // A linear congruential step in 32-bit unsigned arithmetic, where overflow wraps by
            // definition. The letter is taken from the top eight bits, since the low bits of such
            // a sequence repeat quickly.
            state = state * 1664525u + 1013904223u;
            e.title.push_back(char('a' + (state >> 24) % 26));
        }
        e.date = "2024-05-18T01:58:10Z";
        e.warcFile = "CC-MAIN-test.warc.gz";
        e.warcOffset = n * 1000ull;
        e.warcLength = 900 + n % 100;
        e.status = 200;
        e.links.push_back(PageLink { "http://site.test/" + std::to_string(n), "A@/href", std::string(100, 'x'), 0 });
        return e;
    };
    constexpr std::uint32_t count = 30000;
    // Pages must be given their ordinals from 0 upwards, though their addresses jump about; the
    // lookup by address therefore has to be sorted by the writer.
    for (std::uint32_t n = 0; n < count; ++n)
        QVERIFY2(writer.addPage(0, n, entryOf(n), &error), qPrintable(error));
    // The writer is used directly here, so the entries that buildPages would set are set by hand.
    // The site's value is its name, its pages and its links with tabs between; both numbers are
    // the same because each page has one link.
    QVERIFY(writer.setMeta("site.0", "site.test\t" + std::to_string(count) + "\t" + std::to_string(count), &error)
        && writer.setMeta("kind", "pages", &error) && writer.setMeta("scope", "site", &error)
        && writer.setMeta("sites", "1", &error) && writer.setMeta("crawl", "CC-MAIN-test", &error));
    QVERIFY2(writer.finish(&error), qPrintable(error));
    // The shift binds more tightly than the comparison, so the size is compared with 4 MiB.
    QVERIFY(QFileInfo(QDir(folder).filePath(QString::fromStdString(SegmentFormat::fileName(1, 0)))).size() > 4 << 20);

    PageIndex index;
    QVERIFY2(index.open(folder, &error), qPrintable(error));
    // Reads the whole store, while the loop below takes every seventh page. Anything found is
    // printed, as the count alone would not say what is wrong.
    QCOMPARE(index.check([](const std::string &what) { qWarning("%s", what.c_str()); }), quint64(0));
    ReadError damage;
    for (std::uint32_t n = 0; n < count; n += 7) {
        PageEntry read;
        QVERIFY(index.page(0, n, &read, &damage));
        QVERIFY(read == entryOf(n));
        const auto found = index.findPage(entryOf(n).url, &damage);
        QCOMPARE(found.size(), std::size_t(1));
        // The second part of a found pair is the page's ordinal, so looking up an address leads
        // back to the number it was written under.
        QCOMPARE(found[0].second, n);
    }
    // One error object is passed to every read and looked at once at the end, so a damage met on
    // the way is not lost.
    QVERIFY(!damage.failed());
}

// Gives a main with a core application and no display, which is enough for the processes and
// timers used here. The moc output is included after it because the class with Q_OBJECT is
// declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestEngineCrawl)
#include "tst_enginecrawl.moc"
