// The gap over a page index, on pages in memory: which hosts link to which competitors, with which pages and
// anchors, whether they link to you, in which order, and how the answer is written out.
#include "query/PageGap.h"
#include "query/QueryOutput.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <map>

namespace {

// Builds a page that holds exactly one link, with a fixed crawl time and link source. `rel` is
// stored as the raw flag byte: the value 1 is what outputs() expects to read back as "nofollow".
PageGapPage page(const char *url, const char *title, const char *target, const char *anchor, std::uint8_t rel = 0)
{
    return { url, title, "2014-08-21T04:21:14Z", { { target, anchor, "A@/href", rel } } };
}

// Four chosen sites: three competitors and you.
struct Pages
{
    std::map<QString, int> sites { { QStringLiteral("a.com"), 0 }, { QStringLiteral("www.a.com"), 0 },
        { QStringLiteral("b.com"), 1 }, { QStringLiteral("c.com"), 2 }, { QStringLiteral("you.com"), 3 } };
    // Keyed by the site linked to, not by the linking host. Read by host: x.org links to 0, 1 and
    // 2; y.net to 0, 1 and 3 (you); z.io to 0 alone. So a minimum of 2 competitors gives two rows
    // and a minimum of 1 gives three.
    std::map<int, std::vector<PageGapPage>> pages {
        { 0,
            { page("http://x.org/1", "X one", "http://a.com/", "A from x", 1),
                page("https://X.org:8443/2", "X two", "http://a.com/p", "A again"),
                page("http://y.net/a", "Y", "http://a.com/", "A from y"),
                page("http://z.io/", "Z", "http://a.com/", "z") } },
        { 1,
            { page("http://x.org/3", "X three", "http://b.com/", "B from x"),
                page("http://y.net/b", "Y b", "http://b.com/", "B") } },
        { 2, { page("http://x.org/4", "X four", "http://c.com/", "C from x", 4) } },
        { 3, { page("http://y.net/c", "Y you", "http://you.com/", "you") } },
    };
    // Left empty, the source has no rankOf at all, which is a different case from a rankOf that
    // knows no host.
    std::map<std::string, int> ranks;
    // Counts the calls of the `pages` callback, failed ones included, so a test can tell whether
    // reading went on after an error.
    int reads = 0;
    bool failing = false;

    // The callbacks keep a pointer to this fixture, so it must outlive the source. Pages added
    // later are seen by a source already made, but whether rankOf is set is decided here: after
    // filling `ranks` from empty, call source() again.
    PageGapSource source()
    {
        PageGapSource s;
        // An address outside the map gives no site, which is how a site that was not chosen shows
        // itself to the gap.
        s.siteOf = [this](const QString &address) -> std::optional<int> {
            const auto found = sites.find(address);
            return found == sites.end() ? std::nullopt : std::optional<int>(found->second);
        };
        s.pages = [this](int site, const std::function<void(const PageGapPage &)> &visit, QString *error) {
            ++reads;
            // Fails before the first visit, so no page of the failing site reaches the caller; the
            // reason goes out through `error`.
            if (failing) {
                *error = QStringLiteral("damaged page 3 of site %1").arg(site);
                return false;
            }
            for (const PageGapPage &p : pages[site])
                visit(p);
            return true;
        };
        // The numbers must stay in step with `sites` above; a number other than 0, 1 or 2 is named
        // you.com.
        s.siteName = [](int site) {
            return std::string(site == 0 ? "a.com" : site == 1 ? "b.com" : site == 2 ? "c.com" : "you.com");
        };
        if (!ranks.empty())
            s.rankOf = [this](std::string_view host) {
                const auto found = ranks.find(std::string(host));
                // A host without a rank gives -1, below the ranks the tests hand out.
                return found == ranks.end() ? -1 : found->second;
            };
        return s;
    }
};

// Keeps the order of the pages, so comparing its result checks their order as well as which pages
// are there.
QStringList urlsOf(const std::vector<PageGapPage> &pages)
{
    QStringList out;
    for (const PageGapPage &p : pages)
        out << QString::fromStdString(p.url);
    return out;
}

// The order here fixes the positions in an answer: a.com is bit 0 of `competitors` and element 0
// of `pageCounts` and `pages`, c.com is bit 2 and element 2.
const QStringList Them { QStringLiteral("a.com"), QStringLiteral("b.com"), QStringLiteral("c.com") };

} // namespace

