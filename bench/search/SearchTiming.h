#pragma once
// The whole search as the benchmarks time it: a shown main window searching through the search's own
// client, and the same requests through a bare client for comparison. One helper for every search
// timing (bench/search, bench/compare, bench/engine).
#include "app/frmMain.h"
#include "core/ProgramFolder.h"
#include "platform/CommonDialog.h"
#include "platform/Http.h"
#include "platform/MsgBox.h"
#include "platform/RankLibraryLoader.h"
#include "platform/Shell.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFrame>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QStringList>
#include <QToolButton>
#include <QUrl>

namespace SearchTiming {

// The search's own client, passing every request on and keeping its address.
class RecordingHttp : public IHttpClient
{
public:
    RecordingHttp()
    {
        connect(&m_http, &IHttpClient::PageReceived, this, &IHttpClient::PageReceived);
        connect(&m_http, &IHttpClient::RequestFailed, this, &IHttpClient::RequestFailed);
    }
    void SetUserAgent(const QString &userAgent) override { m_http.SetUserAgent(userAgent); }
    QString UserAgent() const override { return m_http.UserAgent(); }
    bool Fetch(const QString &url, QString *error) override
    {
        requests.append(url);
        return m_http.Fetch(url, error);
    }
    void Abort() override { m_http.Abort(); }
    QStringList requests;

private:
    Http m_http;
};

// A message means the search did not run through; it is kept to be printed.
class NoteMessageBox : public IMessageBox
{
public:
    int MsgBox(const QString &text, int, const QString &title) override
    {
        messages.append(title + QStringLiteral(": ") + text);
        return MsgBoxResult::OK;
    }
    QStringList messages;
};

// Ends the wait when the progress box is hidden: the search is over.
class HideWatcher : public QObject
{
public:
    explicit HideWatcher(QEventLoop &loop)
        : m_loop(loop)
    { }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Hide)
            m_loop.quit();
        return false;
    }

private:
    QEventLoop &m_loop;
};

// What one whole search did.
struct WholeSearch
{
    double ms = 0; // from the click on Search to the progress box hiding
    QStringList requests; // every address asked for, in order
    QStringList messages; // any message means the search did not run through
    size_t records = 0; // pages found, both sites together
};

// One whole search of yours against theirs in a shown window, so that painting the rows is timed too,
// as on a desktop. rankHost, when given, is where the rank library asks.
inline WholeSearch runWholeSearch(
    const SearchHosts &hosts, const QString &yours, const QString &theirs, const QByteArray &rankHost = {})
{
    RecordingHttp http;
    RankLibraryLoader rank(QString(), rankHost);
    NoteMessageBox msgBox;
    QtCommonDialog dialog;
    QtShell shell;
    frmMain form({ http, rank, msgBox, dialog, shell }, hosts, ProgramFolder() + QStringLiteral("QuorvaneGuide.chm"));
    form.txtYourURL->setText(yours);
    form.txtCompetitor->setText(theirs);
    form.show();
    QCoreApplication::processEvents();

    QEventLoop loop;
    HideWatcher watcher(loop);
    form.picProgress->installEventFilter(&watcher);
    WholeSearch run;
    QElapsedTimer timer;
    timer.start();
    form.cmdSearch->click();
    if (!form.picProgress->isHidden())
        loop.exec();
    run.ms = double(timer.nsecsElapsed()) / 1e6;
    run.requests = http.requests;
    run.messages = msgBox.messages;
    run.records = form.document().LinkList().size() - 1;
    return run;
}

// The same requests through a plain QNetworkAccessManager, each waited for before the next; the first
// failure goes into error.
inline void fetchOneByOne(const QStringList &urls, QString &error)
{
    QNetworkAccessManager manager;
    QEventLoop loop;
    for (const QString &url : urls) {
        QNetworkRequest request { QUrl(url) };
        request.setHeader(QNetworkRequest::UserAgentHeader, QLatin1String(frmMain::UserAgent));
        QNetworkReply *reply = manager.get(request);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        reply->readAll();
        if (reply->error() != QNetworkReply::NoError && error.isEmpty())
            error = url + QStringLiteral(": ") + reply->errorString();
        reply->deleteLater();
    }
}

} // namespace SearchTiming
