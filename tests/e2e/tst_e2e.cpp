// A whole search through the real HTTP client and the real rank library against the local engine.
#include "DemoEngine.h"
#include "DemoPages.h"
#include "Fakes.h"
#include "LoopbackHttpServer.h"
#include "app/frmMain.h"
#include "core/CodePage.h"
#include "core/ProgramFolder.h"
#include "grid/LynxGrid.h"
#include "platform/Http.h"
#include "platform/RankLibraryLoader.h"
#include "resultspages/ResultsPages.h"
#include "view/Controls.h"

#include <QFrame>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>
#include <algorithm>

namespace {

constexpr int Links = 250; // three pages a site: 100, 100 and 50 results

// Letters and digits stay, a space is "+", every other Windows-1252 code "%XX".
QString encode(const QString &text)
{
    QByteArray bytes;
    if (!CodePage::encode(text, bytes))
        qFatal("test address outside Windows-1252");
    QString out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z'))
            out += QChar(u);
        else if (u == ' ')
            out += u'+';
        else
            out += QStringLiteral("%%1").arg(u, 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

struct Expected
{
    QStringList requests;
    QStringList linkList; // "url rank You|Them" in the order found
};

// What the engine's pages say a search of its two sites must ask and find, page by page.
Expected expectedSearch(int pagesEachSite, int lastPageLinks)
{
    Expected e;
    for (int site = 0; site < 2; ++site) {
        const QString address = encode(DemoPages::knownSite(site));
        for (int page = 0; page < pagesEachSite; ++page) {
            const int start = page * 100;
            e.requests << (page == 0
                    ? QStringLiteral("/search?num=100&filter=0&q=link%3A") + address
                    : QStringLiteral("/search?start=%1&num=100&filter=0&q=link%3A").arg(start) + address);
            const int count = qMin(100, qMin(lastPageLinks, Links) - start);
            for (int i = start; i < start + count; ++i) {
                const QString url = DemoPages::resultAt(site, i).url;
                e.requests << QStringLiteral("/tbr?client=navclient-auto&features=Rank&q=info:") + encode(url);
                e.linkList << QStringLiteral("%1 %2 %3")
                                  .arg(url)
                                  .arg(qMax(0, DemoPages::rankOf(url)))
                                  .arg(site == 0 ? QStringLiteral("You") : QStringLiteral("Them"));
            }
        }
    }
    return e;
}

// The real window, HTTP client and rank library, with every host at one engine's address. The rank
// library is handed the address at run time, as --engine hands it.
struct Window
{
    explicit Window(const QString &host)
        : rank { ProgramFolder() + QStringLiteral("libqvr.so"), host.toLatin1() }
        , form { { http, rank, msgBox, dialog, shell }, { host, host, logDir.path() }, "/nowhere/QuorvaneGuide.chm" }
    { }

    Http http;
    RankLibraryLoader rank;
    FakeMessageBox msgBox;
    FakeCommonDialog dialog;
    FakeShell shell;
    QTemporaryDir logDir;
    frmMain form;
};

// The demo engine on an ephemeral port, listening before the window is made.
struct ListeningEngine
{
    explicit ListeningEngine(const DemoOptions &options)
        : engine(options)
        , host(engine.listen(0, &listenError) ? engine.address() : QString())
    { }

    DemoEngine engine;
    QString listenError;
    QString host;
};

struct Harness : ListeningEngine, Window
{
    explicit Harness(const DemoOptions &options)
        : ListeningEngine(options)
        , Window(host)
    { }

    bool start()
    {
        if (host.isEmpty()) {
            qWarning("the engine cannot listen: %s", qPrintable(listenError));
            return false;
        }
        form.txtYourURL->setText(DemoPages::knownSite(0));
        form.txtCompetitor->setText(DemoPages::knownSite(1));
        form.cmdSearch->click();
        return !form.picProgress->isHidden();
    }

    QStringList requests() const
    {
        QStringList out;
        for (const QByteArray &target : engine.requests())
            out << QString::fromLatin1(target);
        return out;
    }

    QStringList linkList() const
    {
        QStringList out;
        for (size_t i = 1; i < form.document().LinkList().size(); ++i) {
            const LinkRecord &r = form.document().LinkList()[i];
            out << QStringLiteral("%1 %2 %3").arg(r.URL).arg(r.PageRank).arg(r.IsYours ? "You" : "Them");
        }
        return out;
    }
};

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void wholeSearch_data();
    void wholeSearch();
    void requestTargetsAsBuilt();
    void brokenAnswerEndsTheSearch_data();
    void brokenAnswerEndsTheSearch();
};

// Real engines compress their answers and may send them chunked; the search must not notice.
void TestEndToEnd::wholeSearch_data()
{
    using E = HttpResponse::Encoding;
    QTest::addColumn<int>("encoding");
    QTest::addColumn<bool>("chunked");
    QTest::newRow("plain, with length") << int(E::Identity) << false;
    QTest::newRow("plain, chunked") << int(E::Identity) << true;
    QTest::newRow("gzip, with length") << int(E::Gzip) << false;
    QTest::newRow("gzip, chunked") << int(E::Gzip) << true;
    QTest::newRow("deflate, with length") << int(E::Deflate) << false;
}

void TestEndToEnd::wholeSearch()
{
    QFETCH(int, encoding);
    QFETCH(bool, chunked);
    DemoOptions options;
    options.links = Links;
    options.encoding = HttpResponse::Encoding(encoding);
    options.chunked = chunked;
    Harness h(options);
    QVERIFY(h.start());
    QTRY_VERIFY_WITH_TIMEOUT(h.form.picProgress->isHidden(), 120000);

    QVERIFY2(h.msgBox.calls.isEmpty(),
        qPrintable(
            h.msgBox.calls.value(0).text + QStringLiteral(" after ") + h.requests().value(-1 + h.requests().size())));
    const Expected e = expectedSearch(3, Links);
    QCOMPARE(h.requests(), e.requests);
    QCOMPARE(h.linkList(), e.linkList);
    QCOMPARE(h.form.chkYour->text(), QStringLiteral("Show Links to Your Site (~250)"));
    QCOMPARE(h.form.chkYour->Tag, QStringLiteral("250"));
    QCOMPARE(h.form.chkComp->text(), QStringLiteral("Show Links to Competitor's Site (~250)"));
    QCOMPARE(h.form.chkComp->Tag, QStringLiteral("250"));
    // The client kept its connection: the whole search went over very few of them.
    QVERIFY2(h.engine.connectionCount() <= 2, qPrintable(QString::number(h.engine.connectionCount())));

    // The final grid: each group best rank first, found order within a rank, "You" above "Them",
    // competitor pages that the own site does not share in dark red.
    struct Row
    {
        QString url;
        int rank;
        bool yours;
    };
    QList<Row> rows;
    QSet<QString> ownUrls;
    for (size_t i = 1; i < h.form.document().LinkList().size(); ++i) {
        const LinkRecord &r = h.form.document().LinkList()[i];
        rows.append({ r.URL, r.PageRank, r.IsYours });
        if (r.IsYours)
            ownUrls.insert(r.URL.toLower());
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        if (a.yours != b.yours)
            return a.yours;
        return a.rank > b.rank;
    });
    LynxGrid *g = h.form.grdResults;
    QCOMPARE(g->ItemCount(), int(rows.size()));
    int competitorOnly = 0;
    for (int r = 0; r < rows.size(); ++r) {
        const Row &row = rows[r];
        QCOMPARE(g->CellText(r, 0), row.url);
        QCOMPARE(g->CellText(r, 1), QString::number(row.rank));
        QCOMPARE(g->CellText(r, 2), row.yours ? QStringLiteral("You") : QStringLiteral("Them"));
        const bool red = !row.yours && !ownUrls.contains(row.url.toLower());
        competitorOnly += red;
        QCOMPARE(g->CellForeColor(r, 0), red ? quint32(192) : quint32(0xFF0000));
    }
    // The engine's mix holds both kinds of competitor page.
    QVERIFY(competitorOnly > 0);
    QVERIFY(competitorOnly < Links);
}

// The search and the rank library build their addresses with every character but letters and
// digits escaped; the server must see exactly those bytes, "%2E", "%2D", "%5F" and "%7E" included.
void TestEndToEnd::requestTargetsAsBuilt()
{
    const QString linking = QStringLiteral("http://r_1.test/~a-b.c");
    QList<QByteArray> targets;
    LoopbackHttpServer server([&](const HttpRequest &r) {
        targets.append(r.target);
        if (r.target.startsWith("/search?") && targets.size() == 1) {
            return HttpResponse::html(ResultsPages::page(
                ResultsPages::title(QStringLiteral("link:site")) + ResultsPages::counts(1, 1, QStringLiteral("1")), {},
                { ResultsPages::ordinaryResult(linking, 1) })
                                          .toLatin1());
        }
        if (r.target.startsWith("/search?"))
            return HttpResponse::html(ResultsPages::noMatchPage(QStringLiteral("link:site")));
        return HttpResponse::html(ResultsPages::rankAnswer(4), "text/plain");
    });
    QString error;
    QVERIFY2(server.listen(0, &error), qPrintable(error));
    Window w(QStringLiteral("127.0.0.1:%1").arg(server.port()));
    frmMain &form = w.form;
    FakeMessageBox &msgBox = w.msgBox;
    form.txtYourURL->setText(QStringLiteral("http://www.a-b.test/x_y~z/"));
    form.txtCompetitor->setText(QStringLiteral("http://c.test/"));
    form.cmdSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(form.picProgress->isHidden(), 30000);
    QVERIFY2(msgBox.calls.isEmpty(), qPrintable(msgBox.calls.value(0).text));

    const QList<QByteArray> expected = {
        "/search?num=100&filter=0&q=link%3Ahttp%3A%2F%2Fwww%2Ea%2Db%2Etest%2Fx%5Fy%7Ez%2F",
        "/tbr?client=navclient-auto&features=Rank&q=info:http%3A%2F%2Fr%5F1%2Etest%2F%7Ea%2Db%2Ec",
        "/search?num=100&filter=0&q=link%3Ahttp%3A%2F%2Fc%2Etest%2F",
    };
    QCOMPARE(targets, expected);
    QCOMPARE(form.document().LinkList().size(), size_t(2));
    QCOMPARE(form.document().LinkList()[1].URL, linking);
    QCOMPARE(form.document().LinkList()[1].PageRank, 4);
}

void TestEndToEnd::brokenAnswerEndsTheSearch_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("records");

