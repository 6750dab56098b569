#include "server/ServeServer.h"

#include "core/Owned.h"
#include "pool/Parallel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <libdeflate.h>
#include <memory>
#include <microhttpd.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <string_view>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

// A rank answer (a dozen bytes) comes out of gzip larger than it went in. Up to one segment there is
// nothing to save; larger pages (results) are gzipped for a client that accepts it.
constexpr std::size_t UncompressedMax = 1400;
constexpr int GzipLevel = 6;

using Clock = std::chrono::steady_clock;

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

struct Stream;

// One TCP connection: its socket, kept for the watchdog, and the raw target of the request it sends.
struct Connection
{
    int fd = -1;
    // When it must have sent a whole request head; 0 while a request is being answered.
    std::atomic<qint64> deadline { 0 };
    bool shut = false; // by the watchdog; under the set's mutex
    bool started = false; // the current request reached the access handler
    std::string target;
    // The answer to a heavy question, made on the heavy threads while the connection waits suspended;
    // under the State's heavy mutex.
    std::optional<ServeReply> heavyReply;
    bool heavyGzipped = false;
    std::size_t heavyCharge = 0;
    std::shared_ptr<Stream> heavyStream; // the rest of heavyReply, as it is made
};

// An answer sent as it is made: its heavy thread writes pieces in, up to a bound, and the connection takes
// them out; each side waits for the other (the connection suspended), and either may end it.
struct Stream
{
    static constexpr std::size_t Bound = 1024 * 1024;
    std::mutex mutex;
    std::condition_variable room;
    std::deque<std::string> pieces;
    std::size_t offset = 0; // sent of the front piece
    std::size_t buffered = 0;
    bool ended = false; // no more pieces
    bool failed = false; // and the answer is cut short
    bool gone = false; // the connection dropped the answer
    bool stop = false; // the server stops
    bool waiting = false; // the connection is suspended for the next piece
    MHD_Connection *mc = nullptr;
    std::function<void()> release; // what the answer was charged, when it is gone

    // Under the mutex.
    void wake()
    {
        if (waiting) {
            waiting = false;
            MHD_resume_connection(mc);
        }
    }
};

ssize_t readStream(void *cls, std::uint64_t, char *buffer, std::size_t max)
{
    Stream &s = **static_cast<std::shared_ptr<Stream> *>(cls);
    const std::lock_guard lock(s.mutex);
    if (!s.pieces.empty()) {
        const std::string &front = s.pieces.front();
        const std::size_t n = std::min(max, front.size() - s.offset);
        std::memcpy(buffer, front.data() + s.offset, n);
        s.offset += n;
        if (s.offset == front.size()) {
            s.buffered -= front.size();
            s.pieces.pop_front();
            s.offset = 0;
            s.room.notify_one();
        }
        return ssize_t(n);
    }
    if (s.ended)
        return s.failed ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
    // Nothing to send yet: suspended, not polled, until the next piece.
    s.waiting = true;
    MHD_suspend_connection(s.mc);
    return 0;
}

void freeStream(void *cls)
{
    auto *stream = static_cast<std::shared_ptr<Stream> *>(cls);
    std::function<void()> release;
    {
        const std::lock_guard lock((*stream)->mutex);
        (*stream)->gone = true;
        (*stream)->room.notify_all();
        release = std::move((*stream)->release);
    }
    if (release)
        release();
    delete stream;
}

// A heavy question waiting for a thread, with the memory set aside for it.
struct HeavyJob
{
    MHD_Connection *mc = nullptr;
    Connection *connection = nullptr;
    std::string method;
    bool gzip = false;
    std::size_t charge = 0;
};

