/*
 * Reads one HTTP(S) file as a blocking byte stream and hides dropped connections from the reader.
 * read() hands out buffered bytes and, when there are none, drives a libcurl transfer on the
 * calling thread through pump(), whose callbacks check the answer and fill the buffer. When a
 * transfer ends, finished() decides between the end of the file, a final error and another
 * attempt, which asks by Range for what follows the bytes already received. State keeps all this
 * between calls without a lock, so a stream is for one thread at a time.
 */
#include "net/HttpStream.h"

#include "net/RangeGet.h"

#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <random>
#include <string>
#include <thread>

namespace {

// More than this many bytes waiting to be read pauses the transfer, so a slow reader holds no more.
constexpr std::size_t kMaxBuffered = 4 << 20;

} // namespace

// Bytes of the buffer before `begin` are read already, those from it on still wait. `why` tells
// what was wrong with one attempt and may lead to a retry; a non-empty `error` ends the stream for
// good.
struct HttpStream::State
{
    QString url;
    HttpStreamOptions options;
    std::mt19937_64 random { std::random_device {}() };
    CurlMulti multi;
    CurlEasy easy;
    bool running = false;
    bool paused = false;
    bool atEnd = false;
    QString error;
    ResponseHead head;
    bool checked = false;
    enum class Abort
    {
        None,
        Status,
        Range,
        Changed,
        Longer
    } abort
        = Abort::None;
    QString why;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::string buffer;
    std::size_t begin = 0;
    // The file offset of buffer[begin]; the bytes an attempt asked from; those it must read past.
    std::uint64_t delivered = 0;
    std::uint64_t from = 0;
    std::uint64_t skip = 0;
    std::int64_t total = -1;
    // The file offset past the last byte the current answer announced, -1 if none.
    std::int64_t end = -1;
    int tries = 0;
    int retries = 0;
    bool progressed = false;
    int retryAfter = -1;

    // Where the next attempt starts: buffered bytes not read yet count too, so a retry asks only
    // for what follows them.
    std::uint64_t received() const { return delivered + (buffer.size() - begin); }

    // Runs once per attempt, at the first body bytes. A total learned from an earlier answer is
    // kept when this one names none.
    bool accept()
    {
        checked = true;
        const ResumedAnswer answer = acceptResumed(head, from, total);
        if (!takeResumed(answer, &abort, &why))
            return false;
        // A whole file again: the bytes already read are passed over.
        if (answer.whole)
            skip = from;
        if (answer.total >= 0)
            total = answer.total;
        end = answer.end;
        return true;
    }

