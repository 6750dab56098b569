#include "net/RangeGet.h"

#include <curl/curl.h>

namespace {

struct Transfer
{
    quint64 offset = 0;
    quint64 length = 0;
    quint64 maxBytes = 0;
    ResponseHead head;
    bool checked = false;
    RangeResult result;
    // The most bytes the accepted answer may carry.
    quint64 expected = 0;

    bool fail(RangeResult::Error error, const QString &why)
    {
        result.error = error;
        result.message = why;
        return false;
    }

    // The answer's head, once, at its first body byte.
    bool check()
    {
        checked = true;
        result.status = head.status;
        if (head.status == 200) {
            const bool whole = offset == 0 && head.contentLength >= 0
                && (length == 0 ? quint64(head.contentLength) <= maxBytes : quint64(head.contentLength) == length);
            if (!whole)
                return fail(offset == 0 ? RangeResult::Error::TooLong : RangeResult::Error::IgnoredRange,
                    offset == 0 ? QStringLiteral("sent the whole file (HTTP 200, %1 bytes) for a range of %2")
                                      .arg(QString::number(head.contentLength), QString::number(length))
                                : QStringLiteral("ignored the range and sent the whole file (HTTP 200)"));
            expected = quint64(head.contentLength);
            return true;
        }
        if (head.status != 206)
            return fail(RangeResult::Error::Status, head.statusLine);
        const quint64 last = length == 0 ? 0 : offset + length - 1;
        if (head.rangeFirst < 0 || quint64(head.rangeFirst) != offset
            || (length != 0 && quint64(head.rangeLast) != last))
            return fail(RangeResult::Error::WrongRange,
                QStringLiteral("answered with %1 for bytes %2-%3")
                    .arg(head.rangeText(), QString::number(offset), length == 0 ? QString() : QString::number(last)));
        expected = quint64(head.rangeLast - head.rangeFirst) + 1;
        if (expected > maxBytes)
            return fail(RangeResult::Error::TooLong,
                QStringLiteral("would send %1 bytes, more than the %2 allowed")
                    .arg(QString::number(expected), QString::number(maxBytes)));
        return true;
    }

    static std::size_t onBody(char *data, std::size_t size, std::size_t count, void *self)
    {
        auto *t = static_cast<Transfer *>(self);
        const std::size_t bytes = size * count;
        if (!t->checked && !t->check())
            return 0;
        if (quint64(t->result.bytes.size()) + bytes > t->expected) {
            t->fail(RangeResult::Error::TooLong,
                QStringLiteral("sent more than the %1 bytes it announced").arg(t->expected));
            return 0;
        }
        t->result.bytes.append(data, qsizetype(bytes));
        return bytes;
    }
};

} // namespace

RangeResult rangeGet(const QString &url, quint64 offset, quint64 length, quint64 maxBytes, const TransferLimits &limits)
{
    Transfer t;
    t.offset = offset;
    t.length = length;
    t.maxBytes = maxBytes;
    const auto failed = [&](RangeResult::Error error, const QString &why) {
        t.result.error = error;
        t.result.message = url.left(300) + QStringLiteral(": ") + why;
        t.result.bytes.clear();
        return t.result;
    };
    QString why;
    if (!isHttpUrl(url, &why)) {
        t.result.error = RangeResult::Error::BadAddress;
        t.result.message = why;
        return t.result;
    }
    if (length > maxBytes)
        return failed(RangeResult::Error::TooLong,
            QStringLiteral("a range of %1 bytes is more than the %2 allowed")
                .arg(QString::number(length), QString::number(maxBytes)));
    CurlEasy easy;
    if (!easy.get())
        return failed(RangeResult::Error::Transport, QStringLiteral("no transfer handle (out of memory)"));
    applyTransferSettings(easy.get(), limits);
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const QByteArray address = url.toUtf8();
    const QByteArray range = length == 0 ? QByteArray::number(offset) + '-'
                                         : QByteArray::number(offset) + '-' + QByteArray::number(offset + length - 1);
    curl_easy_setopt(easy.get(), CURLOPT_URL, address.constData());
    curl_easy_setopt(easy.get(), CURLOPT_RANGE, range.constData());
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, &ResponseHead::onHeader);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &t.head);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &t);
    const CURLcode code = curl_easy_perform(easy.get());

    if (t.result.error != RangeResult::Error::None)
        return failed(t.result.error, t.result.message);
    if (code != CURLE_OK) {
        const QString text = transferErrorText(code, errorBuffer);
        // Before any body: refused, dropped, or a redirect curl would not follow (too many, another scheme).
        if (!t.checked) {
            t.result.status = t.head.status;
            return failed(RangeResult::Error::Transport, text);
        }
        return failed(RangeResult::Error::Cut,
            QStringLiteral("cut after %1 of %2 bytes (%3)")
                .arg(QString::number(t.result.bytes.size()), QString::number(t.expected), text));
    }
    // An answer without a body (a 404 with none, an empty 206) never reached onBody.
    if (!t.checked && !t.check())
        return failed(t.result.error, t.result.message);
    if (quint64(t.result.bytes.size()) != t.expected)
        return failed(RangeResult::Error::Cut,
            QStringLiteral("cut after %1 of %2 bytes")
                .arg(QString::number(t.result.bytes.size()), QString::number(t.expected)));
    return t.result;
}

ResumedAnswer acceptResumed(const ResponseHead &head, quint64 from, qint64 knownTotal)
{
    ResumedAnswer answer;
    if (head.status == 206) {
        if (head.rangeFirst < 0 || quint64(head.rangeFirst) != from || head.rangeLast < head.rangeFirst) {
            answer.verdict = ResumedAnswer::Verdict::Range;
            answer.why = QStringLiteral("answered a request from byte %1 with %2")
                             .arg(QString::number(from), head.rangeText());
            return answer;
        }
        answer.total = head.rangeTotal;
        answer.end = head.rangeLast + 1;
    } else if (head.status == 200) {
        // The server ignored the range: what it sends is the whole file.
        answer.whole = true;
        answer.total = head.contentLength;
        answer.end = head.contentLength;
    } else {
        answer.verdict = ResumedAnswer::Verdict::Status;
        return answer;
    }
    if (answer.total >= 0 && knownTotal >= 0 && answer.total != knownTotal) {
        answer.verdict = ResumedAnswer::Verdict::Changed;
        answer.why = QStringLiteral("the file's length changed from %1 to %2 bytes")
                         .arg(QString::number(knownTotal), QString::number(answer.total));
    }
    return answer;
}
