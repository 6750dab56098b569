// Real link data end to end: a generated release of each level, indexed and served by the shipped
// quorvane-engine, and a whole two-phase search in a real window through the real HTTP client and the
// real rank library given the engine's address at run time.
#include "ExpectedIndex.h"
#include "Fakes.h"
#include "app/frmMain.h"
#include "core/ProgramFolder.h"
#include "graphgen/GraphGen.h"
#include "grid/LynxGrid.h"
#include "platform/Http.h"
#include "platform/RankLibraryLoader.h"
#include "view/Controls.h"

#include <QFrame>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>
#include <cmath>

namespace {

constexpr int EngineTimeoutMs = 120000;

// The engine's rank of internal id r among n nodes: logarithmic in the harmonic-centrality position.
int rankOf(quint64 r, quint64 n)
{
    return n <= 1 ? 10 : int(std::lround(10.0 * (1.0 - std::log(double(r + 1)) / std::log(double(n)))));
}

// "com.example.shop" -> "shop.example.com"
QString forwardName(const QByteArray &reversed)
{
    QStringList labels = QString::fromLatin1(reversed).split(u'.');
    std::reverse(labels.begin(), labels.end());
    return labels.join(u'.');
}

struct Site
{
    QByteArray reversed; // as the graph names it
    quint64 links; // planted in-links, about
    QString typed; // what the user types into the address box
};

struct Level
{
    GraphLevel level;
    QList<Site> sites; // own, competitor
};

Level levelFor(const QString &name)
{
    // The host graph matches a host with "www." dropped; the domain graph the registrable domain, so
    // a sub-domain and a two-part public suffix find theirs.
    if (name == QLatin1String("host"))
        return { GraphLevel::Host,
            { { "com.example-garden.shop", 250, QStringLiteral("http://shop.example-garden.com/") },
                { "com.example-rival", 130, QStringLiteral("http://www.example-rival.com/catalogue?page=2") } } };
    return { GraphLevel::Domain,
        { { "com.example-garden", 250, QStringLiteral("http://shop.example-garden.com/") },
            { "uk.co.example-rival", 130, QStringLiteral("https://WWW.Example-Rival.co.uk:443/about") } } };
}

// A running `quorvane-engine serve` on an ephemeral loopback port.
class Served
{
public:
    ~Served()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000)) {
                m_process.kill();
                m_process.waitForFinished();
            }
        }
    }

    // "127.0.0.1:PORT", or "" with the reason in error.
    QString start(const QString &index, QString *error)
    {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(QStringLiteral(QUORVANE_ENGINE), { "serve", index, "--port", "0" });
        static const QRegularExpression listening(QStringLiteral("^listening on (127\\.0\\.0\\.1:\\d+)\\s*$"));
        QByteArray out;
        while (m_process.waitForReadyRead(EngineTimeoutMs)) {
            out += m_process.readAllStandardOutput();
            for (const QByteArray &line : out.split('\n')) {
                const auto match = listening.match(QString::fromLatin1(line));
                if (match.hasMatch())
                    return match.captured(1);
            }
        }
        *error = QString::fromLocal8Bit(out + m_process.readAllStandardError());
        return {};
    }

private:
    QProcess m_process;
};

struct Found
{
    QString url;
    int rank;
    bool yours;
};

} // namespace

class TestEngineSearch : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void wholeSearch_data();
    void wholeSearch();

private:
    QTemporaryDir m_work;
};

void TestEngineSearch::initTestCase()
{
    QVERIFY(m_work.isValid());
}

void TestEngineSearch::wholeSearch_data()
{
    QTest::addColumn<QString>("level");
    QTest::newRow("host graph") << "host";
    QTest::newRow("domain graph") << "domain";
}