bool knownMethod(std::string_view m)
{
    for (std::string_view known : { "GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "CONNECT" }) {
        if (m == known)
            return true;
    }
    return false;
}

bool isTokenChar(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
        || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// What the head's fields say about its framing, and whether any of them breaks the grammar. The
// library tolerates what a proxy in front may read otherwise, so a request that two parsers could
// frame differently is found here and refused.
struct HeadCheck
{
    std::size_t count = 0;
    std::size_t longest = 0;
    int contentLengths = 0;
    int transferEncodings = 0;
    int hosts = 0;
    bool malformed = false;
    std::uintptr_t previousEnd = 0; // just past the previous field's value

    void field(std::string_view name, std::string_view value)
    {
        ++count;
        longest = std::max(longest, name.size() + 2 + value.size());
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
                return isTokenChar(static_cast<unsigned char>(c));
            }))
            malformed = true; // "Content-Length :", a name led by whitespace, an empty name
        // Control characters other than a tab: a bare CR the library kept as a byte of the value.
        if (std::any_of(value.begin(), value.end(),
                [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }))
            malformed = true;
        // The library parses in place: a field's value follows its name on the same line, and the next
        // field starts right after the line end. A folded line makes it move the name elsewhere, and a
        // NUL cuts a value short of its line end; either shows as a field out of that order.
        const auto at = [](std::string_view s) { return reinterpret_cast<std::uintptr_t>(s.data()); };
        if (at(value) <= at(name) + name.size() || at(value) - at(name) - name.size() > ServeServer::MaxHeaderLine
            || (previousEnd != 0 && (at(name) < previousEnd + 1 || at(name) > previousEnd + 2)))
            malformed = true;
        previousEnd = at(value) + value.size();
        if (equalsNoCase(name, "Content-Length")) {
            ++contentLengths;
            const std::string_view digits = trimmed(value);
            if (digits.empty()
                || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                malformed = true;
        } else if (equalsNoCase(name, "Transfer-Encoding")) {
            ++transferEncodings;
        } else if (equalsNoCase(name, "Host")) {
            ++hosts;
        }
    }
};

MHD_Result checkField(void *cls, MHD_ValueKind, const char *key, size_t keySize, const char *value, size_t valueSize)
{
    // Every field of a head has a value, if an empty one; one without is out of the order checked.
    static_cast<HeadCheck *>(cls)->field(
        std::string_view(key, keySize), value ? std::string_view(value, valueSize) : std::string_view());
    return MHD_YES;
}

// Whether Accept-Encoding takes gzip: listed, or covered by "*", with a weight above zero.
bool acceptsGzip(std::string_view accept)
{
    std::optional<bool> gzip, any;
    while (!accept.empty()) {
        const std::size_t comma = accept.find(',');
        std::string_view item = accept.substr(0, comma);
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
        const std::size_t semicolon = item.find(';');
        const std::string_view coding = trimmed(item.substr(0, semicolon));
        bool weighted = true;
        for (std::string_view params
             = semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon);
             !params.empty();) {
            params.remove_prefix(1);
            const std::size_t next = params.find(';');
            const std::string_view param = trimmed(params.substr(0, next));
            params = next == std::string_view::npos ? std::string_view() : params.substr(next);
            if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                // A weight of zero is "0", "0.", "0.0" to "0.000"; anything else that parses is above it.
                const std::string_view q = param.substr(2);
                weighted = !(q.size() >= 1 && q[0] == '0'
                    && std::all_of(q.begin() + 1, q.end(), [](char c) { return c == '.' || c == '0'; }));
            }
        }
        if (equalsNoCase(coding, "gzip") || equalsNoCase(coding, "x-gzip"))
            gzip = weighted;
        else if (coding == "*")
            any = weighted;
    }
    return gzip.value_or(any.value_or(false));
}

// Nothing is decoded on the way in: the handler reads the raw target.
size_t keepEscapes(void *, MHD_Connection *, char *s)
{
    return std::strlen(s);
}

void freeBody(void *body)
{
    delete static_cast<std::string *>(body);
}

// An answer body that gives back the memory charged for it once the library is done with it.
struct ChargedBody
{
    std::string bytes;
    std::function<void()> release;
};

void freeChargedBody(void *body)
{
    auto *b = static_cast<ChargedBody *>(body);
    if (b->release)
        b->release();
    delete b;
}

} // namespace

struct ServeServer::State
{
    const ServeHandler &handler;
    const ServeLimits limits;
    const int threads;
    MHD_Daemon *daemon = nullptr;
    FileDescriptor listenFd; // until the daemon takes it

    std::mutex compressorMutex;
    std::vector<libdeflate_compressor *> compressors;