// Each test that asks for a gap makes its own Pages, so the tests may change the fixture freely
// and do not depend on the order in which they run. A slot named with _data fills the rows for the
// slot of the same name without it.
class TestEnginePageGap : public QObject
{
    Q_OBJECT

private slots:
    void prospectsWithTheirPages();
    void limitsAndOrder();
    void sitesNotChosen();
    void aFailedReadIsNoAnswer();
    void outputs();
    void hosts_data();
    void hosts();
    void jsonTextAsQtReadsIt_data();
    void jsonTextAsQtReadsIt();
};

void TestEnginePageGap::prospectsWithTheirPages()
{
    Pages fixture;
    // The last two arguments are the minimum of competitors a host must link to, here 2, and the
    // limit on rows, where 0 means no limit.
    const PageGapAnswer answer = pageGapOf(fixture.source(), QStringLiteral("you.com"), Them, 2, 0);
    QVERIFY(answer.error.isEmpty());
    QCOMPARE(answer.total, quint64(2));
    QCOMPARE(answer.rows.size(), std::size_t(2));

    // x.org links to all three (its two pages to a.com under one host, port and case aside), not to you.
    const PageGapRow &x = answer.rows[0];
    QCOMPARE(x.site, std::string("x.org"));
    QCOMPARE(x.count, 3);
    QCOMPARE(x.competitors, std::uint16_t(0b111));
    QVERIFY(!x.linksYou);
    QCOMPARE(x.pageCounts, std::vector<quint64>({ 2, 1, 1 }));
    // Only the host is folded for grouping. The address itself stays as it was crawled, with its
    // capital X and its port.
    QCOMPARE(urlsOf(x.pages[0]), QStringList({ "http://x.org/1", "https://X.org:8443/2" }));
    QCOMPARE(urlsOf(x.pages[2]), QStringList({ "http://x.org/4" }));
    QCOMPARE(x.pages[0][0].title, std::string("X one"));
    QCOMPARE(x.pages[0][0].links[0].anchor, std::string("A from x"));
    QCOMPARE(x.pages[0][0].links[0].rel, std::uint8_t(1));

    // y.net links to two and to you; z.io to one only, below the minimum.
    const PageGapRow &y = answer.rows[1];
    QCOMPARE(y.site, std::string("y.net"));
    // Bits 0 and 1 are a.com and b.com; bit 2 stays clear because y.net has no page that links to
    // c.com.
    QCOMPARE(y.competitors, std::uint16_t(0b011));
    QVERIFY(y.linksYou);
    // A competitor the host does not link to still has its place, with an empty list and a count
    // of 0, so the positions keep matching Them.
    QVERIFY(y.pages[2].empty());
    QCOMPARE(y.pageCounts[2], quint64(0));

    // With a minimum of 1, z.io comes in as the third row. It is last because it links to one
    // competitor, against three for x.org and two for y.net.
    const PageGapAnswer all = pageGapOf(fixture.source(), QStringLiteral("you.com"), Them, 1, 0);
    QCOMPARE(all.total, quint64(3));
    QCOMPARE(all.rows.back().site, std::string("z.io"));
}

