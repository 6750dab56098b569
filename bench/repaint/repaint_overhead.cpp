// The fixed cost of showing a search: the same whole search on a shown and on a hidden main window,
// in turns, against an in-process engine that answers each request on the next turn of the event
// loop; the difference of the medians is what painting the first rows, the progress and the final
// list costs a search. Prints one bench/run table row (and the figures, with --verbose).
#include "Measure.h"
#include "app/frmMain.h"
#include "platform/CommonDialog.h"
#include "platform/HttpClient.h"
#include "platform/MsgBox.h"
#include "platform/RankLibrary.h"
#include "platform/Shell.h"
#include "resultspages/ResultsPages.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFrame>
#include <QLineEdit>
#include <QTimer>
#include <QToolButton>
#include <cstdio>
#include <map>

namespace {

// Answers a results page for a query and a rank text for a rank address, each on the next turn of
// the loop, as a fast local engine would.
class InstantEngine : public IHttpClient
{
public:
    explicit InstantEngine(int links)
        : m_page(ResultsPages::realisticPage(links))
    { }
    void SetUserAgent(const QString &userAgent) override { m_agent = userAgent; }
    QString UserAgent() const override { return m_agent; }
    bool Fetch(const QString &url, QString *) override
    {
        const bool rank = url.contains(QStringLiteral("/tbr?"));
        const QString body = rank ? QStringLiteral("Rank_1:1:%1").arg(++m_ranks % 11) : m_page;
        QTimer::singleShot(0, this, [this, body, url] { emit PageReceived(body, url); });
        return true;
    }
    void Abort() override { }

private:
    QString m_page;
    QString m_agent;
    int m_ranks = 0;
};

class RankAddress : public IRankLibrary
{
public:
    bool GetGoogleRank(const QByteArray &encodedUrl, QByteArray &buffer) override
    {
        const QByteArray address = "http://rank.test/tbr?client=navclient-auto&features=Rank&q=info:" + encodedUrl;
        if (address.size() >= buffer.size())
            return false;
        buffer.replace(0, address.size(), address);
        buffer[address.size()] = '\0';
        return true;
    }
};

class SilentBox : public IMessageBox
{
public:
    int MsgBox(const QString &text, int, const QString &) override
    {
        std::fprintf(stderr, "repaint_overhead: the search showed \"%s\"\n", qPrintable(text));
        return MsgBoxResult::OK;
    }
};

class NoDialog : public ICommonDialog
{
public:
    DialogResult ShowOpen() override { return DialogResult::Cancelled; }
    DialogResult ShowSave() override { return DialogResult::Cancelled; }
};

class NoShell : public IShell
{
public:
    bool OpenUrl(const QUrl &) override { return true; }
};

// Counts the paint events each kind of widget gets (--paints), to see what a search repaints.
class PaintCounter : public QObject
{
public:
    std::map<QString, int> counts;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            const QString parent
                = watched->parent() ? QString::fromLatin1(watched->parent()->metaObject()->className()) : QString();
            ++counts[parent + QStringLiteral(" > ") + QString::fromLatin1(watched->metaObject()->className()) + u' '
                + watched->objectName()];
        }
        return false;
    }
};

// Times what the event loop spends on repaints: each UpdateRequest is one repaint of a window's
// changed parts, flush included.
class TimingApplication : public QApplication
{
public:
    using QApplication::QApplication;
    int repaints = 0;
    double repaintMs = 0;
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (event->type() != QEvent::UpdateRequest)
            return QApplication::notify(receiver, event);
        bool result = false;
        repaintMs += Measure::milliseconds([&] { result = QApplication::notify(receiver, event); });
        ++repaints;
        return result;
    }
};

// One whole search on a fresh window; the time from the click to the idle window, in ms.
double search(bool shown, int links)
{
    InstantEngine http(links);
    RankAddress rank;
    SilentBox msgBox;
    NoDialog dialog;
    NoShell shell;
    frmMain form({ http, rank, msgBox, dialog, shell }, { QStringLiteral("search.test"), QStringLiteral("maps.test") },
        QStringLiteral("/nowhere/QuorvaneGuide.chm"));
    form.txtYourURL->setText(QStringLiteral("http://www.example-garden.test/"));
    form.txtCompetitor->setText(QStringLiteral("http://www.example-rival.test/"));
    form.document().setModified(false);
    if (shown) {
        form.show();
        // Until the window has painted itself once, so the search starts from a settled screen.
        QEventLoop settle;
        QTimer::singleShot(50, &settle, &QEventLoop::quit);
        settle.exec();
    }
    auto *app = static_cast<TimingApplication *>(qApp);
    double ms = Measure::milliseconds([&] {
        form.cmdSearch->click();
        while (!form.picProgress->isHidden())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    });
    // The repaint that shows the idle window belongs to the search: its work is added, not the
    // wait for the frame it comes in.
    if (shown) {
        const int repaints = app->repaints;
        const double repaintMs = app->repaintMs;
        QElapsedTimer wait;
        wait.start();
        while (app->repaints == repaints && wait.elapsed() < 200)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        ms += app->repaintMs - repaintMs;
    }
    if (form.document().LinkList().size() != size_t(2 * links + 1))
        std::fprintf(stderr, "repaint_overhead: %zu pages found, %d expected\n", form.document().LinkList().size() - 1,
            2 * links);
    return ms;
}

} // namespace

int main(int argc, char *argv[])
{
    TimingApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int rounds = args.size() > 1 ? qMax(1, args[1].toInt()) : 15;
    const bool verbose = args.contains(QStringLiteral("--verbose"));
    if (args.contains(QStringLiteral("--paints"))) {
        PaintCounter counter;
        search(true, 60);
        app.installEventFilter(&counter);
        const int repaints = app.repaints;
        const double repaintMs = app.repaintMs;
        const double total = search(true, 60);
        app.removeEventFilter(&counter);
        std::printf("search %.2f ms, of which %d repaints of the window %.2f ms\n", total, app.repaints - repaints,
            app.repaintMs - repaintMs);
        for (const auto &[what, n] : counter.counts)
            std::printf("%5d  %s\n", n, qPrintable(what));
        return 0;
    }
    constexpr int Links = 60; // one page a site: the first 20 rows drawn, then drawing stops

    search(true, Links); // warm-up: fonts, icons, styles
    // In turns, the first one changing each round; the window's set-up is not timed.
    std::vector<double> shownTimes, hiddenTimes;
    for (int r = 0; r < rounds; ++r) {
        const bool shownFirst = r % 2 == 0;
        const double a = search(shownFirst, Links);
        const double b = search(!shownFirst, Links);
        shownTimes.push_back(shownFirst ? a : b);
        hiddenTimes.push_back(shownFirst ? b : a);
    }
    const double shownMs = Measure::median(shownTimes);
    const double hiddenMs = Measure::median(hiddenTimes);
    const double overhead = shownMs - hiddenMs;
    if (verbose)
        std::fprintf(stderr, "shown %.2f ms, hidden %.2f ms, overhead %.2f ms (medians of %d)\n", shownMs, hiddenMs,
            overhead, rounds);
    // The goal is on the difference; the ratio of the two times is there for reading.
    Measure::row(QStringLiteral("Search 2 x %1 links, shown window's cost").arg(Links), Measure::ms(overhead),
        QStringLiteral("hidden window, in turn (shown - hidden)"), Measure::ms(hiddenMs),
        Measure::times(shownMs / hiddenMs), QStringLiteral("< 15 ms difference"), overhead < 15);
    return 0;
}
