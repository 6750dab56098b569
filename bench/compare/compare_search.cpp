// The whole link search against the local demo engine beside a plain blocking socket client making
// the same requests one after another (the limit) and a bare QNetworkAccessManager client (for
// context), taking turns; and the search's HTTP client alone, replaying those requests, with the
// processor time each client spends on a request. One engine per size: --engine HOST YOURS THEIRS
// LINKS, given once or more. For strace, --record FILE keeps one search's requests and
// --replay CLIENT FILE replays them through one client (quorvane, qnam or socket) and exits.
#include "Measure.h"
#include "bench/search/SearchTiming.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <arpa/inet.h>
#include <cstdio>
#include <ctime>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace SearchTiming;

struct Engine
{
    QString host;
    QString yours;
    QString theirs;
    int links = 0;
};

struct SearchRun
{
    double ms = 0;
    QStringList requests;
    QString failure;
};

// The search, and what was wrong with it: a message, or not every page found.
SearchRun runSearch(const Engine &engine)
{
    const WholeSearch whole = runWholeSearch({ engine.host, engine.host }, engine.yours, engine.theirs);
    SearchRun run;
    run.ms = whole.ms;
    run.requests = whole.requests;
    if (!whole.messages.isEmpty())
        run.failure = whole.messages.join(QStringLiteral("; "));
    else if (whole.records != size_t(engine.links) * 2)
        run.failure = QStringLiteral("%1 pages found, %2 expected")
                          .arg(QString::number(whole.records), QString::number(engine.links * 2));
    return run;
}

// Wall and processor time of one run. The engines are processes of their own, so the processor
// time is the client's alone, every thread of it counted.
struct Cost
{
    double ms = 0;
    double cpuMs = 0;
};

double processCpuMs()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

template <class F> Cost cost(F &&f)
{
    Cost c;
    const double cpu = processCpuMs();
    c.ms = Measure::milliseconds(std::forward<F>(f));
    c.cpuMs = processCpuMs() - cpu;
    return c;
}

// The same requests through a plain manager, each waited for before the next.
Cost runBare(const QStringList &urls, QString &error)
{
    return cost([&] { fetchOneByOne(urls, error); });
}

// A blocking HTTP/1.1 client on one kept-alive loopback connection per port: what the requests
// cost with no event loop and no framework around them.
class SocketClient
{
public:
    ~SocketClient()
    {
        for (auto &[port, fd] : m_sockets)
            ::close(fd);
    }

    // url: "http://127.0.0.1:PORT/target", the target sent as it stands.
    bool get(const QByteArray &url, QByteArray &body, QString &error)
    {
        const qsizetype hostAt = url.indexOf("//") + 2;
        const qsizetype targetAt = url.indexOf('/', hostAt);
        const QByteArray authority = url.mid(hostAt, targetAt - hostAt);
        const int fd = socketFor(quint16(authority.mid(authority.indexOf(':') + 1).toUInt()), error);
        if (fd < 0)
            return false;
        const QByteArray request = "GET " + url.mid(targetAt) + " HTTP/1.1\r\nHost: " + authority
            + "\r\nUser-Agent: " + frmMain::UserAgent + "\r\nConnection: keep-alive\r\n\r\n";
        if (!sendAll(fd, request)) {
            error = QStringLiteral("send failed");
            return false;
        }
        // Head first, then exactly Content-Length bytes of body.
        qsizetype headEnd;
        while ((headEnd = m_pending.indexOf("\r\n\r\n")) < 0) {
            if (!receive(fd, error))
                return false;
        }
        const QByteArray head = m_pending.left(headEnd).toLower();
        const qsizetype at = head.indexOf("\r\ncontent-length:");
        if (!head.startsWith("http/1.1 200") || at < 0) {
            error = QStringLiteral("unexpected answer: ") + QString::fromLatin1(head.left(80));
            return false;
        }
        const qsizetype valueFrom = at + 17;
        const qsizetype lineEnd = head.indexOf("\r\n", valueFrom);
        const qsizetype length = head.mid(valueFrom, lineEnd < 0 ? -1 : lineEnd - valueFrom).trimmed().toLongLong();
        const qsizetype total = headEnd + 4 + length;
        while (m_pending.size() < total) {
            if (!receive(fd, error))
                return false;
        }
        body = m_pending.mid(headEnd + 4, length);
        m_pending.remove(0, total);
        return true;
    }

private:
    int socketFor(quint16 port, QString &error)
    {
        const auto found = m_sockets.find(port);
        if (found != m_sockets.end())
            return found->second;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            error = QStringLiteral("cannot connect to port %1").arg(port);
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        m_sockets[port] = fd;
        return fd;
    }
    static bool sendAll(int fd, const QByteArray &data)
    {
        for (qsizetype sent = 0; sent < data.size();) {
            const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }
    bool receive(int fd, QString &error)
    {
        char buffer[64 * 1024];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            error = QStringLiteral("the connection closed");
            return false;
        }
        m_pending.append(buffer, n);
        return true;
    }

