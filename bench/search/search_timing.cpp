// Times a whole search on the main window against the local engine, then a bare client making
// the same requests one after another, and prints both and their ratio.
// Run by bench/search-bench.sh, which builds this with all three hosts set to the engine.
#include "BuildSettings.h"
#include "app/frmMain.h"
#include "bench/search/SearchTiming.h"
#include "core/ProgramFolder.h"
#include "platform/CommonDialog.h"
#include "platform/Http.h"
#include "platform/MsgBox.h"
#include "platform/RankLibraryLoader.h"
#include "platform/Shell.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFrame>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QToolButton>
#include <algorithm>
#include <cstdio>

namespace {

using namespace SearchTiming;

struct SearchRun
{
    qint64 ns = 0;
    QStringList requests;
    QStringList messages;
    size_t records = 0;
};

SearchRun runSearch(const QString &yours, const QString &theirs)
{
    RecordingHttp http;
    RankLibraryLoader rank;
    NoteMessageBox msgBox;
    QtCommonDialog dialog;
    QtShell shell;
    frmMain form({ http, rank, msgBox, dialog, shell },
        { QString::fromUtf8(BuildSettings::SearchEngineHost), QString::fromUtf8(BuildSettings::SearchEngineMapsHost) },
        ProgramFolder() + QStringLiteral("QuorvaneGuide.chm"));
    form.txtYourURL->setText(yours);
    form.txtCompetitor->setText(theirs);
    // Shown, so the rows' painting is part of what is timed, as on a desktop.
    form.show();
    QCoreApplication::processEvents();

    QEventLoop loop;
    HideWatcher watcher(loop);
    form.picProgress->installEventFilter(&watcher);
    SearchRun run;
    QElapsedTimer timer;
    timer.start();
    form.cmdSearch->click();
    if (!form.picProgress->isHidden())
        loop.exec();
    run.ns = timer.nsecsElapsed();
    run.requests = http.requests;
    run.messages = msgBox.messages;
    run.records = form.LinkList.size() - 1;
    return run;
}

// The same requests through a plain manager, each waited for before the next.
qint64 runBare(const QStringList &urls, QString &error)
{
    QNetworkAccessManager manager;
    QEventLoop loop;
    QElapsedTimer timer;
    timer.start();
    for (const QString &url : urls) {
        QNetworkRequest request { QUrl(url) };
        request.setHeader(QNetworkRequest::UserAgentHeader, QLatin1String(frmMain::UserAgent));
        QNetworkReply *reply = manager.get(request);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QByteArray body = reply->readAll();
        if (reply->error() != QNetworkReply::NoError && error.isEmpty())
            error = url + QStringLiteral(": ") + reply->errorString();
        reply->deleteLater();
        Q_UNUSED(body);
    }
    return timer.nsecsElapsed();
}

qint64 median(QList<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Times a search against the local engine beside a bare client."));
    parser.addHelpOption();
    const QCommandLineOption yoursOption(
        QStringLiteral("yours"), QStringLiteral("Own address."), QStringLiteral("URL"));
    const QCommandLineOption theirsOption(
        QStringLiteral("theirs"), QStringLiteral("Competitor's address."), QStringLiteral("URL"));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Runs of each; the median is shown."),
        QStringLiteral("N"), QStringLiteral("3"));
    const QCommandLineOption linksOption(QStringLiteral("expect-links"),
        QStringLiteral("Pages each site must yield (0: do not check)."), QStringLiteral("N"), QStringLiteral("0"));
    parser.addOptions({ yoursOption, theirsOption, runsOption, linksOption });
    parser.process(app);
    if (!parser.isSet(yoursOption) || !parser.isSet(theirsOption)) {
        std::fprintf(stderr, "search_timing: --yours and --theirs are required\n");
        return 2;
    }
    const int runs = qMax(1, parser.value(runsOption).toInt());
    const size_t expected = size_t(parser.value(linksOption).toInt()) * 2;

    QList<qint64> searchTimes;
    QList<qint64> bareTimes;
    QStringList requests;
    for (int i = 0; i < runs; ++i) {
        const SearchRun run = runSearch(parser.value(yoursOption), parser.value(theirsOption));
        if (!run.messages.isEmpty()) {
            std::fprintf(stderr, "search_timing: the search ended with a message after %lld requests: %s\n",
                qlonglong(run.requests.size()), qPrintable(run.messages.join(QStringLiteral("; "))));
            return 1;
        }
        if (expected && run.records != expected) {
            std::fprintf(stderr, "search_timing: %zu pages found, %zu expected\n", run.records, expected);
            return 1;
        }
        if (i > 0 && run.requests != requests) {
            std::fprintf(stderr, "search_timing: the runs made different requests\n");
            return 1;
        }
        requests = run.requests;
        searchTimes.append(run.ns);

        QString error;
        bareTimes.append(runBare(requests, error));
        if (!error.isEmpty()) {
            std::fprintf(stderr, "search_timing: bare client: %s\n", qPrintable(error));
            return 1;
        }
    }

    const double search = double(median(searchTimes)) / 1e6;
    const double bare = double(median(bareTimes)) / 1e6;
    std::printf("requests per search:  %lld (median of %d runs)\n", qlonglong(requests.size()), runs);
    std::printf("search:               %10.1f ms  (%.3f ms a request)\n", search, search / requests.size());
    std::printf("bare client:          %10.1f ms  (%.3f ms a request)\n", bare, bare / requests.size());
    std::printf("ratio search / bare:  %10.2f\n", search / bare);
    return 0;
}