    // Every open connection, for the watchdog that ends those too slow to send a request.
    std::mutex connectionMutex;
    std::unordered_set<Connection *> connections;
    std::mutex watchMutex;
    std::condition_variable watchWake;
    bool watchStop = false;
    ThreadGroup watchdog;

    // The heavy questions: a few threads, a bounded queue, and the bytes charged to what they hold.
    const unsigned heavyThreads;
    std::mutex heavyMutex;
    std::condition_variable heavyWake;
    std::deque<HeavyJob> heavyJobs;
    unsigned heavyRunning = 0;
    std::size_t heavyCharged = 0;
    bool heavyStop = false;
    std::unordered_set<Stream *> streams; // being made, under heavyMutex
    ThreadGroup heavyGroup;

    State(const ServeHandler &h, const ServeLimits &l, int t)
        : handler(h)
        , limits(l)
        , threads(t)
        , heavyThreads(l.heavyThreads ? l.heavyThreads : ServeServer::defaultHeavyThreads())
    { }

    ~State()
    {
        for (libdeflate_compressor *c : compressors)
            libdeflate_free_compressor(c);
    }

    qint64 requestDeadline() const { return nowMs() + qint64(limits.requestSeconds) * 1000; }

    bool gzip(std::string *body)
    {
        libdeflate_compressor *c = nullptr;
        {
            const std::lock_guard lock(compressorMutex);
            if (!compressors.empty()) {
                c = compressors.back();
                compressors.pop_back();
            }
        }
        if (!c && !(c = libdeflate_alloc_compressor(GzipLevel)))
            return false;
        std::string out(libdeflate_gzip_compress_bound(c, body->size()), '\0');
        const std::size_t n = libdeflate_gzip_compress(c, body->data(), body->size(), out.data(), out.size());
        {
            const std::lock_guard lock(compressorMutex);
            compressors.push_back(c);
        }
        if (n == 0)
            return false;
        out.resize(n);
        *body = std::move(out);
        return true;
    }

    // The watchdog only shuts a socket down; libmicrohttpd sees it end and closes the connection
    // itself. The set's mutex keeps the socket open meanwhile: it is left before the close.
    void watch()
    {
        std::unique_lock wait(watchMutex);
        while (!watchWake.wait_for(wait, std::chrono::milliseconds(250), [this] { return watchStop; })) {
            const qint64 now = nowMs();
            const std::lock_guard lock(connectionMutex);
            for (Connection *c : connections) {
                const qint64 deadline = c->deadline.load(std::memory_order_relaxed);
                if (!c->shut && deadline != 0 && deadline < now) {
                    ::shutdown(c->fd, SHUT_RDWR);
                    c->shut = true;
                }
            }
        }
    }