void TestEnginePageGap::limitsAndOrder()
{
    Pages fixture;
    // Pages a competitor are cut, their count is not.
    PageGapAnswer answer = pageGapOf(fixture.source(), QStringLiteral("you.com"), Them, 1, 0, 1);
    QCOMPARE(answer.rows[0].pages[0].size(), std::size_t(1));
    QCOMPARE(answer.rows[0].pageCounts[0], quint64(2));

    // The limit cuts rows after ordering: most competitors, then best rank, then name.
    fixture.pages[2].push_back(page("http://y.net/d", "Y c", "http://c.com/", "C from y"));
    // With these pages w.biz, x.org and y.net each link to all three competitors, so the count no
    // longer separates them and the next rules of the order decide. z.io still links to one and
    // falls below the minimum of 3.
    fixture.pages[2].push_back(page("http://w.biz/", "W", "http://c.com/", "w"));
    fixture.pages[0].push_back(page("http://w.biz/a", "W", "http://a.com/", "w"));
    fixture.pages[1].push_back(page("http://w.biz/b", "W", "http://b.com/", "w"));
    answer = pageGapOf(fixture.source(), QStringLiteral("you.com"), Them, 3, 0);
    QCOMPARE(answer.total, quint64(3));
    QCOMPARE(answer.rows[0].site, std::string("w.biz")); // no ranks: by name
    fixture.ranks = { { "x.org", 2 }, { "y.net", 7 }, { "w.biz", 5 } };
    // A higher number is the better rank: y.net has 7, w.biz 5 and x.org 2. The limit of 2 drops
    // x.org, while the total stays 3 because it counts the rows before the cut.
    answer = pageGapOf(fixture.source(), QStringLiteral("you.com"), Them, 3, 2);
    QVERIFY(answer.ranked);
    QCOMPARE(answer.total, quint64(3));
    QCOMPARE(answer.rows.size(), std::size_t(2));
    QCOMPARE(answer.rows[0].site, std::string("y.net"));
    QCOMPARE(answer.rows[0].rank, 7);
    QCOMPARE(answer.rows[1].site, std::string("w.biz"));
    // After sorting and cutting, a row must still carry its own pages; this would fail if the
    // pages were matched to rows by their earlier positions.
    QCOMPARE(urlsOf(answer.rows[1].pages[2]), QStringList({ "http://w.biz/" }));
}

void TestEnginePageGap::sitesNotChosen()
{
    Pages fixture;
    const PageGapAnswer answer = pageGapOf(fixture.source(), QStringLiteral("elsewhere.com"),
        { QStringLiteral("a.com"), QStringLiteral("www.a.com"), QStringLiteral("nope.org"), QStringLiteral("b.com") },
        2, 0);
    QVERIFY(!answer.you.site);
    QCOMPARE(answer.them[1].sameAs, 0);
    QVERIFY(!answer.them[2].site);
    QVERIFY(answer.anyCompetitorMatched());
    // a.com is counted once however often it is named: x.org and y.net link to two.
    QCOMPARE(answer.total, quint64(2));
    for (const PageGapRow &r : answer.rows) {
        // Four names come down to two sites, a.com and b.com. Were the second name for a.com
        // counted too, x.org would show 3.
        QCOMPARE(r.count, 2);
        // `linksYou` is false here although the truth is unknown. Whoever writes the answer out
        // must look at `you.site` first, which the checks on the table, CSV and JSON below hold
        // them to.
        QVERIFY(!r.linksYou);
    }
    // The problem with your own address comes first, then those of the competitors in the order
    // they were named. The text counts competitors from 1, while `sameAs` counts from 0.
    const std::vector<std::string> problems = pageGapProblems(answer);
    QCOMPARE(problems.size(), std::size_t(3));
    QVERIFY(problems[0].find("elsewhere.com is not a chosen site") == 0);
    QVERIFY(problems[1].find("same site as competitor 1") != std::string::npos);
    QVERIFY(problems[2].find("nope.org is not a chosen site") == 0);
    // Whether a host links to a site not chosen is not known: no row may say it does not.
    const std::string table = pageGapTable(answer);
    QVERIFY2(table.find("not to you") == std::string::npos, table.c_str());
    // The second 2 is the number of distinct competitors matched, not the four names that were
    // asked for.
    QVERIFY2(table.find("x.org  links to 2 of 2, to you not known") != std::string::npos, table.c_str());
    QVERIFY2(table.find("whether they link to you is not known") != std::string::npos, table.c_str());
    const std::string csv = pageGapCsv(answer);
    // Searching backwards from position 0 can only match at the start, so this asks whether the
    // CSV begins with the problem as a comment line.
    QVERIFY2(csv.rfind("# elsewhere.com is not a chosen site", 0) == 0, csv.c_str());
    QVERIFY2(csv.find("\r\nx.org,,2,unknown,a.com,") != std::string::npos, csv.c_str());
    QVERIFY2(csv.find(",no,") == std::string::npos, csv.c_str());
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(pageGapJson(answer, "{}"))).object();
    // The default of true makes a missing key fail the check instead of passing for false.
    QCOMPARE(json[u"youMatched"].toBool(true), false);
    // Null stands for "not known" in JSON, apart from false, which would say that the host does
    // not link to you.
    QVERIFY(json[u"rows"].toArray()[0].toObject()[u"linksYou"].isNull());

    const PageGapAnswer none
        = pageGapOf(fixture.source(), QStringLiteral("you.com"), { QStringLiteral("nope.org") }, 1, 0);
    QVERIFY(!none.anyCompetitorMatched());
    QVERIFY(none.rows.empty());
}

