#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the demo engine and the tests: keep-alive, one
// answer per request in order, compressed answers as real engines send them, and the broken
// answers a real network produces (cut-off bodies, dropped and reset connections, answers that
// never come).
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <functional>

class QTcpServer;
class QTcpSocket;

struct HttpRequest
{
    QByteArray method;
    QByteArray target; // as sent: path and query
    QList<QPair<QByteArray, QByteArray>> headers;
    int connectionId = 0; // which connection carried it, counted from 1
    int number = 0; // which request of the server's life, counted from 1

    QByteArray header(const QByteArray &name) const;
};

struct HttpResponse
{
    enum class Delivery
    {
        Whole, // with Content-Length
        Chunked, // Transfer-Encoding: chunked, whole
        TruncatedLength, // Content-Length of the whole body, half of it sent, then closed
        TruncatedChunked, // chunked, half of it sent, no last chunk, then closed after a pause
        ResetMidBody, // headers and part of the body, then a TCP reset after a pause
        CloseWithoutAnswer, // connection closed once the request is read
        ResetWithoutAnswer, // connection reset once the request is read
        Never, // the request is read and nothing is ever sent
    };

    // Content-Encoding: the body is compressed before it is framed, so a cut cuts the compressed
    // stream. "deflate" is the zlib format, as HTTP means it.
    enum class Encoding
    {
        Identity,
        Gzip,
        Deflate,
    };

    int status = 200;
    QByteArray reason = "OK";
    QList<QPair<QByteArray, QByteArray>> headers; // besides Content-Length / Transfer-Encoding
    QByteArray body;
    Delivery delivery = Delivery::Whole;
    Encoding encoding = Encoding::Identity;
    int delayMs = 0;

    static HttpResponse html(const QByteArray &body, const QByteArray &contentType = "text/html; charset=ISO-8859-1");
    // The body as it goes on the wire, before framing.
    static QByteArray encoded(const QByteArray &body, Encoding encoding);
};

class LoopbackHttpServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    explicit LoopbackHttpServer(Handler handler, QObject *parent = nullptr);
    ~LoopbackHttpServer() override;

    // port 0 picks a free one. False, with the reason, when the port cannot be had.
    bool listen(quint16 port, QString *error = nullptr);
    // The same over TLS, with the certificate and key in these PEM files.
    bool listenTls(quint16 port, const QString &certificateFile, const QString &keyFile, QString *error = nullptr);
    quint16 port() const;
    void close();

    // How long a cut answer waits after its last bytes before the connection goes (300 ms unless set).
    void setCutPause(int ms) { m_cutPauseMs = ms; }

    int connectionCount() const { return m_connections; }
    int requestCount() const { return m_requests; }

signals:
    void requestReceived(const HttpRequest &request);

private:
    struct Connection;
    void onNewConnection();
    void onReadable(Connection *c);
    void processNext(Connection *c);
    void send(Connection *c, const HttpResponse &response, bool keepAlive);
    void drop(Connection *c, bool reset);

    Handler m_handler;
    QTcpServer *m_server;
    int m_connections = 0;
    int m_requests = 0;
    int m_cutPauseMs = 300;
};
