#pragma once
// The HTTP client over QNetworkAccessManager: one connection pool for the object's life, one
// request at a time, every answer checked for completeness before it is handed over.
#include "platform/HttpClient.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

class Http : public IHttpClient
{
    Q_OBJECT
public:
    // The largest body accepted; a larger one fails rather than filling memory.
    static constexpr qint64 MaxBodySize = 16 * 1024 * 1024;
    static constexpr int MaxRedirects = 5;

    explicit Http(QObject *parent = nullptr);
    ~Http() override;

    void SetUserAgent(const QString &userAgent) override;
    QString UserAgent() const override;
    // False at once for an address that is not http or https, or while a request is outstanding.
    bool Fetch(const QString &url, QString *error = nullptr) override;

    bool Busy() const { return m_reply != nullptr; }
    void Abort() override;

    // The body as text: UTF-8 when the header or a <meta> near the top declares it, otherwise
    // Windows-1252. A UTF-8 byte-order mark counts as a declaration.
    static QString decodeBody(const QByteArray &body, const QByteArray &contentType);
    // "HTTP 503 Service Unavailable", with the standard reason when the server sent none.
    static QString statusDescription(int status, const QByteArray &reason);

private:
    void onReadyRead();
    void onFinished();
    void fail(int code, const QString &description);

    QNetworkAccessManager m_manager;
    QString m_userAgent;
    QPointer<QNetworkReply> m_reply;
    QString m_url;
    QByteArray m_body;
    QString m_abortReason;
};
