#pragma once
// Scripted stand-ins for the services the window is given, for tests.
#include "platform/CommonDialog.h"
#include "platform/HttpClient.h"
#include "platform/MsgBox.h"
#include "platform/RankLibrary.h"
#include "platform/Shell.h"

#include <QList>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

struct MsgBoxCall
{
    QString text;
    int style;
    QString title;
};

// Answers from a queue (OK when it runs dry) and records every box shown.
class FakeMessageBox : public IMessageBox
{
public:
    QList<MsgBoxCall> calls;
    QQueue<int> answers;
    std::function<void(const MsgBoxCall &)> onShow; // runs before the answer is given

    int MsgBox(const QString &text, int style, const QString &title) override
    {
        calls.append({ text, style, title });
        if (onShow)
            onShow(calls.back());
        if (!answers.isEmpty())
            return answers.dequeue();
        return (style & 0x0F) == 0 ? MsgBoxResult::OK : MsgBoxResult::Cancel;
    }
};

struct DialogCall
{
    bool save;
    QString InitDir;
    QString DialogTitle;
    QString Filter;
    int FilterIndex;
    int Flags;
    QString FileNameOffered;
};

// Each showing takes the next scripted path; an empty string, or none left, is Cancel.
class FakeCommonDialog : public ICommonDialog
{
public:
    QList<DialogCall> calls;
    QQueue<QString> choices;
    QQueue<int> filterChoices; // FilterIndex after an accepted showing; the first filter when empty

    DialogResult ShowOpen() override { return show(false); }
    DialogResult ShowSave() override { return show(true); }

private:
    DialogResult show(bool save)
    {
        calls.append({ save, InitDir, DialogTitle, Filter, FilterIndex, Flags, FileName });
        const QString choice = choices.isEmpty() ? QString() : choices.dequeue();
        if (choice.isEmpty())
            return DialogResult::Cancelled;
        FileName = choice;
        FilterIndex = filterChoices.isEmpty() ? 1 : filterChoices.dequeue();
        return DialogResult::Accepted;
    }
};

class FakeShell : public IShell
{
public:
    QList<QUrl> opened;
    QStringList noProgramFor; // file name endings ("chm") the desktop has no program for
    bool OpenUrl(const QUrl &url) override
    {
        opened.append(url);
        for (const QString &ending : std::as_const(noProgramFor))
            if (url.isLocalFile() && url.path().endsWith(u'.' + ending))
                return false;
        return true;
    }
};

// Records requests; the test answers them with answer()/fail(). startFails makes Fetch fail at once.
class FakeHttp : public IHttpClient
{
public:
    QString userAgent;
    QStringList requests;
    bool startFails = false;
    int outstanding = 0;
    int maxOutstanding = 0;

    void SetUserAgent(const QString &ua) override { userAgent = ua; }
    QString UserAgent() const override { return userAgent; }
    bool Fetch(const QString &url, QString *error = nullptr) override
    {
        requests.append(url);
        if (startFails) {
            if (error)
                *error = QStringLiteral("cannot start");
            return false;
        }
        ++outstanding;
        maxOutstanding = qMax(maxOutstanding, outstanding);
        return true;
    }
    int aborts = 0;
    void Abort() override
    {
        if (outstanding > 0) {
            --outstanding;
            ++aborts;
        }
    }
    void answer(const QString &body)
    {
        --outstanding;
        emit PageReceived(body, requests.isEmpty() ? QString() : requests.back());
    }
    void fail(const QString &description)
    {
        --outstanding;
        emit RequestFailed(0, description);
    }
};

// Writes "rank://" + the encoded address, or fails like a missing library.
class FakeRankLibrary : public IRankLibrary
{
public:
    bool available = true;
    QList<QByteArray> calls;
    bool GetGoogleRank(const QByteArray &encodedUrl, QByteArray &buffer) override
    {
        calls.append(encodedUrl);
        if (!available)
            return false;
        const QByteArray address = "http://rank.test/tbr?q=info:" + encodedUrl;
        const qsizetype n = qMin<qsizetype>(address.size(), buffer.size() - 1);
        for (qsizetype i = 0; i < n; ++i)
            buffer[i] = address[i];
        buffer[n] = '\0';
        return true;
    }
};
