#pragma once
// A blocking HTTP/1.1 client on a plain socket, for talking to a local server byte for byte: a
// request goes out exactly as given, malformed ones included, and one answer is read by its
// Content-Length. For the engine's tests and its load benchmark; no Qt.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace RawHttp {

struct Answer
{
    int status = -1; // -1: the connection closed or timed out before a whole answer
    std::string head;
    std::string body;
};

// "GET target HTTP/1.1" with a Host line; `close` asks the server to close after answering.
inline std::string request(std::string_view target, bool close = false, std::string_view method = "GET")
{
    return std::string(method) + ' ' + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        + (close ? "Connection: close\r\n" : "") + "\r\n";
}

class Connection
{
public:
    // `from`: the loopback address to connect from, so that a test can be several clients at once.
    explicit Connection(int port, const char *address = "127.0.0.1", int timeoutMs = 10000, const char *from = nullptr)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0)
            return;
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv { timeoutMs / 1000, (timeoutMs % 1000) * 1000 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<unsigned short>(port));
        sockaddr_in source {};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, address, &a.sin_addr) != 1
            || (from
                && (::inet_pton(AF_INET, from, &source.sin_addr) != 1
                    || ::bind(m_fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0))
            || ::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Connection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    bool send(std::string_view bytes)
    {
        while (m_fd >= 0 && !bytes.empty()) {
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(std::size_t(n));
        }
        return m_fd >= 0;
    }

    // One answer; a HEAD request's answer has no body whatever its Content-Length says.
    Answer read(bool headOnly = false)
    {
        Answer a;
        std::size_t end;
        while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!fill())
                return a;
        }
        a.head = m_buffer.substr(0, end + 2);
        std::size_t length = 0;
        for (std::size_t at = a.head.find("\r\n"); at + 2 < a.head.size(); at = a.head.find("\r\n", at + 2)) {
            if (strncasecmp(a.head.c_str() + at + 2, "Content-Length:", 15) == 0)
                length = std::strtoull(a.head.c_str() + at + 17, nullptr, 10);
        }
        if (headOnly)
            length = 0;
        while (m_buffer.size() < end + 4 + length) {
            if (!fill())
                return a;
        }
        a.body = m_buffer.substr(end + 4, length);
        m_buffer.erase(0, end + 4 + length);
        a.status = a.head.size() > 12 && a.head.compare(0, 5, "HTTP/") == 0 ? std::atoi(a.head.c_str() + 9) : -1;
        return a;
    }

    Answer exchange(std::string_view bytes, bool headOnly = false)
    {
        if (!send(bytes))
            return {};
        return read(headOnly);
    }

    // True when the server closed the connection (rather than the wait timing out).
    bool closedByPeer()
    {
        char c;
        return m_fd >= 0 && ::recv(m_fd, &c, 1, 0) == 0;
    }

private:
    bool fill()
    {
        char chunk[65536];
        const ssize_t n = m_fd < 0 ? -1 : ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        m_buffer.append(chunk, std::size_t(n));
        return true;
    }

    int m_fd = -1;
    std::string m_buffer; // bytes read past the last answer
};

} // namespace RawHttp
