/*
 * Runs a small HTTP server on the loopback interface whose answers can be delayed, cut short,
 * reset or withheld. Bytes from a socket collect in its Connection; processNext() takes complete
 * requests off the front, calls the handler and passes the response to send(), which writes it and
 * ends the connection through drop() where needed. The `waiting` and `finished` flags hold this
 * together: the first keeps answers in request order during a delay, the second stops further work
 * on a connection. It relies on the Qt event loop for reads and timers.
 */
#include "LoopbackHttpServer.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>
#include <zlib.h>

namespace {
// Applied while the blank line that ends a head has not arrived, so a client that sends no such
// line cannot grow the buffer without limit.
constexpr qsizetype MaxHeadSize = 64 * 1024;
} // namespace

// Lives as a child of its socket, so it goes when the socket goes.
struct LoopbackHttpServer::Connection : QObject
{
    using QObject::QObject;
    QTcpSocket *socket = nullptr;
    QByteArray buffer;
    int id = 0;
    bool waiting = false; // an answer is being delayed; later requests queue behind it
    bool finished = false; // nothing more is read or sent on this connection
};

// Names match in any case and the first of several equal headers wins. An absent header reads as
// empty, which processNext() relies on: an empty Content-Length converts to 0.
QByteArray HttpRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

HttpResponse HttpResponse::html(const QByteArray &body, const QByteArray &contentType)
{
    HttpResponse r;
    r.headers.append(qMakePair(QByteArray("Content-Type"), contentType));
    r.body = body;
    return r;
}

QByteArray HttpResponse::encoded(const QByteArray &body, Encoding encoding)
{
    if (encoding == Encoding::Identity)
        return body;
    // windowBits 15 + 16 asks zlib for a gzip wrapper; 15 alone gives the zlib format.
    z_stream z {};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, encoding == Encoding::Gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY)
        != Z_OK)
        qFatal("zlib cannot compress");
    // deflateBound() gives the largest size the output can have, so a single deflate() call with
    // Z_FINISH is enough and no loop is needed.
    QByteArray out(qsizetype(deflateBound(&z, uLong(body.size()))), Qt::Uninitialized);
    // zlib takes a non-const input pointer but does not write through it, hence the cast.
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.constData()));
    z.avail_in = uInt(body.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    const int done = deflate(&z, Z_FINISH);
    // The buffer was sized for the worst case, so it is trimmed to the bytes really written. This
    // has to happen before the stream is ended.
    out.truncate(qsizetype(z.total_out));
    deflateEnd(&z);
    if (done != Z_STREAM_END)
        qFatal("zlib did not finish the stream");
    return out;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, QObject *parent)
    : QObject(parent)
    , m_handler(std::move(handler))
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::onNewConnection);
}

LoopbackHttpServer::~LoopbackHttpServer() = default;

bool LoopbackHttpServer::listen(quint16 port, QString *error)
{
    // Binds to the loopback address, so other machines cannot connect. Port 0 lets the system
    // choose a free port, which port() then reports.
    if (m_server->listen(QHostAddress::LocalHost, port))
        return true;
    if (error)
        *error = m_server->errorString();
    return false;
}

// Use this in place of listen(), since it swaps the server object and then listens itself. The
// certificate and key are read before the swap, so if either cannot be loaded the plain server
// stays in place.
bool LoopbackHttpServer::listenTls(quint16 port, const QString &certificateFile, const QString &keyFile, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certificateFile);
    QFile keyIn(keyFile);
    if (chain.isEmpty() || !keyIn.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read ") + certificateFile + QStringLiteral(" or ") + keyFile);
    // The key is read as RSA; a file with another type of key gives a null key and ends in the
    // error below.
    const QSslKey key(&keyIn, QSsl::Rsa);
    if (key.isNull())
        return fail(QStringLiteral("no key in ") + keyFile);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    // Clients are not asked for a certificate.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    auto *server = new QSslServer(this);
    server->setSslConfiguration(tls);
    // A TLS connection becomes pending once its handshake is over.
    connect(server, &QTcpServer::pendingConnectionAvailable, this, &LoopbackHttpServer::onNewConnection);
    // Sockets handed out by the old server are its children and go with it, so this belongs before
    // any client has connected.
    delete m_server;
    m_server = server;
    return listen(port, error);
}

quint16 LoopbackHttpServer::port() const
{
    return m_server->serverPort();
}

void LoopbackHttpServer::close()
{
    // Stops new connections only; those already open go on being served.
    m_server->close();
}

void LoopbackHttpServer::onNewConnection()
{
    // Several connections may be waiting by the time the signal is handled, so the queue is
    // emptied here.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        auto *c = new Connection(socket);
        c->socket = socket;
        c->id = ++m_connections;
        // Using the connection as context ends this link when the socket and its child are
        // deleted, so the captured pointer is not used afterwards.
        connect(socket, &QTcpSocket::readyRead, c, [this, c] { onReadable(c); });
        connect(socket, &QTcpSocket::disconnected, c, [c] {
            // deleteLater() leaves the socket alive until control returns to the event loop, and
            // the flag keeps it from being read or answered meanwhile.
            c->finished = true;
            c->socket->deleteLater();
        });
    }
}

void LoopbackHttpServer::onReadable(Connection *c)
{
    if (c->finished)
        return;
    // A request may arrive in pieces or several may arrive at once, so bytes are added to what is
    // left from earlier reads.
    c->buffer += c->socket->readAll();
    processNext(c);
}

