#pragma once
// The local search engine and rank service: answers the program's query addresses and rank
// addresses from DemoPages, and breaks chosen requests on purpose for the tests.
#include "LoopbackHttpServer.h"

#include <QList>
#include <QStringList>

struct DemoFault
{
    enum class Kind
    {
        Status, // an error status with a small page
        Truncate, // the page cut off half way (Content-Length promises more)
        TruncateChunked, // a chunked page cut off half way
        TruncateGzip, // a gzip-compressed page cut off half way (Content-Length promises more)
        TruncateGzipChunked, // a gzip-compressed chunked page cut off half way
        TruncateDeflate, // a deflate-compressed page cut off half way (Content-Length promises more)
        Drop, // the connection closed without an answer; `count` requests in a row, since a client
              // resends once a request whose connection closed before any answer
        Reset, // the connection reset half way through the page
        Garbage, // a whole page that is no results page
        Stall, // no answer, ever
        Huge, // a page of 17 MiB
    };
    Kind kind = Kind::Status;
    int atRequest = 1; // counted from 1 over every request the engine answers
    int status = 503;
    int count = 2; // requests dropped in a row

    // "status=503@4", "truncate@2", "truncate-chunked@2", "truncate-gzip@2",
    // "truncate-gzip-chunked@2", "truncate-deflate@2", "drop@3" (requests 3 and 4),
    // "drop=1@3" (request 3 only), "reset@3", "garbage@1",
    // "stall@5", "huge@1".
    static bool parse(const QString &text, DemoFault &fault, QString *error);
};

struct DemoOptions
{
    int links = 250; // results for each known site, special blocks included
    int delayMs = 0; // before every answer
    QList<DemoFault> faults;
    QString mapsHost; // empty: the engine's own address, as the demo build's maps host is
    // How every answer goes out, as a real engine may send it; faults change it for their answer.
    HttpResponse::Encoding encoding = HttpResponse::Encoding::Identity;
    bool chunked = false;
};

class DemoEngine : public QObject
{
    Q_OBJECT
public:
    explicit DemoEngine(const DemoOptions &options, QObject *parent = nullptr);

    bool listen(quint16 port, QString *error = nullptr);
    quint16 port() const { return m_server.port(); }
    QString address() const; // "127.0.0.1:PORT"

    // The request targets in the order they arrived, as sent.
    const QList<QByteArray> &requests() const { return m_requests; }
    int connectionCount() const { return m_server.connectionCount(); }

    // The answer to one request, faults included; no socket involved.
    HttpResponse respond(const HttpRequest &request);

private:
    HttpResponse answer(const QByteArray &target) const;

    DemoOptions m_options;
    LoopbackHttpServer m_server;
    QList<QByteArray> m_requests;
};

// The value of `key` in a request target's query, decoded: "+" is a space, escapes are
// Windows-1252 bytes. Empty when absent.
QString demoQueryValue(const QByteArray &target, const QByteArray &key, bool *present = nullptr);
