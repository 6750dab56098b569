#include "server/ServeServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <httplib.h>
#include <thread>

namespace {

// A rank answer (a dozen bytes) comes out of gzip larger than it went in, and setting up and tearing
// down the compressor's few hundred KB of state per request cost more than the rest of the answer.
// Up to one segment there is nothing to save; larger pages (results) are still gzipped.
constexpr std::size_t UncompressedMax = 1400;

} // namespace

int ServeServer::defaultThreads()
{
    return int(std::max(32u, 2 * std::thread::hardware_concurrency()));
}

ServeServer::ServeServer(const ServeHandler &handler, int threads)
    : m_server(std::make_unique<httplib::Server>())
{
    httplib::Server &s = *m_server;
    const std::size_t pool = std::size_t(std::max(1, threads));
    s.new_task_queue = [pool] { return new httplib::ThreadPool(pool); };
    // A client that stops sending frees its thread after a few seconds; one that keeps its
    // connection busy (Quorvane, a benchmark) keeps it for as many requests as it likes.
    s.set_read_timeout(5, 0);
    s.set_write_timeout(5, 0);
    s.set_keep_alive_timeout(5);
    s.set_keep_alive_max_count(100000);
    s.set_payload_max_length(64 * 1024);
    // A head and its body go out in two writes; without this the second waits for a delayed ACK.
    s.set_tcp_nodelay(true);
    const auto answer = [&handler](const httplib::Request &req, httplib::Response &res) {
        ServeReply reply = handler.handle(req.method, req.target);
        res.status = reply.status;
        for (const auto &[name, value] : reply.headers)
            res.set_header(name, value);
        if (reply.body.empty() || reply.body.size() > UncompressedMax) {
            res.set_content(std::move(reply.body), reply.contentType.c_str());
            return;
        }
        // httplib gzips a body it holds whenever the client accepts gzip, as Quorvane always does, but
        // never one from a provider of known length.
        const std::size_t length = reply.body.size();
        res.set_content_provider(length, reply.contentType.c_str(),
            [body = std::move(reply.body)](std::size_t offset, std::size_t count, httplib::DataSink &sink) {
                return sink.write(body.data() + offset, count);
            });
    };
    s.Get(".*", answer);
    s.Post(".*", answer);
    s.Put(".*", answer);
    s.Patch(".*", answer);
    s.Delete(".*", answer);
    s.Options(".*", answer);
}

ServeServer::~ServeServer() = default;

bool ServeServer::bind(const std::string &address, int port, QString *error)
{
    if (port < 0 || port > 65535) {
        if (error)
            *error = QStringLiteral("the port must be 0 to 65535");
        return false;
    }
    if (port == 0) {
        m_port = m_server->bind_to_any_port(address);
    } else {
        m_port = m_server->bind_to_port(address, port) ? port : -1;
    }
    if (m_port < 0) {
        if (error)
            *error = QStringLiteral("cannot listen on %1 port %2: %3")
                         .arg(QString::fromStdString(address), QString::number(port),
                             QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

bool ServeServer::run()
{
    bool ok = true;
    if (!m_stopRequested)
        ok = m_server->listen_after_bind();
    m_finished = true;
    return ok;
}

void ServeServer::stop()
{
    m_stopRequested = true;
    // httplib ignores a stop that comes before its accept loop runs (a signal just after start).
    while (!m_finished) {
        if (m_server->is_running()) {
            m_server->stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
