#pragma once
// The HTTP side of `quorvane-engine serve`: cpp-httplib with a pool of threads, every request
// handed to a ServeHandler.
#include "server/ServeHandler.h"

#include <QString>
#include <atomic>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

class ServeServer
{
public:
    // Enough threads that a few idle keep-alive connections or slow clients never hold up the rest.
    static int defaultThreads();

    ServeServer(const ServeHandler &handler, int threads);
    ~ServeServer();
    ServeServer(const ServeServer &) = delete;
    ServeServer &operator=(const ServeServer &) = delete;

    // Port 0 takes a free one; port() then tells which.
    bool bind(const std::string &address, int port, QString *error);
    int port() const { return m_port; }
    // Serves until stop(), from any thread. A stop that comes before the server runs still ends it:
    // stop() waits until run() has started or given up.
    bool run();
    void stop();

private:
    std::unique_ptr<httplib::Server> m_server;
    int m_port = -1;
    std::atomic<bool> m_stopRequested { false };
    std::atomic<bool> m_finished { false };
};
