// One byte range of a file over HTTP(S), with limits: for reading a single record (a WARC record by its offset
// and length) off a data host without the rest of the file.
//
//   RangeResult r = rangeGet(url, offset, length, maxBytes);
//   if (!r.ok()) report(r.message);   // r.error says which kind of failure
//   else use(r.bytes);                // exactly `length` bytes, from `offset`
//
// `length` 0 asks for everything from `offset` to the end. A `length` over `maxBytes` is refused before any
// request; a body that grows past `maxBytes` (or past `length`) is cut off and refused, so a lying or hostile
// server costs at most `maxBytes` of memory. A 206 answer must say, in its Content-Range, the very range
// asked for; a 200 is taken only for a range from 0 whose Content-Length is exactly what was asked. Transfers
// follow the engine's common settings (Curl.h); blocking, one handle a call, safe from any thread.
#pragma once

#include "net/Curl.h"

#include <QByteArray>
#include <QString>

struct RangeResult
{
    enum class Error
    {
        None,
        // The address is not http(s) or does not parse; nothing was sent.
        BadAddress,
        // No answer: refused, unresolvable, TLS, too many redirects, stalled before the first byte.
        Transport,
        // An answer other than 206 (or an acceptable 200): 404, 416, 503, …; `status` says which.
        Status,
        // 200 with the whole file for a range that does not start at 0.
        IgnoredRange,
        // 206 with a Content-Range other than the one asked for, or none.
        WrongRange,
        // The body ended (the connection dropped, stalled or closed) before the range's last byte.
        Cut,
        // Asked for, or sent, more than maxBytes (or more than the range).
        TooLong,
    };
    Error error = Error::None;
    int status = 0;
    QByteArray bytes;
    // What went wrong, beginning with the address; empty when ok.
    QString message;

    bool ok() const { return error == Error::None; }
};

RangeResult rangeGet(const QString &url, quint64 offset, quint64 length, quint64 maxBytes,
    const TransferLimits &limits = TransferLimits());

// How a transfer that asks for a file from byte `from` on (a resumed download, a stream taken up again) takes
// its answer's head: a 206 must start at `from`; a 200 is the whole file, from its first byte; the file's
// length the answer gives must be `knownTotal` when both are known; and the body may not run past the last
// byte the answer announced, which `end` gives.
struct ResumedAnswer
{
    enum class Verdict
    {
        Accepted,
        // Neither 206 nor 200.
        Status,
        // A 206 for another range than the one asked for, or without a readable Content-Range.
        Range,
        // A length other than the one an earlier answer gave.
        Changed,
    };
    Verdict verdict = Verdict::Accepted;
    // A 200: the body is the whole file, not its bytes from `from`.
    bool whole = false;
    // The file's length the answer gives, -1 when it gives none.
    qint64 total = -1;
    // The file offset just past the last byte the answer announced (its range, or its Content-Length); -1 when
    // it announced none.
    qint64 end = -1;
    QString why;
};

ResumedAnswer acceptResumed(const ResponseHead &head, quint64 from, qint64 knownTotal);

// A refused answer's verdict in the caller's own abort (an enum with Status, Range and Changed) and its reason;
// true when the answer is accepted.
template <typename Abort> bool takeResumed(const ResumedAnswer &answer, Abort *abort, QString *why)
{
    switch (answer.verdict) {
    case ResumedAnswer::Verdict::Accepted:
        return true;
    case ResumedAnswer::Verdict::Status:
        *abort = Abort::Status;
        return false;
    case ResumedAnswer::Verdict::Range:
        *abort = Abort::Range;
        break;
    case ResumedAnswer::Verdict::Changed:
        *abort = Abort::Changed;
        break;
    }
    *why = answer.why;
    return false;
}