    static std::size_t onBody(char *data, std::size_t size, std::size_t count, void *self)
    {
        auto *s = static_cast<State *>(self);
        std::size_t bytes = size * count;
        if (!s->checked && !s->accept())
            return 0;
        // Has to come before `skip` is changed: after a pause libcurl hands the same bytes to this
        // callback again.
        if (s->buffer.size() - s->begin >= kMaxBuffered) {
            s->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // With 1000 bytes to skip and chunks of 600, the first chunk is dropped whole, the second
        // loses 400 and adds 200.
        const std::size_t skipped = std::size_t(std::min<std::uint64_t>(s->skip, bytes));
        s->skip -= skipped;
        // Bytes past the answer's own range are not the file's, even where the file goes on.
        const std::int64_t limit = s->end >= 0 ? s->end : s->total;
        if (limit >= 0 && s->received() + (bytes - skipped) > std::uint64_t(limit)) {
            s->abort = Abort::Longer;
            s->why = QStringLiteral("sent more than the %1 bytes it announced").arg(std::uint64_t(limit) - s->from);
            return 0;
        }
        if (s->begin > 0 && s->begin == s->buffer.size()) {
            s->buffer.clear();
            s->begin = 0;
        }
        s->buffer.append(data + skipped, bytes - skipped);
        if (bytes > skipped)
            s->progressed = true;
        return size * count;
    }

    void stop()
    {
        if (running) {
            curl_multi_remove_handle(multi.get(), easy.get());
            running = false;
        }
        paused = false;
    }

    bool start()
    {
        from = received();
        skip = 0;
        head = ResponseHead();
        end = -1;
        checked = false;
        abort = Abort::None;
        why.clear();
        errorBuffer[0] = 0;
        progressed = false;
        // A fresh handle leaves no option of the last attempt, such as its Range, behind. The old
        // one must be out of the multi handle before it is replaced, which stop() sees to.
        easy = CurlEasy();
        if (!easy.get() || !multi.get()) {
            error = url + QStringLiteral(": no transfer handle (out of memory)");
            return false;
        }
        applyTransferSettings(easy.get(), options.limits);
        const QByteArray address = url.toUtf8();
        curl_easy_setopt(easy.get(), CURLOPT_URL, address.constData());
        if (from > 0) {
            const QByteArray range = QByteArray::number(quint64(from)) + '-';
            curl_easy_setopt(easy.get(), CURLOPT_RANGE, range.constData());
        }
        curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, &ResponseHead::onHeader);
        curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &head);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &State::onBody);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, this);
        curl_multi_add_handle(multi.get(), easy.get());
        running = true;
        return true;
    }

    // Waits out the backoff and asks again, or ends the stream with `why`.
    void again(const QString &reason)
    {
        // Progress starts the count over. With maxTries 3, attempts that bring nothing, nothing,
        // some bytes, nothing and nothing count 1, 2, 1, 2, 3, and the last ends the stream.
        tries = progressed ? 1 : tries + 1;
        if (tries >= options.maxTries) {
            error = QStringLiteral("%1: %2 (%3 tries)").arg(url, reason, QString::number(tries));
            return;
        }
        ++retries;
        const double wait = retryWait(tries, options.backoffMs, options.maxBackoffMs, retryAfter, random);
        retryAfter = -1;
        // Blocks the caller of read() for the whole wait.
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        start();
    }

    void finished(CURLcode code)
    {
        stop();
        // A server that sends other bytes than it said is not asked again.
        if (abort == Abort::Changed || abort == Abort::Longer) {
            error = url + QStringLiteral(": ") + why;
            return;
        }
        if (abort == Abort::Range) {
            again(why);
            return;
        }
        const bool answered = checked && abort == Abort::None;
        if (!answered && head.status != 0 && head.status != 200 && head.status != 206
            && (abort == Abort::Status || code == CURLE_OK)) {
            // Nothing is left to fetch: if 5000 bytes came with no total known and the connection
            // broke, the next attempt asks from 5000, and a 416 giving 5000 as the size shows that
            // the file was complete.
            if (head.status == 416 && from > 0 && head.rangeTotal >= 0 && std::uint64_t(head.rangeTotal) == from) {
                total = head.rangeTotal;
                atEnd = true;
                return;
            }
            retryAfter = head.retryAfter;
            if (isRetryableStatus(head.status))
                again(head.statusLine);
            else
                error = url + QStringLiteral(": ") + head.statusLine;
            return;
        }
        if (code != CURLE_OK) {
            const QString text = transferErrorText(code, errorBuffer);
            if (isRetryableTransport(code))
                again(QStringLiteral("cut at byte %1 (%2)").arg(QString::number(received()), text));
            else
                error = url + QStringLiteral(": ") + text;
            return;
        }
        // A transfer that ended without an error may still have covered only part of the file; the
        // rest is then asked for.
        if (total >= 0 && received() < std::uint64_t(total)) {
            again(QStringLiteral("cut at byte %1 of %2").arg(QString::number(received()), QString::number(total)));
            return;
        }
        atEnd = true;
    }

    // Moves the transfer on until bytes are buffered, it ended, or it failed.
    void pump()
    {
        if (paused) {
            // Cleared before the call, because curl_easy_pause() may run onBody at once, which can
            // pause again.
            paused = false;
            curl_easy_pause(easy.get(), CURLPAUSE_CONT);
        }
        int active = 0;
        curl_multi_perform(multi.get(), &active);
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
                // finished() removes the handle, which makes the message invalid, and may start
                // another transfer, so the loop is left at once.
                finished(message->data.result);
                return;
            }
        }
        if (running && begin == buffer.size())
            curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
};

HttpStream::HttpStream(const QString &url, const HttpStreamOptions &options)
    : m_state(std::make_unique<State>())
{
    m_state->url = url;
    m_state->options = options;
    QString why;
    if (!isHttpUrl(url, &why))
        m_state->error = why;
}

HttpStream::~HttpStream()
{
    m_state->stop();
}

// Returns the number of bytes copied, which may be less than `size`, 0 at the end and -1 on an
// error. Buffered bytes go out before an error is told, so the reader gets what arrived ahead of
// the failure.
std::int64_t HttpStream::read(unsigned char *buffer, std::size_t size)
{
    State &s = *m_state;
    for (;;) {
        if (s.begin < s.buffer.size()) {
            const std::size_t n = std::min(size, s.buffer.size() - s.begin);
            std::memcpy(buffer, s.buffer.data() + s.begin, n);
            s.begin += n;
            s.delivered += n;
            return std::int64_t(n);
        }
        if (!s.error.isEmpty())
            return -1;
        if (s.atEnd || size == 0)
            return 0;
        if (!s.running && !s.start())
            return -1;
        s.pump();
    }
}

QString HttpStream::error() const
{
    return m_state->error;
}

std::uint64_t HttpStream::size() const
{
    return m_state->total >= 0 ? std::uint64_t(m_state->total) : 0;
}

std::uint64_t HttpStream::offset() const
{
    return m_state->delivered;
}

// Goes back only: an offset past what was read is refused, as is a failed stream. The running
// transfer and the buffer are dropped, and the next read() asks from the offset with a new count
// of tries.
bool HttpStream::restartAt(std::uint64_t offset)
{
    State &s = *m_state;
    if (offset > s.delivered || !s.error.isEmpty())
        return false;
    s.stop();
    s.buffer.clear();
    s.begin = 0;
    s.delivered = offset;
    s.atEnd = false;
    s.tries = 0;
    return true;
}

int HttpStream::retries() const
{
    return m_state->retries;
}