    static void notifyConnection(void *cls, MHD_Connection *mc, void **context, MHD_ConnectionNotificationCode code)
    {
        auto *s = static_cast<State *>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto *c = new Connection;
            const MHD_ConnectionInfo *info = MHD_get_connection_info(mc, MHD_CONNECTION_INFO_CONNECTION_FD);
            c->fd = info ? info->connect_fd : -1;
            c->deadline = s->requestDeadline();
            *context = c;
            const std::lock_guard lock(s->connectionMutex);
            s->connections.insert(c);
        } else if (auto *c = static_cast<Connection *>(*context)) {
            {
                const std::lock_guard lock(s->connectionMutex);
                s->connections.erase(c);
            }
            delete c;
            *context = nullptr;
        }
    }

    // Called with the request line's target as sent, before it is split and decoded.
    static void *requestLine(void *, const char *uri, MHD_Connection *mc)
    {
        const MHD_ConnectionInfo *info = MHD_get_connection_info(mc, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        auto *c = info ? static_cast<Connection *>(info->socket_context) : nullptr;
        if (c) {
            c->target = uri;
            c->started = false;
        }
        return c;
    }

    static void requestDone(void *cls, MHD_Connection *, void **request, MHD_RequestTerminationCode)
    {
        if (auto *c = static_cast<Connection *>(*request))
            c->deadline = static_cast<State *>(cls)->requestDeadline();
    }

    static MHD_Result queue(
        MHD_Connection *mc, int status, ServeReply reply, bool gzipped, std::function<void()> release = {})
    {
        MHD_Response *r;
        if (release) {
            auto *body = new ChargedBody { std::move(reply.body), std::move(release) };
            r = MHD_create_response_from_buffer_with_free_callback_cls(
                body->bytes.size(), body->bytes.data(), freeChargedBody, body);
            if (!r)
                freeChargedBody(body);
        } else if (reply.body.empty()) {
            r = MHD_create_response_from_buffer(0, const_cast<char *>(""), MHD_RESPMEM_PERSISTENT);
        } else {
            auto *body = new std::string(std::move(reply.body));
            r = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), freeBody, body);
            if (!r)
                delete body;
        }
        if (!r)
            return MHD_NO;
        if (!reply.contentType.empty())
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
        if (gzipped)
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
        for (const auto &[name, value] : reply.headers)
            MHD_add_response_header(r, name.c_str(), value.c_str());
        const MHD_Result ok = MHD_queue_response(mc, unsigned(status), r);
        MHD_destroy_response(r);
        return ok;
    }

    // What the transport refuses itself goes without a body, and ends the connection: what follows a
    // refused head (its body, or a request smuggled in it) is never read as a request.
    static MHD_Result refuse(MHD_Connection *mc, int status)
    {
        ServeReply reply;
        reply.status = status;
        reply.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
        return queue(mc, status, std::move(reply), false);
    }

    // The status that refuses a request's head, or 0 to answer it.
    static int headRefusal(
        MHD_Connection *mc, std::string_view method, std::string_view version, const std::string &target)
    {
        if (!knownMethod(method))
            return 400;
        if (target.size() > ServeHandler::MaxTarget)
            return 414;
        HeadCheck head;
        MHD_get_connection_values_n(mc, MHD_HEADER_KIND, checkField, &head);
        if (head.count > MaxHeaders || head.longest > MaxHeaderLine || head.malformed)
            return 400;
        // Two framings, or two lengths, are read one way here and maybe another by a proxy in front.
        if (head.contentLengths > 1 || (head.transferEncodings > 0 && head.contentLengths > 0))
            return 400;
        if (version == MHD_HTTP_VERSION_1_1 && head.hosts != 1)
            return 400;
        // Nothing served takes a body: one of unknown length (chunked) is refused before a byte of
        // it is read, as is one announced larger than the limit.
        const char *length = MHD_lookup_connection_value(mc, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (head.transferEncodings > 0)
            return 413;
        if (length && std::strtoull(length, nullptr, 10) > MaxBody)
            return 413;
        if (!length && (method == "POST" || method == "PUT" || method == "PATCH"))
            return 400;
        return 0;
    }

    static MHD_Result access(void *cls, MHD_Connection *mc, const char *, const char *method, const char *version,
        const char *, size_t *uploadSize, void **request)
    {
        auto *s = static_cast<State *>(cls);
        auto *c = static_cast<Connection *>(*request);
        if (!c)
            return MHD_NO;
        if (!c->started) {
            c->started = true;
            const int refusal = headRefusal(mc, method, version, c->target);
            return refusal == 0 ? MHD_YES : refuse(mc, refusal);
        }
        if (*uploadSize > 0) {
            *uploadSize = 0; // read and dropped: at most MaxBody bytes
            return MHD_YES;
        }
        c->deadline.store(0, std::memory_order_relaxed);
        const char *accept = MHD_lookup_connection_value(mc, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
        const bool gzip = accept && acceptsGzip(accept);
        if (const auto cost = ApiHandler::heavyCost(c->target))
            return s->heavy(mc, c, method, gzip, *cost);
        ServeReply reply = s->handler.handle(method, c->target);
        const bool gzipped = reply.body.size() > UncompressedMax && gzip && s->gzip(&reply.body);
        const int status = reply.status;
        return queue(mc, status, std::move(reply), gzipped);
    }

    // A heavy question: its answer when it is made, else a place for it on the heavy threads while
    // the connection waits suspended, else a 503 at once.
    MHD_Result heavy(MHD_Connection *mc, Connection *c, const char *method, bool gzip, std::size_t cost)
    {
        std::unique_lock lock(heavyMutex);
        if (c->heavyReply) {
            ServeReply reply = std::move(*c->heavyReply);
            c->heavyReply.reset();
            const bool gzipped = c->heavyGzipped;
            const std::size_t charge = std::exchange(c->heavyCharge, 0);
            std::shared_ptr<Stream> stream = std::move(c->heavyStream);
            lock.unlock();
            const int status = reply.status;
            if (stream)
                return queueStream(mc, status, reply, std::move(stream));
            return queue(mc, status, std::move(reply), gzipped, [this, charge] { release(charge); });
        }
        const bool full = heavyStop || heavyJobs.size() >= limits.heavyQueue + heavyThreads - heavyRunning
            || heavyCharged + cost > limits.heavyMemory;
        if (full) {
            lock.unlock();
            return queue(mc, 503, busy(), false);
        }
        heavyCharged += cost;
        heavyJobs.push_back({ mc, c, method, gzip, cost });
        MHD_suspend_connection(mc);
        lock.unlock();
        heavyWake.notify_one();
        return MHD_YES;
    }

    static MHD_Result queueStream(
        MHD_Connection *mc, int status, const ServeReply &reply, std::shared_ptr<Stream> stream)
    {
        auto *cls = new std::shared_ptr<Stream>(std::move(stream));
        MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, readStream, cls, freeStream);
        if (!r) {
            freeStream(cls);
            return MHD_NO;
        }
        if (!reply.contentType.empty())
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
        for (const auto &[name, value] : reply.headers)
            MHD_add_response_header(r, name.c_str(), value.c_str());
        const MHD_Result ok = MHD_queue_response(mc, unsigned(status), r);
        MHD_destroy_response(r);
        return ok;
    }

    // Makes a streamed answer's pieces on its heavy thread while the connection sends them; the thread and
    // the answer's charge are held until the last piece is made or the connection drops the answer.
    void streamWork(HeavyJob &job, ServeReply reply)
    {
        auto stream = std::make_shared<Stream>();
        stream->mc = job.mc;
        std::function<std::string()> pieces = std::move(reply.pieces);
        stream->buffered = reply.body.size();
        if (!reply.body.empty())
            stream->pieces.push_back(std::move(reply.body));
        reply.body.clear();
        {
            const std::lock_guard lock(heavyMutex);
            stream->stop = heavyStop;
            streams.insert(stream.get());
            job.connection->heavyReply = std::move(reply);
            job.connection->heavyGzipped = false;
            job.connection->heavyCharge = 0;
            job.connection->heavyStream = stream;
            MHD_resume_connection(job.mc);
        }
        bool failed = false;
        for (;;) {
            std::string piece;
            try {
                piece = pieces();
            } catch (const std::exception &e) {
                std::fprintf(stderr, "quorvane-engine serve: %s: %s\n", job.connection->target.c_str(), e.what());
                failed = true;
            }
            std::unique_lock lock(stream->mutex);
            if (failed || piece.empty()) {
                stream->ended = true;
                stream->failed = failed;
                stream->wake();
                break;
            }
            stream->room.wait(lock, [&] { return stream->gone || stream->stop || stream->buffered < Stream::Bound; });
            if (stream->gone || stream->stop) {
                stream->ended = true;
                stream->failed = true;
                stream->wake();
                break;
            }
            stream->buffered += piece.size();
            stream->pieces.push_back(std::move(piece));
            stream->wake();
        }
        pieces = nullptr; // what the pieces read is let go on this thread, before the charge is
        const std::lock_guard lock(heavyMutex);
        streams.erase(stream.get());
        --heavyRunning;
        // What the connection may still hold of it, until it is sent.
        heavyCharged = heavyCharged - std::min(job.charge, heavyCharged) + Stream::Bound;
        const std::lock_guard streamLock(stream->mutex);
        if (stream->gone)
            heavyCharged -= std::min<std::size_t>(Stream::Bound, heavyCharged);
        else
            stream->release = [this] { release(Stream::Bound); };
    }

    ServeReply busy() const
    {
        ServeReply reply = ApiHandler::busy();
        reply.headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(limits.retryAfterSeconds));
        return reply;
    }

    void release(std::size_t charge)
    {
        const std::lock_guard lock(heavyMutex);
        heavyCharged -= std::min(charge, heavyCharged);
    }

    // One heavy thread: below the priority of the threads that answer requests, so that a link:
    // search beside a dozen gap questions is answered as fast as alone; the threads a question starts
    // inherit it.
    void heavyWork()
    {
        ::setpriority(PRIO_PROCESS, id_t(::gettid()), 10);
        std::unique_lock lock(heavyMutex);
        for (;;) {
            heavyWake.wait(lock, [this] { return heavyStop || !heavyJobs.empty(); });
            if (heavyJobs.empty())
                return;
            HeavyJob job = std::move(heavyJobs.front());
            heavyJobs.pop_front();
            ++heavyRunning;
            lock.unlock();
            ServeReply reply;
            try {
                reply = handler.handle(job.method, job.connection->target);
            } catch (const std::bad_alloc &) {
                reply = busy();
            } catch (const std::exception &e) {
                // The connection waits for an answer whatever happened: it is resumed below.
                std::fprintf(stderr, "quorvane-engine serve: %s: %s\n", job.connection->target.c_str(), e.what());
                reply = ApiHandler::damaged();
            }
            if (reply.pieces) {
                streamWork(job, std::move(reply));
                lock.lock();
                continue;
            }
            const bool gzipped = job.gzip && reply.body.size() > UncompressedMax && gzip(&reply.body);
            lock.lock();
            --heavyRunning;
            // From here on, what the answer holds is what it is charged.
            const std::size_t held = reply.body.size();
            heavyCharged = heavyCharged - std::min(job.charge, heavyCharged) + held;
            job.connection->heavyReply = std::move(reply);
            job.connection->heavyGzipped = gzipped;
            job.connection->heavyCharge = held;
            MHD_resume_connection(job.mc);
        }
    }

    // Before the library stops: the waiting questions are answered 503, the running ones finish, and
    // every suspended connection is resumed, as the library requires.
    void stopHeavy()
    {
        {
            const std::lock_guard lock(heavyMutex);
            heavyStop = true;
            for (HeavyJob &job : heavyJobs) {
                heavyCharged -= std::min(job.charge, heavyCharged);
                job.connection->heavyReply = busy();
                job.connection->heavyGzipped = false;
                job.connection->heavyCharge = 0;
                MHD_resume_connection(job.mc);
            }
            heavyJobs.clear();
            for (Stream *stream : streams) {
                const std::lock_guard streamLock(stream->mutex);
                stream->stop = true;
                stream->room.notify_all();
            }
        }
        heavyWake.notify_all();
        heavyGroup.join();
    }
};

