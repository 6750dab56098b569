// Downloads files over HTTP(S) into place, a few at a time (libcurl multi), so that a file under its final
// name is always whole: each is written to NAME.part beside it, resumed by Range from what an earlier attempt
// or run left there, checked (its length against Content-Length / Content-Range; a .gz file member by member,
// every checksum) and only then renamed. Throttling (503 SlowDown, 429, 403), server errors (500, 502, 504),
// dropped and stalled connections are retried with exponential backoff and jitter (Retry-After as a least
// wait), a bounded number of tries in a row without progress; a file that fails the check is fetched again
// from the start within the same bound. Other answers (404, 401, …) fail that file at once; the rest go on.
#pragma once

#include "error/EngineError.h"
#include "net/Curl.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <vector>

struct DownloadItem
{
    QString url;
    QString path;
};

struct DownloadOptions
{
    int connections = 2;
    // Attempts in a row that bring no byte before a file is given up.
    int maxTries = 8;
    // The first retry waits up to this long, each further one twice as long, never more than maxBackoffMs.
    int backoffMs = 1000;
    int maxBackoffMs = 60000;
    TransferLimits limits;
};

struct DownloadReport
{
    int fetched = 0;
    // Already under their final name (or listed before): not fetched again.
    int present = 0;
    int failed = 0;
    quint64 bytes = 0;
    int retries = 0;
    // "PATH: why" for each file that failed.
    QStringList errors;
};

struct DownloadProgress
{
    // Bytes received and the bytes of all files as far as known (files not started yet counted at the
    // average of those seen), files finished of all.
    quint64 bytes = 0;
    quint64 totalBytes = 0;
    int files = 0;
    int totalFiles = 0;
};

// A .gz file is whole: every member's header, data, CRC and length, nothing after the last. Else damaged (or
// not gzip at all) with "PATH: bad gzip data in the member at byte N: why".
Result<void> checkGzipFile(const QString &path);

// Blocks until every item is done or failed, or `cancel` is set (then the .part files stay for the next run).
// `progress`, if given, is called a few times a second from the calling thread.
DownloadReport downloadFiles(const std::vector<DownloadItem> &items, const DownloadOptions &options,
    const std::function<void(const DownloadProgress &)> &progress = {}, const std::atomic<bool> *cancel = nullptr);