void TestEnginePageGap::aFailedReadIsNoAnswer()
{
    Pages fixture;
    fixture.failing = true;
    // Every read would fail, so a count of 1 shows that the gap stops at the first failure and
    // gives no rows from the sites it could still have asked.
    const PageGapAnswer answer = pageGapOf(fixture.source(), QStringLiteral("you.com"), Them, 1, 0);
    QVERIFY(answer.error.contains(QLatin1String("damaged page 3")));
    QVERIFY(answer.rows.empty());
    QCOMPARE(fixture.reads, 1);
}

void TestEnginePageGap::outputs()
{
    Pages fixture;
    // Planted in the first page to a.com, so it appears in x.org's first list. The anchor carries
    // a spreadsheet formula and a terminal escape, the title carries markup; each output below has
    // to deal with them in its own way.
    fixture.pages[0][0].links[0].anchor = "=HYPERLINK(\"http://evil\")\x1b[2J";
    fixture.pages[0][0].title = "<script>x</script>";
    const PageGapAnswer answer = pageGapOf(fixture.source(), QStringLiteral("you.com"), Them, 2, 0);

    QJsonParseError error;
    // The second argument is ready-made JSON and comes back as the object under "index".
    const std::string text = pageGapJson(answer, "{\"level\":\"page\"}");
    const QJsonDocument json = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonObject top = json.object();
    QCOMPARE(top[u"index"].toObject()[u"level"].toString(), QStringLiteral("page"));
    QCOMPARE(top[u"total"].toInt(), 2);
    QCOMPARE(top[u"shown"].toInt(), 2);
    QCOMPARE(top[u"them"].toArray()[1].toObject()[u"name"].toString(), QStringLiteral("b.com"));
    // The rows as the graph gap writes them, which the page's table reads, and their pages beside.
    const QJsonObject x = top[u"rows"].toArray()[0].toObject();
    QCOMPARE(x[u"name"].toString(), QStringLiteral("x.org"));
    QCOMPARE(x[u"competitors"].toInt(), 3);
    QCOMPARE(x[u"links"].toArray(), QJsonArray({ "a.com", "b.com", "c.com" }));
    QCOMPARE(x[u"linksYou"].toBool(), false);
    const QJsonObject toA = x[u"pages"].toArray()[0].toObject();
    QCOMPARE(toA[u"competitor"].toString(), QStringLiteral("a.com"));
    QCOMPARE(toA[u"count"].toInt(), 2);
    const QJsonObject first = toA[u"shown"].toArray()[0].toObject();
    QCOMPARE(first[u"title"].toString(), QStringLiteral("<script>x</script>"));
    QCOMPARE(first[u"links"].toArray()[0].toObject()[u"rel"].toArray(), QJsonArray({ "nofollow" }));
    // The parsed title above is the script tag in full, yet the raw text does not contain it: the
    // angle brackets are written as JSON escapes, so the text can stand inside HTML.
    QVERIFY(text.find("<script>") == std::string::npos);

    // CSV: one line a link shown, after the header; the anchor's formula inert, its escape shown.
    const std::string csv = pageGapCsv(answer);
    // Counts line ends: 1 for the header, 4 for x.org (two links to a.com, one each to b.com and
    // c.com) and 2 for y.net, 7 in all. A raw line end inside a field would raise the count.
    std::size_t lines = 0;
    for (std::size_t at = csv.find("\r\n"); at != std::string::npos; at = csv.find("\r\n", at + 2))
        ++lines;
    QCOMPARE(lines, std::size_t(1 + 4 + 2));
    // The apostrophe before the equals sign makes a spreadsheet take the field as text.
    QVERIFY(csv.find(",\"'=HYPERLINK") != std::string::npos);
    QVERIFY(csv.find('\x1b') == std::string::npos);

    const std::string table = pageGapTable(answer);
    QVERIFY(table.find('\x1b') == std::string::npos);
    QVERIFY(table.find("x.org  links to 3 of 3, not to you") != std::string::npos);
    QVERIFY(table.find("2 sites link to at least 2 of 3 competitors") != std::string::npos);
}