    std::map<quint16, int> m_sockets;
    QByteArray m_pending;
};

Cost runSocket(const QStringList &urls, QString &error)
{
    SocketClient client;
    QByteArray body;
    return cost([&] {
        for (const QString &url : urls) {
            if (!client.get(url.toLatin1(), body, error) && !error.isEmpty())
                return;
        }
    });
}

// The search's own client alone, each request made from the handler of the answer before, as the
// search makes them, in one run of the event loop.
Cost runHttp(const QStringList &urls, QString &error)
{
    Http http;
    http.SetUserAgent(QLatin1String(frmMain::UserAgent));
    QEventLoop loop;
    qsizetype next = 0;
    auto fetchNext = [&] {
        if (next == urls.size())
            return loop.quit();
        QString refused;
        if (!http.Fetch(urls[next++], &refused)) {
            error = refused;
            loop.quit();
        }
    };
    QObject::connect(&http, &IHttpClient::PageReceived, &loop, fetchNext);
    QObject::connect(&http, &IHttpClient::RequestFailed, &loop, [&](int, const QString &description) {
        error = description;
        loop.quit();
    });
    return cost([&] {
        QTimer::singleShot(0, &loop, fetchNext);
        loop.exec();
    });
}

struct SearchTimes
{
    int requests = 0;
    double search = 0;
    double bare = 0;
    double socket = 0;
    double client = 0;
    // Processor time per request of each client on its own.
    double clientCpu = 0;
    double bareCpu = 0;
    double socketCpu = 0;
};

bool measure(const Engine &engine, int rounds, SearchTimes &out)
{
    // A first search gives the requests the other two make; it is not timed.
    const SearchRun first = runSearch(engine);
    if (!first.failure.isEmpty()) {
        std::fprintf(stderr, "compare_search: the search failed: %s\n", qPrintable(first.failure));
        return false;
    }
    const QStringList requests = first.requests;
    std::vector<double> search, bare, socket, client, bareCpu, socketCpu, clientCpu;
    const double n = double(requests.size());
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 4; ++k) {
            QString error;
            switch ((k + round) % 4) {
            case 0: {
                const SearchRun run = runSearch(engine);
                if (run.requests != requests)
                    error = QStringLiteral("the search made other requests than the first time");
                error = run.failure.isEmpty() ? error : run.failure;
                search.push_back(run.ms);
                break;
            }
            case 1: {
                const Cost c = runBare(requests, error);
                bare.push_back(c.ms);
                bareCpu.push_back(c.cpuMs / n);
                break;
            }
            case 2: {
                const Cost c = runSocket(requests, error);
                socket.push_back(c.ms);
                socketCpu.push_back(c.cpuMs / n);
                break;
            }
            default: {
                const Cost c = runHttp(requests, error);
                client.push_back(c.ms);
                clientCpu.push_back(c.cpuMs / n);
                break;
            }
            }
            if (!error.isEmpty()) {
                std::fprintf(stderr, "compare_search: %s\n", qPrintable(error));
                return false;
            }
        }
    }
    out.requests = int(requests.size());
    out.search = Measure::median(search);
    out.bare = Measure::median(bare);
    out.socket = Measure::median(socket);
    out.client = Measure::median(client);
    out.clientCpu = Measure::median(clientCpu);
    out.bareCpu = Measure::median(bareCpu);
    out.socketCpu = Measure::median(socketCpu);
    return true;
}

QString us(double ms)
{
    return QString::number(ms * 1000, 'f', 1) + QStringLiteral(" us");
}