    // Request 102 is the own site's second results page, 103 the first rank lookup on it.
    QTest::newRow("results page cut short") << "truncate@102" << 100;
    QTest::newRow("chunked page cut short") << "truncate-chunked@102" << 100;
    QTest::newRow("connection reset") << "reset@103" << 100;
    QTest::newRow("error status") << "status=503@103" << 100;
}

void TestEndToEnd::brokenAnswerEndsTheSearch()
{
    QFETCH(QString, fault);
    QFETCH(int, records);

    DemoOptions options;
    options.links = Links;
    DemoFault f;
    QString error;
    QVERIFY2(DemoFault::parse(fault, f, &error), qPrintable(error));
    options.faults.append(f);
    Harness h(options);
    QVERIFY(h.start());
    QTRY_VERIFY_WITH_TIMEOUT(h.form.picProgress->isHidden(), 120000);

    // A broken answer is a failed request, never a page to parse or a rank to record.
    QCOMPARE(h.msgBox.calls.size(), 1);
    QCOMPARE(h.msgBox.calls[0].title, QStringLiteral("HTTP Error"));
    QCOMPARE(h.msgBox.calls[0].style, 16);
    QVERIFY2(h.msgBox.calls[0].text.startsWith(QLatin1String("There was an error opening the specified URL - ")),
        qPrintable(h.msgBox.calls[0].text));
    QCOMPARE(h.requests().size(), f.atRequest);
    QCOMPARE(h.linkList(), expectedSearch(1, Links).linkList.mid(0, records));
    QCOMPARE(h.form.grdResults->ItemCount(), records);
    QVERIFY(h.form.cmdSearch->isEnabled());
}

QTEST_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