void LoopbackHttpServer::processNext(Connection *c)
{
    // Goes round again for requests sent back to back, until the buffer holds no complete one, an
    // answer is delayed or the connection is finished.
    while (!c->finished && !c->waiting) {
        const qsizetype end = c->buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            // A request head this long is no request of ours.
            if (c->buffer.size() > MaxHeadSize)
                drop(c, false);
            return;
        }
        const QList<QByteArray> lines = c->buffer.left(end).split('\n');
        HttpRequest request;
        // trimmed() drops the carriage return that splitting at the newline leaves behind. value()
        // yields an empty field where a part is missing, so a malformed request line still reaches
        // the handler.
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        const QByteArray version = requestLine.value(2);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.append({ lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed() });
        }
        const qsizetype bodyLength = request.header("Content-Length").toLongLong();
        // The body has not fully arrived. The buffer is left untouched and the head is parsed
        // again on the next read, with no request number used up.
        if (c->buffer.size() < end + 4 + bodyLength)
            return;
        // Removes head, blank line and body; the body itself is not passed on. "GET / HTTP/1.1"
        // with no headers has its end at 14, so 18 bytes go.
        c->buffer.remove(0, end + 4 + bodyLength);

        request.connectionId = c->id;
        // Counted over the connections of this server together, in the order requests become
        // complete.
        request.number = ++m_requests;
        const QByteArray connection = request.header("Connection").toLower();
        // HTTP/1.0 closes unless asked to keep the connection, and later versions keep it unless
        // asked to close.
        const bool keepAlive = version == "HTTP/1.0" ? connection == "keep-alive" : connection != "close";
        emit requestReceived(request);
        const HttpResponse response = m_handler(request);
        if (response.delayMs > 0) {
            // Must be set before returning, or the next read would answer a later request ahead of
            // this one. The timer clears it, sends, and then takes up what has queued. With the
            // socket as its context, the timer does not fire once the socket is gone.
            c->waiting = true;
            QTimer::singleShot(response.delayMs, c->socket, [this, c, response, keepAlive] {
                c->waiting = false;
                send(c, response, keepAlive);
                processNext(c);
            });
            return;
        }
        send(c, response, keepAlive);
    }
}

void LoopbackHttpServer::send(Connection *c, const HttpResponse &response, bool keepAlive)
{
    using D = HttpResponse::Delivery;
    switch (response.delivery) {
    case D::CloseWithoutAnswer:
        return drop(c, false);
    case D::ResetWithoutAnswer:
        return drop(c, true);
    case D::Never:
        // The socket stays open and silent, so the client has to run into its own timeout.
        c->finished = true;
        return;
    default:
        break;
    }

    const bool chunked = response.delivery == D::Chunked || response.delivery == D::TruncatedChunked;
    // True for the two truncated deliveries and for a reset in mid-body, as the deliveries without
    // an answer have returned above.
    const bool cut = response.delivery != D::Whole && response.delivery != D::Chunked;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + response.reason + "\r\n";
    for (const auto &h : response.headers)
        head += h.first + ": " + h.second + "\r\n";
    if (response.encoding == HttpResponse::Encoding::Gzip)
        head += "Content-Encoding: gzip\r\n";
    else if (response.encoding == HttpResponse::Encoding::Deflate)
        head += "Content-Encoding: deflate\r\n";
    // Compression comes before the cut, so the client receives a broken compressed stream.
    // Content-Length gives the full compressed size: for 1000 bytes the header says 1000 and 500
    // are sent.
    const QByteArray whole = HttpResponse::encoded(response.body, response.encoding);
    if (chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else
        head += "Content-Length: " + QByteArray::number(whole.size()) + "\r\n";
    head += (keepAlive && !cut) ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    head += "\r\n";

    const QByteArray body = cut ? whole.left(whole.size() / 2) : whole;
    QByteArray out = head;
    if (chunked) {
        constexpr qsizetype ChunkSize = 4096;
        for (qsizetype at = 0; at < body.size(); at += ChunkSize) {
            const QByteArray chunk = body.mid(at, ChunkSize);
            // Chunk sizes are written in hexadecimal. A body of 5000 bytes goes out as chunks of
            // 4096 and 904, marked "1000" and "388".
            out += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
        }
        // The zero-size chunk marks the end of the body, so leaving it out is what makes a chunked
        // answer incomplete.
        if (!cut)
            out += "0\r\n\r\n";
    } else {
        out += body;
    }
    c->socket->write(out);

    if (response.delivery == D::ResetMidBody || response.delivery == D::TruncatedChunked) {
        // Give the client time to read what was sent first. A reset arriving before the client
        // has read anything throws the bytes away and the client resends the request; a close
        // arriving with the last chunk lets Qt 6.4 take the cut body as complete.
        c->finished = true;
        // Pushes the bytes towards the client now, because a reset discards whatever is still
        // buffered.
        c->socket->flush();
        const bool reset = response.delivery == D::ResetMidBody;
        QTimer::singleShot(m_cutPauseMs, c->socket, [this, c, reset] { drop(c, reset); });
    } else if (cut || !keepAlive) {
        // A plain cut needs no pause: the client sees the close before it has the number of bytes
        // Content-Length announced.
        drop(c, false);
    }
}

void LoopbackHttpServer::drop(Connection *c, bool reset)
{
    // Set first, since closing can emit disconnected() at once, and the loop in processNext()
    // checks this flag after send() returns.
    c->finished = true;
    if (reset) {
        // SO_LINGER with a zero time turns the close into a TCP reset.
        const linger hard { 1, 0 };
        ::setsockopt(int(c->socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        // The socket option has to be in place by now, because abort() closes the descriptor
        // immediately and drops unsent data.
        c->socket->abort();
    } else {
        // Unlike abort(), this lets pending data go out before the connection closes, so a
        // complete last answer is not lost.
        c->socket->disconnectFromHost();
    }
}