void TestEngineSearch::wholeSearch()
{
    QFETCH(QString, level);
    const Level setup = levelFor(level);

    // A small graph with skewed degrees and the two sites planted in it; each site's links span
    // several results pages.
    const QString release = m_work.path() + u'/' + level + QStringLiteral("-release");
    const QString index = m_work.path() + u'/' + level + QStringLiteral("-index");
    GraphGenOptions options;
    options.level = setup.level;
    options.nodes = 3000;
    options.edges = 30000;
    options.parts = 3;
    options.seed = 12;
    for (const Site &site : setup.sites)
        options.sites.emplace_back(site.reversed.toStdString(), site.links);
    GraphGenStats stats;
    QString error;
    QVERIFY2(generateGraph(release, options, &stats, &error), qPrintable(error));

    QProcess indexer;
    indexer.start(QStringLiteral(QUORVANE_ENGINE), { "index", release, index });
    QVERIFY(indexer.waitForFinished(EngineTimeoutMs));
    QVERIFY2(indexer.exitStatus() == QProcess::NormalExit && indexer.exitCode() == 0,
        indexer.readAllStandardError().constData());

    Served served;
    const QString host = served.start(index, &error);
    QVERIFY2(!host.isEmpty(), qPrintable(error));

    // What the search must find, worked out from the release's own files: every page linking to each
    // site once, best-ranked first.
    const Expected graph = expectedIndex(release, setup.level);
    const quint64 nodes = graph.names.size();
    QList<Found> expected;
    QList<int> siteCounts;
    for (int s = 0; s < setup.sites.size(); ++s) {
        const auto it = std::find(graph.names.begin(), graph.names.end(), setup.sites[s].reversed);
        QVERIFY(it != graph.names.end());
        const std::vector<quint32> &linkers = graph.inlinks[std::size_t(it - graph.names.begin())];
        for (const quint32 id : linkers)
            expected.append({ "http://" + forwardName(graph.names[id]) + u'/', rankOf(id, nodes), s == 0 });
        siteCounts.append(int(linkers.size()));
    }
    // Enough for later pages, and fewer than the 900 a search may list.
    QVERIFY2(siteCounts[0] > 200 && siteCounts[1] > 100, qPrintable(QString::number(siteCounts[1])));
    QVERIFY(siteCounts[0] < 900 && siteCounts[1] < 900);

    Http http;
    RankLibraryLoader rank(ProgramFolder() + QStringLiteral("libqvr.so"), host.toLatin1());
    FakeMessageBox msgBox;
    FakeCommonDialog dialog;
    FakeShell shell;
    QTemporaryDir logDir;
    frmMain form({ http, rank, msgBox, dialog, shell }, { host, host, logDir.path() }, "/nowhere/QuorvaneGuide.chm");
    form.txtYourURL->setText(setup.sites[0].typed);
    form.txtCompetitor->setText(setup.sites[1].typed);
    form.cmdSearch->click();
    QVERIFY(!form.picProgress->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(form.picProgress->isHidden(), EngineTimeoutMs);
    QVERIFY2(msgBox.calls.isEmpty(), qPrintable(msgBox.calls.value(0).text));

    // Found in the engine's order, each with its 0-10 rank.
    QList<Found> found;
    for (size_t i = 1; i < form.document().LinkList().size(); ++i) {
        const LinkRecord &r = form.document().LinkList()[i];
        found.append({ r.URL, r.PageRank, bool(r.IsYours) });
    }
    QCOMPARE(found.size(), expected.size());
    for (qsizetype i = 0; i < found.size(); ++i) {
        QCOMPARE(found[i].url, expected[i].url);
        QCOMPARE(found[i].rank, expected[i].rank);
        QCOMPARE(found[i].yours, expected[i].yours);
    }
    QCOMPARE(form.chkYour->Tag, QString::number(siteCounts[0]));
    QCOMPARE(form.chkComp->Tag, QString::number(siteCounts[1]));
    QCOMPARE(form.chkYour->text(), QStringLiteral("Show Links to Your Site (~%1)").arg(siteCounts[0]));
    QCOMPARE(form.chkComp->text(), QStringLiteral("Show Links to Competitor's Site (~%1)").arg(siteCounts[1]));

    // The grid: "You" above "Them", each best rank first (already the engine's order), competitor
    // pages that do not also link to the own site in dark red.
    QSet<QString> own;
    for (const Found &f : expected)
        if (f.yours)
            own.insert(f.url);
    LynxGrid *grid = form.grdResults;
    QCOMPARE(grid->ItemCount(), int(expected.size()));
    int competitorOnly = 0;
    for (int row = 0; row < expected.size(); ++row) {
        const Found &f = expected[row];
        QCOMPARE(grid->CellText(row, 0), f.url);
        QCOMPARE(grid->CellText(row, 1), QString::number(f.rank));
        QCOMPARE(grid->CellText(row, 2), f.yours ? QStringLiteral("You") : QStringLiteral("Them"));
        if (row > 0 && expected[row - 1].yours == f.yours)
            QVERIFY(expected[row - 1].rank >= f.rank);
        const bool red = !f.yours && !own.contains(f.url);
        competitorOnly += red;
        QCOMPARE(grid->CellForeColor(row, 0), red ? quint32(192) : quint32(0xFF0000));
    }
    // Both kinds of competitor page, and more than one rank among the results.
    QVERIFY(competitorOnly > 0 && competitorOnly < siteCounts[1]);
    QVERIFY(expected.first().rank > expected[siteCounts[0] - 1].rank);
}

QTEST_MAIN(TestEngineSearch)
#include "tst_enginesearch.moc"
