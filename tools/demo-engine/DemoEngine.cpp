/*
 * Answers GET requests for results pages, rank lookups and a start page, and spoils chosen answers
 * on request. The loopback server hands each parsed request to respond(), where answer() picks a
 * page by path, the options set encoding and delivery, and matching faults then override them.
 * Faults are tied to the request number the server assigns, so the order in which a client asks
 * decides what it gets. DemoFault::parse() builds those faults from their text form. Page contents
 * come from DemoPages, which works them out from the site, the position and the address.
 */
#include "DemoEngine.h"

#include "DemoPages.h"
#include "core/CodePage.h"
#include "core/HttpStatus.h"

#include <QUrl>

namespace {

HttpResponse errorPage(int status)
{
    // A status without a known phrase comes back as null, and "Error" then serves as both the
    // title and the reason.
    const char *standard = HttpStatus::reasonPhrase(status);
    const QByteArray reason = standard ? QByteArray(standard) : QByteArrayLiteral("Error");
    HttpResponse r = HttpResponse::html("<html><head><title>" + QByteArray::number(status) + ' ' + reason
        + "</title></head><body><h1>" + reason + "</h1></body></html>\n");
    r.status = status;
    r.reason = reason;
    return r;
}

QByteArray pathOf(const QByteArray &target)
{
    // "/search?q=x" gives "/search"; a target without "?" is returned whole.
    const qsizetype q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

} // namespace

QString demoQueryValue(const QByteArray &target, const QByteArray &key, bool *present)
{
    if (present)
        *present = false;
    const qsizetype q = target.indexOf('?');
    if (q < 0)
        return {};
    // The first matching pair wins when a key is repeated. Keys are compared as sent, without
    // decoding, so an escaped key does not match.
    for (const QByteArray &pair : target.mid(q + 1).split('&')) {
        const qsizetype eq = pair.indexOf('=');
        if ((eq < 0 ? pair : pair.left(eq)) != key)
            continue;
        // A bare "key" without "=" counts as present with an empty value, which lets the caller
        // tell it from an absent key.
        if (present)
            *present = true;
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        // The plus signs must go before the escapes are decoded, or an escaped plus would turn
        // into a space too: "a+b%2Bc" becomes "a b+c".
        value.replace('+', ' ');
        return CodePage::decode(QByteArray::fromPercentEncoding(value));
    }
    return {};
}

// Fields are written into `fault` as they are read, so after a false return it may be partly
// filled and should be dropped. `error` may be null.
bool DemoFault::parse(const QString &text, DemoFault &fault, QString *error)
{
    auto bad = [&](const QString &why) {
        if (error)
            *error = QStringLiteral("bad fault \"%1\": %2").arg(text, why);
        return false;
    };
    // The number is split off first, because each kind below is matched without it: "status=503@4"
    // leaves the kind "status=503" and request 4.
    const qsizetype at = text.lastIndexOf(u'@');
    if (at < 0)
        return bad(QStringLiteral("expected KIND@REQUEST"));
    bool ok = false;
    fault.atRequest = text.mid(at + 1).toInt(&ok);
    if (!ok || fault.atRequest < 1)
        return bad(QStringLiteral("the request number counts from 1"));
    QString kind = text.left(at);
    // A bare "status" means 503. With more text, position 6 must hold "=" and the code starts at
    // 7. The prefix test claims the whole word, so "statusx" is reported as a malformed status,
    // not as an unknown kind.
    if (kind.startsWith(u"status")) {
        fault.kind = Kind::Status;
        fault.status = 503;
        if (kind.size() > 6) {
            if (kind[6] != u'=')
                return bad(QStringLiteral("expected status=CODE"));
            fault.status = kind.mid(7).toInt(&ok);
            if (!ok || fault.status < 300 || fault.status > 599)
                return bad(QStringLiteral("the status must be 300 to 599"));
        }
        return true;
    }
    if (kind.startsWith(u"drop")) {
        fault.kind = Kind::Drop;
        // Two in a row is the default so that a client's single silent resend is dropped as well;
        // "drop=1" lets the resend through.
        fault.count = 2;
        if (kind.size() > 4) {
            if (kind[4] != u'=')
                return bad(QStringLiteral("expected drop=COUNT"));
            fault.count = kind.mid(5).toInt(&ok);
            if (!ok || fault.count < 1)
                return bad(QStringLiteral("the count must be 1 or more"));
        }
        return true;
    }
    // These kinds take no parameter and are compared whole, so "truncate" does not swallow
    // "truncate-gzip" and the order of the list does not matter.
    static const QList<QPair<QString, Kind>> kinds = {
        { QStringLiteral("truncate"), Kind::Truncate },
        { QStringLiteral("truncate-chunked"), Kind::TruncateChunked },
        { QStringLiteral("truncate-gzip"), Kind::TruncateGzip },
        { QStringLiteral("truncate-gzip-chunked"), Kind::TruncateGzipChunked },
        { QStringLiteral("truncate-deflate"), Kind::TruncateDeflate },
        { QStringLiteral("reset"), Kind::Reset },
        { QStringLiteral("garbage"), Kind::Garbage },
        { QStringLiteral("stall"), Kind::Stall },
        { QStringLiteral("huge"), Kind::Huge },
    };
    for (const auto &k : kinds) {
        if (kind == k.first) {
            fault.kind = k.second;
            return true;
        }
    }
    return bad(QStringLiteral("unknown kind"));
}

// The server keeps a callback into this object and runs it for each complete request, so respond()
// works on the thread that drives the sockets.
DemoEngine::DemoEngine(const DemoOptions &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_server([this](const HttpRequest &r) { return respond(r); })
{ }

bool DemoEngine::listen(quint16 port, QString *error)
{
    return m_server.listen(port, error);
}

// The port is known once listen() has succeeded, so ask for the address after that.
QString DemoEngine::address() const
{
    return QStringLiteral("127.0.0.1:") + QString::number(port());
}

// Faults apply in list order on top of each other. When two match the same request, a later one
// overrides what it sets and a replacement page discards earlier changes.
HttpResponse DemoEngine::respond(const HttpRequest &request)
{
    // Recorded before any fault is applied, so dropped and stalled requests show up in requests()
    // too.
    m_requests.append(request.target);
    HttpResponse r = request.method == "GET" ? answer(request.target) : errorPage(405);
    using D = HttpResponse::Delivery;
    using E = HttpResponse::Encoding;
    r.encoding = m_options.encoding;
    r.delivery = m_options.chunked ? D::Chunked : D::Whole;
    for (const DemoFault &f : m_options.faults) {
        // A drop covers `count` requests and the other kinds cover one. With atRequest 3 and count
        // 2 the span is 3 to 4: request 5 fails the test below because 5 >= 3 + 2.
        const int span = f.kind == DemoFault::Kind::Drop ? f.count : 1;
        if (request.number < f.atRequest || request.number >= f.atRequest + span)
            continue;
        using K = DemoFault::Kind;
        switch (f.kind) {
        case K::Status:
            r = errorPage(f.status);
            break;
        case K::Truncate:
            r.delivery = D::TruncatedLength;
            break;
        case K::TruncateChunked:
            r.delivery = D::TruncatedChunked;
            break;
        case K::TruncateGzip:
            r.delivery = D::TruncatedLength;
            r.encoding = E::Gzip;
            break;
        case K::TruncateGzipChunked:
            r.delivery = D::TruncatedChunked;
            r.encoding = E::Gzip;
            break;
        case K::TruncateDeflate:
            r.delivery = D::TruncatedLength;
            r.encoding = E::Deflate;
            break;
        case K::Drop:
            r.delivery = D::CloseWithoutAnswer;
            break;
        case K::Reset:
            r.delivery = D::ResetMidBody;
            break;
        case K::Garbage:
            r = HttpResponse::html(ResultsPages::unparseablePage());
            break;
        case K::Stall:
            r.delivery = D::Never;
            break;
        case K::Huge:
            r = HttpResponse::html(QByteArray(17 * 1024 * 1024, 'x'));
            break;
        }
        // A page in place of the answer goes out as every answer does.
        if (f.kind == K::Status || f.kind == K::Garbage || f.kind == K::Huge) {
            r.encoding = m_options.encoding;
            r.delivery = m_options.chunked ? D::Chunked : D::Whole;
        }
        // A cut needs something to cut.
        if ((r.delivery == D::TruncatedLength || r.delivery == D::TruncatedChunked || r.delivery == D::ResetMidBody)
            && r.body.size() < 2)
            r.body = ResultsPages::noMatchPage(QStringLiteral("?"));
    }
    // Set after the loop because a fault that swaps in a new response would otherwise lose the
    // delay.
    r.delayMs = m_options.delayMs;
    return r;
}

HttpResponse DemoEngine::answer(const QByteArray &target) const
{
    const QByteArray path = pathOf(target);
    if (path == "/search") {
        const QString q = demoQueryValue(target, "q");
        bool ok = false;
        int start = demoQueryValue(target, "start").toInt(&ok);
        // A missing, unreadable or negative start means the first result. A bad num becomes 10 and
        // a large one is capped at 100, so the page builder gets usable numbers.
        if (!ok || start < 0)
            start = 0;
        int num = demoQueryValue(target, "num").toInt(&ok);
        if (!ok || num < 1)
            num = 10;
        num = qMin(num, 100);
        // The five characters of "link:" are cut off before the lookup. Other queries get -1 and
        // share the no-match page with unknown sites and with a start past the last result.
        const int site = q.startsWith(u"link:") ? DemoPages::siteOf(q.mid(5)) : -1;
        if (site < 0 || start >= m_options.links)
            return HttpResponse::html(ResultsPages::noMatchPage(q));
        // The address is read at answer time, since the port is not known when the options are
        // set.
        const QString maps = m_options.mapsHost.isEmpty() ? address() : m_options.mapsHost;
        return HttpResponse::html(DemoPages::resultsPage(site, q, start, num, m_options.links, maps));
    }
    if (path == "/tbr") {
        const QString q = demoQueryValue(target, "q");
        HttpResponse r;
        r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/plain; charset=ISO-8859-1")));
        // A query without "info:" gets an empty body, the same answer as a page without a rank.
        r.body = q.startsWith(u"info:") ? DemoPages::rankAnswer(q.mid(5)) : QByteArray();
        return r;
    }
    if (path == "/" || path == "/index.html") {
        return HttpResponse::html("<html><head><title>Quorvane demo engine</title></head><body><h1>Quorvane demo "
                                  "engine</h1><p>Known sites: "
            + DemoPages::knownSite(0).toLatin1() + " and " + DemoPages::knownSite(1).toLatin1()
            + ".</p></body></html>\n");
    }
    return errorPage(404);
}
