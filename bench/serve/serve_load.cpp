// Load on `quorvane-engine serve`: 16 keep-alive clients on loopback ask for the first results page of
// the node with the most in-links, then for a rank, beside a 404 from the same server (the HTTP layer
// alone), taking turns round by round. Prints bench/run rows: p99 latency and requests a second.
//
//   serve_load --index DIR --port P [--clients 16] [--seconds 2] [--rounds 5]
//
// Bounded: every client stops at the time limit or after 1,000,000 requests, and talks to 127.0.0.1 only.
#include "bench/compare/Measure.h"
#include "core/SearchQuery.h"
#include "core/URLEncode.h"
#include "store/LinkIndex.h"
#include "store/NameMatch.h"
#include "tests/support/RawHttp.h"

#include <QCoreApplication>
#include <QLocale>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t MaxRequestsPerClient = 1000000;

struct Outcome
{
    std::vector<double> latenciesMs;
    double seconds = 0;
    std::size_t errors = 0;
};

// `clients` connections asking for `target` for `seconds` after a short warm-up.
Outcome load(int port, const std::string &target, int expectStatus, int clients, double seconds)
{
    const std::string request = RawHttp::request(target);
    std::atomic<int> phase { 0 }; // 0 warm-up, 1 measure, 2 stop
    std::vector<Outcome> each(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Outcome &out = each[std::size_t(c)];
            out.latenciesMs.reserve(1 << 16);
            RawHttp::Connection connection(port);
            if (!connection.isOpen()) {
                ++out.errors;
                return;
            }
            for (std::size_t k = 0; k < MaxRequestsPerClient && phase.load() < 2; ++k) {
                const bool measured = phase.load() == 1;
                const auto start = Clock::now();
                if (connection.exchange(request).status != expectStatus) {
                    ++out.errors;
                    break;
                }
                if (measured)
                    out.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    phase = 1;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    phase = 2;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::thread &t : threads)
        t.join();
    Outcome all;
    all.seconds = elapsed;
    for (Outcome &o : each) {
        all.latenciesMs.insert(all.latenciesMs.end(), o.latenciesMs.begin(), o.latenciesMs.end());
        all.errors += o.errors;
    }
    return all;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

QString rate(double perSecond)
{
    return QLocale(QLocale::English).toString(qint64(perSecond)) + QStringLiteral("/s");
}

int fail(const char *why)
{
    std::fprintf(stderr, "serve_load: %s\n", why);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString indexFolder;
    int port = 0, clients = 16, rounds = 5;
    double seconds = 2;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--index")
            indexFolder = args[i + 1];
        else if (args[i] == u"--port")
            port = args[i + 1].toInt();
        else if (args[i] == u"--clients")
            clients = std::clamp(args[i + 1].toInt(), 1, 256);
        else if (args[i] == u"--seconds")
            seconds = std::clamp(args[i + 1].toDouble(), 0.1, 60.0);
        else if (args[i] == u"--rounds")
            rounds = std::clamp(args[i + 1].toInt(), 1, 100);
        else
            return fail("usage: serve_load --index DIR --port P [--clients N] [--seconds S] [--rounds R]");
    }
    if (indexFolder.isEmpty() || port <= 0 || port > 65535)
        return fail("usage: serve_load --index DIR --port P [--clients N] [--seconds S] [--rounds R]");

    // The node with the most in-links, found in the index that serve reads.
    LinkIndex index;
    QString error;
    if (!index.open(indexFolder, &error))
        return fail(qPrintable(error));
    quint32 top = 0;
    quint64 most = 0;
    for (quint64 id = 0; id < index.nodeCount(); ++id) {
        const quint64 n = index.inlinks(quint32(id), 0, 0, nullptr);
        if (n > most) {
            most = n;
            top = quint32(id);
        }
    }
    const QString address = QStringLiteral("http://") + QString::fromStdString(reverseLabels(index.name(top))) + u'/';
    QString encoded;
    if (!URLEncode(address, encoded))
        return fail("the top node's address cannot be encoded");
    const std::string page = SearchQuery::FirstPageAddress(QString(), encoded).mid(7).toStdString();
    const std::string rank = "/tbr?client=navclient-auto&features=Rank&q=info:" + encoded.toStdString();
    const std::string refused = "/no-such-page";

    struct Workload
    {
        std::string target;
        int status;
        std::vector<double> p99, rps;
        std::size_t errors = 0;
    };
    std::vector<Workload> work = { { page, 200, {}, {} }, { rank, 200, {}, {} }, { refused, 404, {}, {} } };
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < work.size(); ++k) {
            Workload &w = work[(k + std::size_t(r)) % work.size()];
            const Outcome o = load(port, w.target, w.status, clients, seconds);
            w.p99.push_back(percentile(o.latenciesMs, 0.99));
            w.rps.push_back(double(o.latenciesMs.size()) / o.seconds);
            w.errors += o.errors;
        }
    }
    for (const Workload &w : work) {
        if (w.errors > 0) {
            std::fprintf(stderr, "serve_load: %zu failed requests for %s\n", w.errors, w.target.c_str());
            return 1;
        }
    }
    const double refP99 = Measure::median(work[2].p99), refRps = Measure::median(work[2].rps);
    const QString nodes = QLocale(QLocale::English).toString(index.nodeCount());
    const QString links = QLocale(QLocale::English).toString(index.edgeCount());
    const QString ref = QStringLiteral("a 404 from the same server");
    const QString clientsText = QStringLiteral("%1 keep-alive clients").arg(clients);
    for (std::size_t k = 0; k < 2; ++k) {
        const QString what = k == 0
            ? QStringLiteral("serve: first page, top node (%1 in-links)").arg(QLocale(QLocale::English).toString(most))
            : QStringLiteral("serve: rank request");
        const double p99 = Measure::median(work[k].p99), rps = Measure::median(work[k].rps);
        Measure::row(what + QStringLiteral(", p99, ") + clientsText, Measure::ms(p99), ref, Measure::ms(refP99),
            Measure::times(p99 / refP99), QStringLiteral("<= 5 ms"), p99 <= 5.0);
        Measure::row(what + QStringLiteral(", requests/s, ") + clientsText, rate(rps), ref, rate(refRps),
            Measure::times(rps / refRps), QStringLiteral(">= 5,000/s"), rps >= 5000.0);
    }
    std::fprintf(stderr, "serve_load: index of %s nodes and %s links\n", qPrintable(nodes), qPrintable(links));
    return 0;
}
