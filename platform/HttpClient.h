#pragma once
// The HTTP client component: one request at a time, answers as events on the window's thread.
#include <QObject>
#include <QString>

class IHttpClient : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~IHttpClient() override = default;

    virtual void SetUserAgent(const QString &userAgent) = 0;
    virtual QString UserAgent() const = 0;
    // Starts one request and returns at once. False (with a reason) when it cannot be started;
    // otherwise exactly one PageReceived or RequestFailed follows later, never from inside Fetch.
    virtual bool Fetch(const QString &url, QString *error = nullptr) = 0;
    // Drops the outstanding request, if any: no event follows for it.
    virtual void Abort() = 0;

signals:
    void PageReceived(const QString &body, const QString &url);
    void RequestFailed(int code, const QString &description);
};
