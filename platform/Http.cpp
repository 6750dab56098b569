#include "platform/Http.h"

#include "core/CodePage.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>

namespace {

QByteArray charsetOf(const QByteArray &contentType)
{
    static const QRegularExpression re(
        QStringLiteral(R"(charset\s*=\s*["']?\s*([A-Za-z0-9_.:\-]+))"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(QString::fromLatin1(contentType));
    return m.hasMatch() ? m.captured(1).toLatin1().toLower() : QByteArray();
}

// A <meta charset> or <meta http-equiv ... content="...; charset=..."> in the first few
// kilobytes, where browsers look for it too.
QByteArray metaCharsetOf(const QByteArray &body)
{
    static const QRegularExpression re(QStringLiteral(R"(<meta\b[^>]*?charset\s*=\s*["']?\s*([A-Za-z0-9_.:\-]+))"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(QString::fromLatin1(body.left(4096)));
    return m.hasMatch() ? m.captured(1).toLatin1().toLower() : QByteArray();
}

bool isUtf8(const QByteArray &charset)
{
    return charset == "utf-8" || charset == "utf8";
}

const char *standardReason(int status)
{
    switch (status) {
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 410:
        return "Gone";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return nullptr;
    }
}

QString transportDescription(QNetworkReply::NetworkError error, bool answerStarted, const QString &fallback)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("Connection refused");
    case QNetworkReply::RemoteHostClosedError:
        // Qt reports a body cut short (by a close or a reset) this way and hands over the bytes
        // it has; they must never pass for the whole page.
        return answerStarted ? QStringLiteral("Connection closed before the page was complete")
                             : QStringLiteral("Connection closed by the server before it answered");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("Host not found");
    case QNetworkReply::TimeoutError:
        return QStringLiteral("Connection timed out");
    case QNetworkReply::TooManyRedirectsError:
        return QStringLiteral("Too many redirects");
    case QNetworkReply::InsecureRedirectError:
        return QStringLiteral("Redirect from a secure to an insecure address refused");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("Secure connection failed: ") + fallback;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("Network unavailable");
    default:
        return fallback;
    }
}

} // namespace

Http::Http(QObject *parent)
    : IHttpClient(parent)
{
    // No proxy of our own: Qt's application default applies, as for any other Qt program.
    m_manager.setAutoDeleteReplies(false);
}

Http::~Http() { Abort(); }

void Http::Abort()
{
    if (!m_reply)
        return;
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    delete reply;
    m_body.clear();
    m_abortReason.clear();
}

void Http::SetUserAgent(const QString &userAgent)
{
    m_userAgent = userAgent;
}

QString Http::UserAgent() const
{
    return m_userAgent;
}

bool Http::Fetch(const QString &url, QString *error)
{
    auto refuse = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (m_reply)
        return refuse(QStringLiteral("A request is already outstanding"));
    const QUrl target(url);
    const QString scheme = target.scheme().toLower();
    if (!target.isValid() || (scheme != u"http" && scheme != u"https") || target.host().isEmpty())
        return refuse(QStringLiteral("Not a web address: ") + url);

    QNetworkRequest request(target);
    if (!m_userAgent.isEmpty())
        request.setHeader(QNetworkRequest::UserAgentHeader, m_userAgent);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // The engine may move to https; the reverse, or an endless chain, is refused.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(MaxRedirects);
    // Time-out 0: a request waits as long as the server takes.
    request.setTransferTimeout(0);

    m_url = url;
    m_body.clear();
    m_abortReason.clear();
    m_reply = m_manager.get(request);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] {
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > MaxBodySize && m_abortReason.isEmpty()) {
            m_abortReason = QStringLiteral("The page is larger than 16 MiB");
            m_reply->abort();
        }
    });
    connect(m_reply, &QNetworkReply::readyRead, this, &Http::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &Http::onFinished);
    return true;
}

void Http::onReadyRead()
{
    if (!m_reply || !m_abortReason.isEmpty())
        return;
    m_body += m_reply->readAll();
    if (m_body.size() > MaxBodySize) {
        m_abortReason = QStringLiteral("The page is larger than 16 MiB");
        m_body.clear();
        m_reply->abort();
    }
}

void Http::onFinished()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    m_reply = nullptr;
    reply->deleteLater();
    disconnect(reply, nullptr, this, nullptr);

    if (!m_abortReason.isEmpty())
        return fail(QNetworkReply::OperationCanceledError, m_abortReason);

    m_body += reply->readAll();
    const QNetworkReply::NetworkError error = reply->error();
    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusValue.isValid() ? statusValue.toInt() : 0;

    if (error == QNetworkReply::TooManyRedirectsError || error == QNetworkReply::InsecureRedirectError)
        return fail(error, transportDescription(error, false, reply->errorString()));
    if (status != 0 && (status < 200 || status > 299))
        return fail(status,
            statusDescription(status, reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray()));
    if (error != QNetworkReply::NoError)
        return fail(error, transportDescription(error, status != 0, reply->errorString()));
    if (status == 0)
        return fail(QNetworkReply::ProtocolFailure, QStringLiteral("No answer from the server"));

    // Qt takes a close that arrives with the last bytes as the end of the body. With a
    // Content-Length the shortfall shows here; a chunked body cut off that way cannot be told
    // from a whole one through QNetworkReply (a results page then fails the parser's
    // whole-page test instead).
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (length.isValid() && (encoding.isEmpty() || encoding == "identity") && m_body.size() != length.toLongLong())
        return fail(
            QNetworkReply::RemoteHostClosedError, QStringLiteral("Connection closed before the page was complete"));

    const QString body = decodeBody(m_body, reply->rawHeader("Content-Type"));
    m_body.clear();
    emit PageReceived(body, m_url);
}

void Http::fail(int code, const QString &description)
{
    m_body.clear();
    emit RequestFailed(code, description);
}

QString Http::decodeBody(const QByteArray &body, const QByteArray &contentType)
{
    QByteArray charset = charsetOf(contentType);
    const bool bom = body.startsWith("\xEF\xBB\xBF");
    if (charset.isEmpty() && bom)
        charset = "utf-8";
    if (charset.isEmpty())
        charset = metaCharsetOf(body);
    if (isUtf8(charset))
        return QString::fromUtf8(bom ? QByteArrayView(body).sliced(3) : QByteArrayView(body));
    return CodePage::decode(body);
}

QString Http::statusDescription(int status, const QByteArray &reason)
{
    QString text = QStringLiteral("HTTP ") + QString::number(status);
    if (const char *standard = standardReason(status))
        return text + u' ' + QLatin1String(standard);
    QString own;
    for (char c : reason.trimmed().left(80)) {
        if (c >= 0x20 && c < 0x7F)
            own += QLatin1Char(c);
    }
    if (!own.isEmpty())
        text += u' ' + own;
    return text;
}
