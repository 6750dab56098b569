#pragma once
// Pieces both search timings use: the search's own client recording every request, a message box
// that keeps what it was asked to show, and the end of the wait when the progress box hides.
#include "platform/Http.h"
#include "platform/MsgBox.h"

#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QStringList>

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

} // namespace SearchTiming
