// The whole link search against the local demo engine, beside a bare QNetworkAccessManager client
// making the same requests one after another and a plain blocking socket client (the limit), the
// three taking turns. One engine per size: --engine HOST YOURS THEIRS LINKS, given once or more.
#include "Measure.h"
#include "app/frmMain.h"
#include "bench/search/SearchTiming.h"
#include "core/ProgramFolder.h"
#include "platform/CommonDialog.h"
#include "platform/Http.h"
#include "platform/MsgBox.h"
#include "platform/RankLibraryLoader.h"
#include "platform/Shell.h"

#include <QApplication>
#include <QEventLoop>
#include <QFrame>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QToolButton>
#include <QUrl>
#include <arpa/inet.h>
#include <cstdio>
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

SearchRun runSearch(const Engine &engine)
{
    RecordingHttp http;
    RankLibraryLoader rank;
    NoteMessageBox msgBox;
    QtCommonDialog dialog;
    QtShell shell;
    frmMain form({ http, rank, msgBox, dialog, shell }, { engine.host, engine.host },
        ProgramFolder() + QStringLiteral("QuorvaneGuide.chm"));
    form.txtYourURL->setText(engine.yours);
    form.txtCompetitor->setText(engine.theirs);
    // Shown, so that painting the rows is timed too, as on a desktop.
    form.show();
    QCoreApplication::processEvents();

    QEventLoop loop;
    HideWatcher watcher(loop);
    form.picProgress->installEventFilter(&watcher);
    SearchRun run;
    run.ms = Measure::milliseconds([&] {
        form.cmdSearch->click();
        if (!form.picProgress->isHidden())
            loop.exec();
    });
    run.requests = http.requests;
    if (!msgBox.messages.isEmpty())
        run.failure = msgBox.messages.join(QStringLiteral("; "));
    else if (form.LinkList.size() - 1 != size_t(engine.links) * 2)
        run.failure = QStringLiteral("%1 pages found, %2 expected").arg(form.LinkList.size() - 1).arg(engine.links * 2);
    return run;
}

// The same requests through a plain manager, each waited for before the next.
double runBare(const QStringList &urls, QString &error)
{
    QNetworkAccessManager manager;
    QEventLoop loop;
    return Measure::milliseconds([&] {
        for (const QString &url : urls) {
            QNetworkRequest request { QUrl(url) };
            request.setHeader(QNetworkRequest::UserAgentHeader, QLatin1String(frmMain::UserAgent));
            QNetworkReply *reply = manager.get(request);
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
            reply->readAll();
            if (reply->error() != QNetworkReply::NoError && error.isEmpty())
                error = url + QStringLiteral(": ") + reply->errorString();
            reply->deleteLater();
        }
    });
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

    bool get(const QUrl &url, QByteArray &body, QString &error)
    {
        const int fd = socketFor(quint16(url.port(80)), error);
        if (fd < 0)
            return false;
        const QByteArray request = "GET " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)
            + " HTTP/1.1\r\nHost: " + url.authority().toLatin1() + "\r\nUser-Agent: " + frmMain::UserAgent
            + "\r\nConnection: keep-alive\r\n\r\n";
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

double runSocket(const QStringList &urls, QString &error)
{
    SocketClient client;
    QByteArray body;
    return Measure::milliseconds([&] {
        for (const QString &url : urls) {
            if (!client.get(QUrl(url), body, error) && !error.isEmpty())
                return;
        }
    });
}

struct SearchTimes
{
    int requests = 0;
    double search = 0;
    double bare = 0;
    double socket = 0;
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
    std::vector<double> search, bare, socket;
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 3; ++k) {
            QString error;
            switch ((k + round) % 3) {
            case 0: {
                const SearchRun run = runSearch(engine);
                if (run.requests != requests)
                    error = QStringLiteral("the search made other requests than the first time");
                error = run.failure.isEmpty() ? error : run.failure;
                search.push_back(run.ms);
                break;
            }
            case 1:
                bare.push_back(runBare(requests, error));
                break;
            default:
                socket.push_back(runSocket(requests, error));
                break;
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
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    int rounds = 5;
    std::vector<Engine> engines;
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == u"--rounds" && i + 1 < args.size())
            rounds = qMax(1, args[++i].toInt());
        else if (args[i] == u"--engine" && i + 4 < args.size()) {
            engines.push_back({ args[i + 1], args[i + 2], args[i + 3], args[i + 4].toInt() });
            i += 4;
        } else {
            std::fprintf(stderr, "usage: compare_search [--rounds N] --engine HOST YOURS THEIRS LINKS ...\n");
            return 2;
        }
    }
    if (engines.empty()) {
        std::fprintf(stderr, "compare_search: no --engine given\n");
        return 2;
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
        const double bare = t.search / t.bare;
        // The goal holds for the first (full-size) search; the others are there for the growth row.
        row(name, ms(t.search), QStringLiteral("bare QNetworkAccessManager, in turn"), ms(t.bare), times(bare),
            e == 0 ? QStringLiteral("<= 1.3 x") : QStringLiteral("-"),
            e > 0             ? Verdict::Shown
                : bare <= 1.3 ? Verdict::Met
                              : Verdict::Missed);
        row(name, ms(t.search), QStringLiteral("blocking socket (limit)"), ms(t.socket), times(t.search / t.socket),
            QStringLiteral("-"), Verdict::Shown);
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
