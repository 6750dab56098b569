#pragma once
// A real main window with the real HTTP client, searching the in-process engine through a loopback
// server that the test controls: the engine's faults break chosen answers, and the server can stop
// listening so that the next connection is refused.
#include "DemoEngine.h"
#include "DemoPages.h"
#include "Fakes.h"
#include "LoopbackHttpServer.h"
#include "MainWindowHarness.h"
#include "app/frmMain.h"
#include "platform/Http.h"
#include "platform/RankLibrary.h"

#include <QEventLoop>
#include <QLineEdit>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <memory>

// Runs the event loop until the condition holds or the time is up. Unlike QTRY_*, it never sleeps
// between events, so a search of hundreds of requests is not slowed down by the waiting.
inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    if (condition())
        return true;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    poll.start();
    loop.exec();
    return condition();
}

// Rank addresses in the rank library's own form, on the engine's host.
class EngineRankLibrary : public IRankLibrary
{
public:
    QByteArray host;

    bool GetGoogleRank(const QByteArray &encodedUrl, QByteArray &buffer) override
    {
        const QByteArray address = "http://" + host + "/tbr?client=navclient-auto&features=Rank&q=info:" + encodedUrl;
        if (buffer.size() < 1024)
            buffer.resize(1024);
        const qsizetype n = qMin<qsizetype>(address.size(), buffer.size() - 1);
        std::copy(address.cbegin(), address.cbegin() + n, buffer.begin());
        buffer[n] = '\0';
        return true;
    }
};

struct SearchRig
{
    // refuseAt: from this request on (counted from 1) nothing listens; 0 for never.
    explicit SearchRig(const DemoOptions &options, int refuseAt = 0, const Http::Options &httpOptions = {})
        : engine(std::make_unique<DemoEngine>(options))
        , refuseFrom(refuseAt)
        , server([this, refuseAt](const HttpRequest &request) {
            if (refuseAt > 0 && request.number >= refuseAt) {
                // The connection that carried it goes too, so the client has to connect again.
                server.close();
                HttpResponse gone;
                gone.delivery = HttpResponse::Delivery::ResetWithoutAnswer;
                return gone;
            }
            return engine->respond(request);
        })
        , http(httpOptions)
    { }

    bool listen()
    {
        QString error;
        if (!server.listen(0, &error)) {
            qWarning("cannot listen: %s", qPrintable(error));
            return false;
        }
        host = QStringLiteral("127.0.0.1:%1").arg(server.port());
        // Refused from the first request on: the port is known, and nothing listens on it.
        if (refuseFrom == 1)
            server.close();
        rank.host = host.toLatin1();
        form = std::make_unique<frmMain>(MainServices { http, rank, msgBox, dialog, shell },
            SearchHosts { host, host, logFolder.path() + u'/' }, QStringLiteral("/nowhere/QuorvaneGuide.chm"));
        form->show();
        return true;
    }

    // Starts a search of the engine's two sites; false when it did not start.
    bool search(const QString &yours = DemoPages::knownSite(0), const QString &theirs = DemoPages::knownSite(1))
    {
        form->txtYourURL->setText(yours);
        form->txtCompetitor->setText(theirs);
        form->cmdSearch->click();
        return busy();
    }
    bool busy() const { return WindowReading::busy(*form); }

    QStringList requests() const
    {
        QStringList out;
        for (const QByteArray &target : engine->requests())
            out << QString::fromLatin1(target);
        return out;
    }

    // "url rank You|Them", records 1..N in LinkList order.
    QStringList linkList() const { return WindowReading::linkList(*form); }
    // The same of every grid row, in the grid's order.
    QStringList gridRows() const { return WindowReading::gridRows(*form); }

    // Replaced between searches to change the faults; its request numbers are the server's, counted
    // over the rig's whole life.
    std::unique_ptr<DemoEngine> engine;
    int refuseFrom = 0;
    LoopbackHttpServer server;
    Http http;
    EngineRankLibrary rank;
    FakeMessageBox msgBox;
    FakeCommonDialog dialog;
    FakeShell shell;
    QString host;
    // A refused page's log goes here, never beside the test binary.
    QTemporaryDir logFolder;
    std::unique_ptr<frmMain> form;
};