void TestEnginePageGap::hosts_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("host");
    QTest::newRow("plain") << "http://example.org/x"
                           << "example.org";
    // The user part, port, path, query and fragment all go, and the host is put in lower case.
    QTest::newRow("case, port, user") << "https://User:pw@WWW.Example.COM:8080/x?y#z"
                                      << "www.example.com";
    QTest::newRow("a trailing dot") << "http://example.org./"
                                    << "example.org";
    QTest::newRow("no path") << "http://example.org"
                             << "example.org";
    // The query mark ends the host even where no slash comes before it.
    QTest::newRow("a query at once") << "http://example.org?x=1"
                                     << "example.org";
    // The colons inside the brackets belong to the address, so the port may only be looked for
    // after the closing one. The brackets stay in the host.
    QTest::newRow("IPv6") << "http://[::1]:8080/"
                          << "[::1]";
    // Without a scheme there is no telling the host from a path, and the expected answer is the
    // empty string.
    QTest::newRow("no scheme") << "example.org/x"
                               << "";
}

void TestEnginePageGap::hosts()
{
    QFETCH(QString, url);
    QFETCH(QString, host);
    QCOMPARE(QString::fromStdString(hostOfUrl(url.toStdString())), host);
}

// Well-formed UTF-8 is written as it is, the rest as Qt repairs it: both give what the round trip through
// QString gives, so text that is not quite UTF-8 cannot slip through unrepaired.
void TestEnginePageGap::jsonTextAsQtReadsIt_data()
{
    // Bytes rather than QString, since a QString column would already have repaired the malformed
    // rows before the test saw them.
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("ascii with escapes") << QByteArray("a\"b\\<&>\n\x7f");
    QTest::newRow("two, three and four bytes") << QByteArray("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
    // The literal is split because a hex escape takes every hex digit that follows: without the
    // split the "b" would be read as part of the escape. Other rows are split for the same reason.
    QTest::newRow("line separators") << QByteArray("a\xe2\x80\xa8"
                                                   "b\xe2\x80\xa9");
    // A mark at the very start is a case of its own, because QString::fromUtf8 drops it there and
    // keeps it further in. The next row holds the other case.
    QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf"
                                                   "title");
    QTest::newRow("byte order mark inside") << QByteArray("a\xef\xbb\xbf"
                                                          "b");
    QTest::newRow("noncharacters") << QByteArray("\xef\xbf\xbe\xef\xbf\xbf\xf4\x8f\xbf\xbf");
    QTest::newRow("C1 control") << QByteArray("\xc2\x85");
    QTest::newRow("overlong") << QByteArray("\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf");
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80\xed\xbf\xbf");
    QTest::newRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80 \xf5\x80\x80\x80");
    // Sequences that end too early, two before a space and one at the end of the text, where a
    // reader must not run past the last byte to finish it.
    QTest::newRow("cut sequences") << QByteArray("\xe2\x82 \xf0\x9f\x98 \xc3");
    QTest::newRow("stray continuation") << QByteArray("a\x80"
                                                      "b\xbf");
    QTest::newRow("Latin-1") << QByteArray("caf\xe9 na\xefve");
}

void TestEnginePageGap::jsonTextAsQtReadsIt()
{
    QFETCH(QByteArray, text);
    // The expected text: Qt decodes the bytes, replacing what is malformed, and encodes the result
    // again as well-formed UTF-8.
    const std::string repaired = QString::fromUtf8(text).toStdString();
    QCOMPARE(jsonString(std::string_view(text.constData(), std::size_t(text.size()))), jsonString(repaired));
    // Starts from a string that is not empty, to show that appending keeps what is already there.
    std::string appended = "x";
    appendJsonString(appended, std::string_view(text.constData(), std::size_t(text.size())));
    QCOMPARE(appended, "x" + jsonString(repaired));
}

// Runs the tests under a QCoreApplication, with no display needed. The .moc file has to be
// included below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestEnginePageGap)
#include "tst_enginepagegap.moc"