// --replay: one client makes the recorded requests once; the exit status says whether all were answered.
int replay(const QString &client, const QString &file)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "compare_search: cannot read %s\n", qPrintable(file));
        return 2;
    }
    const QStringList urls = QString::fromLatin1(in.readAll()).split(u'\n', Qt::SkipEmptyParts);
    QString error;
    Cost c;
    if (client == u"quorvane")
        c = runHttp(urls, error);
    else if (client == u"qnam")
        c = runBare(urls, error);
    else if (client == u"socket")
        c = runSocket(urls, error);
    else
        error = QStringLiteral("no client named ") + client;
    if (!error.isEmpty()) {
        std::fprintf(stderr, "compare_search: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("%lld answers in %.1f ms, %.1f us CPU a request\n", qlonglong(urls.size()), c.ms,
        c.cpuMs * 1000 / double(urls.size()));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    int rounds = 5;
    std::vector<Engine> engines;
    QString record;
    int searches = 0; // only this many searches, untimed, for a profiler
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == u"--replay" && i + 2 < args.size())
            return replay(args[i + 1], args[i + 2]);
        if (args[i] == u"--record" && i + 1 < args.size())
            record = args[++i];
        else if (args[i] == u"--searches" && i + 1 < args.size())
            searches = args[++i].toInt();
        else if (args[i] == u"--rounds" && i + 1 < args.size())
            rounds = qMax(1, args[++i].toInt());
        else if (args[i] == u"--engine" && i + 4 < args.size()) {
            engines.push_back({ args[i + 1], args[i + 2], args[i + 3], args[i + 4].toInt() });
            i += 4;
        } else {
            std::fprintf(stderr,
                "usage: compare_search [--rounds N | --record FILE | --searches N] --engine HOST YOURS THEIRS LINKS "
                "...\n"
                "       compare_search --replay quorvane|qnam|socket FILE\n");
            return 2;
        }
    }
    if (engines.empty()) {
        std::fprintf(stderr, "compare_search: no --engine given\n");
        return 2;
    }

    for (int i = 0; i < searches; ++i) {
        const SearchRun run = runSearch(engines.front());
        if (!run.failure.isEmpty())
            return 1;
        if (i + 1 == searches)
            return 0;
    }
    if (!record.isEmpty()) {
        const SearchRun run = runSearch(engines.front());
        QFile out(record);
        if (!run.failure.isEmpty() || !out.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "compare_search: no record: %s\n", qPrintable(run.failure));
            return 1;
        }
        out.write(run.requests.join(u'\n').toLatin1() + '\n');
        return 0;
    }

    std::vector<SearchTimes> results(engines.size());
    for (size_t e = 0; e < engines.size(); ++e) {
        if (!measure(engines[e], rounds, results[e]))
            return 1;
    }
    using namespace Measure;
    for (size_t e = 0; e < engines.size(); ++e) {
        const SearchTimes &t = results[e];
        const QString name = QStringLiteral("Search 2 x %1 links (%2 requests)").arg(engines[e].links).arg(t.requests);
        // The goal holds for the first (full-size) search; the others are there for the growth row.
        const double limit = t.search / t.socket;
        row(name, ms(t.search), QStringLiteral("blocking socket (limit)"), ms(t.socket), times(limit),
            e == 0 ? QStringLiteral("<= 2 x") : QStringLiteral("-"),
            e > 0            ? Verdict::Shown
                : limit <= 2 ? Verdict::Met
                             : Verdict::Missed);
        row(name, ms(t.search), QStringLiteral("bare QNetworkAccessManager, in turn"), ms(t.bare),
            times(t.search / t.bare), QStringLiteral("-"), Verdict::Shown);
        if (e > 0)
            continue;
        const QString alone = QStringLiteral("HTTP client alone, the %1 requests").arg(t.requests);
        row(alone, ms(t.client), QStringLiteral("blocking socket (limit)"), ms(t.socket), times(t.client / t.socket),
            QStringLiteral("-"), Verdict::Shown);
        row(alone, ms(t.client), QStringLiteral("bare QNetworkAccessManager, in turn"), ms(t.bare),
            times(t.client / t.bare), QStringLiteral("-"), Verdict::Shown);
        const QString cpu = QStringLiteral("HTTP client, CPU per request");
        row(cpu, us(t.clientCpu), QStringLiteral("blocking socket (limit)"), us(t.socketCpu),
            times(t.clientCpu / t.socketCpu), QStringLiteral("-"), Verdict::Shown);
        row(cpu, us(t.clientCpu), QStringLiteral("bare QNetworkAccessManager, in turn"), us(t.bareCpu),
            times(t.clientCpu / t.bareCpu), QStringLiteral("-"), Verdict::Shown);
    }
    // The first engine is the large one, the last the small one.
    if (engines.size() > 1) {
        const SearchTimes &large = results.front();
        const SearchTimes &small = results.back();
        growthRow(QStringLiteral("Growth: search, by requests"), small.search, large.search,
            double(large.requests) / small.requests);
    }
    return 0;
}