int ServeServer::defaultThreads()
{
    return int(std::max(4u, std::thread::hardware_concurrency()));
}

unsigned ServeServer::defaultHeavyThreads()
{
    return std::max(1u, std::thread::hardware_concurrency() / 4);
}

ServeServer::ServeServer(const ServeHandler &handler, int threads, const ServeLimits &limits)
    : m_state(std::make_unique<State>(handler, limits, std::max(1, threads)))
{ }

ServeServer::~ServeServer()
{
    m_state->stopHeavy();
    if (m_state->daemon)
        MHD_stop_daemon(m_state->daemon);
    {
        const std::lock_guard lock(m_state->watchMutex);
        m_state->watchStop = true;
    }
    m_state->watchWake.notify_all();
    m_state->watchdog.join();
}

Result<void> ServeServer::bind(const std::string &address, int port)
{
    // A port another server holds is worth waiting for; an address this machine does not have (or that does
    // not resolve: no errno) is not there.
    const auto fail = [&](const QString &why, int sysErrno = 0) {
        const ErrorKind kind = sysErrno == EADDRINUSE    ? ErrorKind::Busy
            : sysErrno == EADDRNOTAVAIL || sysErrno == 0 ? ErrorKind::NotFound
                                                         : ErrorKind::Io;
        return EngineError::make(kind,
            QStringLiteral("cannot listen on %1 port %2: %3")
                .arg(QString::fromStdString(address), QString::number(port), why));
    };
    if (port < 0 || port > 65535)
        return EngineError::make(ErrorKind::Usage, QStringLiteral("the port must be 0 to 65535"));
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0)
        return fail(QString::fromLocal8Bit(::gai_strerror(rc)));
    const addrinfo a = *found;
    sockaddr_storage where {};
    std::memcpy(&where, a.ai_addr, std::min<std::size_t>(a.ai_addrlen, sizeof where));
    const socklen_t whereLength = a.ai_addrlen;
    ::freeaddrinfo(found);

    // SO_REUSEADDR only lets a restart bind past connections still closing; unlike SO_REUSEPORT it
    // never lets a second server listen beside this one.
    FileDescriptor socket(::socket(a.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int fd = socket.get();
    if (!socket) {
        const int why = errno;
        return fail(QString::fromStdString(std::generic_category().message(why)), why);
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a.ai_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&where), whereLength) != 0
        || ::listen(fd, int(m_state->limits.backlog)) != 0) {
        const int why = errno;
        return fail(QString::fromStdString(std::generic_category().message(why)), why);
    }
    sockaddr_storage bound {};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLength);
    m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    m_state->listenFd = std::move(socket);

    // The socket is made here rather than by the library so that a refusal says why (a port in
    // use); its backlog is the one the library would be given.
    // Every connection holds a descriptor: no more of them than the process may open, less a margin
    // for the index and the threads' own. With a pool, each thread takes its share.
    rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t room = files.rlim_cur > 64 ? files.rlim_cur - 64 : 1;
    const auto threads = unsigned(m_state->threads);
    const unsigned connections
        = std::max<unsigned>(threads, unsigned(std::min<rlim_t>(m_state->limits.connections, room)));
    State *s = m_state.get();
    const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO | MHD_ALLOW_SUSPEND_RESUME
        | (a.ai_family == AF_INET6 ? unsigned(MHD_USE_IPv6) : 0u);
    MHD_OptionItem options[] = {
        { MHD_OPTION_LISTEN_SOCKET, fd, nullptr },
        { MHD_OPTION_CONNECTION_LIMIT, intptr_t(connections), nullptr },
        { MHD_OPTION_PER_IP_CONNECTION_LIMIT, intptr_t(m_state->limits.perClient), nullptr },
        { MHD_OPTION_CONNECTION_MEMORY_LIMIT, intptr_t(m_state->limits.connectionMemory), nullptr },
        { MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(m_state->limits.idleSeconds), nullptr },
        { MHD_OPTION_NOTIFY_CONNECTION, intptr_t(&State::notifyConnection), s },
        { MHD_OPTION_URI_LOG_CALLBACK, intptr_t(&State::requestLine), s },
        { MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&State::requestDone), s },
        { MHD_OPTION_UNESCAPE_CALLBACK, intptr_t(&keepEscapes), nullptr },
        { threads > 1 ? MHD_OPTION_THREAD_POOL_SIZE : MHD_OPTION_END, intptr_t(threads), nullptr },
        { MHD_OPTION_END, 0, nullptr },
    };
    m_state->daemon
        = MHD_start_daemon(flags, 0, nullptr, nullptr, &State::access, s, MHD_OPTION_ARRAY, options, MHD_OPTION_END);
    if (!m_state->daemon) {
        m_state->listenFd.reset();
        m_port = -1;
        return EngineError::make(ErrorKind::Internal,
            QStringLiteral("cannot listen on %1 port %2: the HTTP server did not start")
                .arg(QString::fromStdString(address), QString::number(port)));
    }
    m_state->listenFd.release(); // the daemon's now: it closes the socket when it stops
    m_state->watchdog.start([s] { s->watch(); });
    for (unsigned k = 0; k < s->heavyThreads; ++k)
        s->heavyGroup.start([s] { s->heavyWork(); });
    return {};
}

bool ServeServer::run()
{
    std::unique_lock lock(m_mutex);
    m_stopped.wait(lock, [this] { return m_stopRequested; });
    return m_state->daemon != nullptr;
}

void ServeServer::stop()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopRequested = true;
    }
    m_stopped.notify_all();
}
