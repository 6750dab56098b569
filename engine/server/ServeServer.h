#pragma once
// The HTTP side of `quorvane-engine serve`: libmicrohttpd, event-driven on a small pool of threads,
// every request handed to a ServeHandler. Made to be exposed: connections are bounded in total and
// per client address, each in memory and in the time it takes to send a request; bodies are refused
// beyond a small size in every framing, and the port is never shared with another server.
#include "server/ServeHandler.h"

#include <QString>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

struct ServeLimits
{
    // Connections at once, in total (lowered to what the process's file limit allows) and from one
    // client address.
    unsigned connections = 16384;
    unsigned perClient = 256;
    // A connection's whole memory for its request: the request line and headers must fit in it.
    std::size_t connectionMemory = 16 * 1024;
    // Seconds a connection may take to send a whole request head, counted from its opening or from
    // its previous answer, dripped bytes or not; and seconds it may stay silent at any point.
    unsigned requestSeconds = 10;
    unsigned idleSeconds = 10;
    unsigned backlog = 4096;
    // Questions that read much of the graph (the gap, the changes) run on threads of their own, below
    // the requests' priority, with a few more waiting and what they hold within a memory budget. Past
    // any of these they are answered 503 with a Retry-After, and the other requests never wait for them.
    unsigned heavyThreads = 0; // 0: a quarter of the cores, at least one
    unsigned heavyQueue = 32;
    std::size_t heavyMemory = std::size_t(512) * 1024 * 1024;
    unsigned retryAfterSeconds = 2;
};

class ServeServer
{
public:
    // Longer header lines, more header lines or larger bodies are refused.
    static constexpr std::size_t MaxHeaderLine = 8192;
    static constexpr std::size_t MaxHeaders = 100;
    static constexpr std::size_t MaxBody = 64 * 1024;

    // One thread a core: requests never block on the network, so more threads would only wait.
    static int defaultThreads();
    static unsigned defaultHeavyThreads();

    ServeServer(const ServeHandler &handler, int threads, const ServeLimits &limits = {});
    ~ServeServer();
    ServeServer(const ServeServer &) = delete;
    ServeServer &operator=(const ServeServer &) = delete;

    // Listens and starts answering. Port 0 takes a free one; port() then tells which. A port that
    // another program listens on is refused.
    Result<void> bind(const std::string &address, int port);
    int port() const { return m_port; }
    // Waits until stop(), from any thread; a stop that comes before run() still ends it.
    bool run();
    void stop();

    // For the transport's callbacks.
    struct State;

private:
    std::unique_ptr<State> m_state;
    int m_port = -1;
    std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stopRequested = false;
};
