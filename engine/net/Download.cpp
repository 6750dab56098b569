#include "net/Download.h"

#include "core/Owned.h"
#include "indexer/GzipLines.h"
#include "net/RangeGet.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <curl/curl.h>
#include <deque>
#include <fcntl.h>
#include <future>
#include <isa-l/igzip_lib.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QString systemError(int code)
{
    return QString::fromStdString(std::generic_category().message(code));
}

// A whole file that failed its check is fetched again from the start at most this often in a run: a server
// that keeps sending bad bytes is not asked for ever.
constexpr int kMaxCheckFailures = 3;

struct Job
{
    DownloadItem item;
    QString part;
    FileDescriptor fd;
    // Bytes in the .part file when the attempt began, and received by it.
    quint64 have = 0;
    quint64 written = 0;
    // The file's length as the server said it; -1 until known. The offset past the last byte this answer
    // announced, -1 if none.
    qint64 total = -1;
    qint64 end = -1;
    int tries = 0;
    int checkFailures = 0;
    double due = 0;
    int retryAfter = -1;
    ResponseHead head;
    bool checked = false;
    enum class Abort
    {
        None,
        Status,
        Range,
        Changed,
        Longer,
        Write
    } abort
        = Abort::None;
    QString why;
    CurlEasy easy;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    bool done = false;

    // The answer's head, once, at its first body byte; false stops the transfer.
    bool accept()
    {
        checked = true;
        const ResumedAnswer answer = acceptResumed(head, have, total);
        if (!takeResumed(answer, &abort, &why))
            return false;
        if (answer.whole) {
            if (have > 0 && (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0)) {
                abort = Abort::Write;
                why = QStringLiteral("cannot start %1 over (%2)").arg(part, systemError(errno));
                return false;
            }
            have = 0;
        }
        if (answer.total >= 0)
            total = answer.total;
        end = answer.end;
        return true;
    }

    static std::size_t onBody(char *data, std::size_t size, std::size_t count, void *self)
    {
        auto *job = static_cast<Job *>(self);
        const std::size_t bytes = size * count;
        if (!job->checked && !job->accept())
            return 0;
        // Bytes past the answer's own range are not the file's, even where the file goes on.
        const qint64 limit = job->end >= 0 ? job->end : job->total;
        if (limit >= 0 && job->have + job->written + bytes > quint64(limit)) {
            job->abort = Abort::Longer;
            job->why = QStringLiteral("sent more than the %1 bytes it announced").arg(quint64(limit) - job->have);
            return 0;
        }
        int code = 0;
        if (!writeAll(job->fd.get(), data, bytes, code)) {
            job->abort = Abort::Write;
            job->why = QStringLiteral("cannot write %1 (%2)").arg(job->part, systemError(code));
            return 0;
        }
        job->written += bytes;
        return bytes;
    }

    void closeFile() { fd.reset(); }
};

class Downloader
{
public:
    Downloader(const DownloadOptions &options, const std::function<void(const DownloadProgress &)> &progress,
        const std::atomic<bool> *cancel)
        : m_options(options)
        , m_progress(progress)
        , m_cancel(cancel)
        , m_random(std::random_device {}())
    { }

    DownloadReport run(const std::vector<DownloadItem> &items)
    {
        QSet<QString> seen;
        for (const DownloadItem &item : items) {
            // A key listed twice is one file: two transfers would write the same .part.
            if (QFileInfo::exists(item.path) || seen.contains(item.path)) {
                ++m_report.present;
                continue;
            }
            seen.insert(item.path);
            auto job = std::make_unique<Job>();
            job->item = item;
            job->part = item.path + QStringLiteral(".part");
            m_waiting.push_back(job.get());
            m_jobs.push_back(std::move(job));
        }
        m_totalFiles = int(items.size());
        if (!m_multi.get()) {
            for (const auto &job : m_jobs)
                giveUp(job.get(), QStringLiteral("no transfer handle (out of memory)"));
            return m_report;
        }
        double lastShown = 0;
        while (!m_waiting.empty() || !m_active.empty() || !m_checking.empty()) {
            if (m_cancel && m_cancel->load())
                break;
            startDue();
            int running = 0;
            curl_multi_perform(m_multi.get(), &running);
            while (CURLMsg *message = curl_multi_info_read(m_multi.get(), &running)) {
                if (message->msg == CURLMSG_DONE) {
                    Job *job = nullptr;
                    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &job);
                    const CURLcode code = message->data.result;
                    curl_multi_remove_handle(m_multi.get(), message->easy_handle);
                    m_active.erase(std::find(m_active.begin(), m_active.end(), job));
                    finishAttempt(job, code);
                }
            }
            collectChecks();
            if (m_progress && now() - lastShown > 0.25) {
                lastShown = now();
                m_progress(progress());
            }
            curl_multi_poll(m_multi.get(), nullptr, 0, pollMs(), nullptr);
        }
        for (Job *job : m_active) {
            curl_multi_remove_handle(m_multi.get(), job->easy.get());
            job->closeFile();
        }
        for (auto &check : m_checking)
            check.second.wait();
        if (m_progress)
            m_progress(progress());
        return m_report;
    }

private:
    int pollMs() const
    {
        double wait = 0.1;
        if (m_active.size() < std::size_t(m_options.connections))
            for (const Job *job : m_waiting)
                wait = std::min(wait, std::max(0.0, job->due - now()));
        return std::max(1, int(wait * 1000));
    }

    void startDue()
    {
        const double t = now();
        for (auto it = m_waiting.begin();
             it != m_waiting.end() && m_active.size() < std::size_t(std::max(1, m_options.connections));) {
            if ((*it)->due > t) {
                ++it;
                continue;
            }
            Job *job = *it;
            it = m_waiting.erase(it);
            start(job);
        }
    }

    void start(Job *job)
    {
        QDir().mkpath(QFileInfo(job->item.path).absolutePath());
        job->fd.reset(
            ::open(QFile::encodeName(job->part).constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        struct stat info
        {
        };
        if (!job->fd || ::fstat(job->fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            const int error = errno;
            job->closeFile();
            giveUp(job, QStringLiteral("cannot write %1 (%2)").arg(job->part, systemError(error)));
            return;
        }
        job->have = quint64(info.st_size);
        job->written = 0;
        ::lseek(job->fd.get(), 0, SEEK_END);
        job->head = ResponseHead();
        job->end = -1;
        job->checked = false;
        job->abort = Job::Abort::None;
        job->why.clear();
        job->errorBuffer[0] = 0;
        job->easy = CurlEasy();
        CURL *easy = job->easy.get();
        if (!easy) {
            job->closeFile();
            giveUp(job, QStringLiteral("no transfer handle (out of memory)"));
            return;
        }
        applyTransferSettings(easy, m_options.limits);
        const QByteArray url = job->item.url.toUtf8();
        curl_easy_setopt(easy, CURLOPT_URL, url.constData());
        if (job->have > 0) {
            const QByteArray range = QByteArray::number(job->have) + '-';
            curl_easy_setopt(easy, CURLOPT_RANGE, range.constData());
        }
        curl_easy_setopt(easy, CURLOPT_PRIVATE, job);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, job->errorBuffer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &ResponseHead::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &job->head);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Job::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, job);
        curl_multi_add_handle(m_multi.get(), easy);
        m_active.push_back(job);
    }

    void finishAttempt(Job *job, CURLcode code)
    {
        job->closeFile();
        m_report.bytes += job->written;
        const int status = job->head.status;
        if (job->abort == Job::Abort::Write) {
            giveUp(job, job->why);
            return;
        }
        if (job->abort == Job::Abort::Range || job->abort == Job::Abort::Changed || job->abort == Job::Abort::Longer) {
            // What the .part holds can no longer be trusted to be this file's beginning.
            QFile::remove(job->part);
            job->total = -1;
            retry(job, job->why, false);
            return;
        }
        const bool answered = job->checked && job->abort == Job::Abort::None;
        if (!answered && status != 0 && status != 200 && status != 206
            && (job->abort == Job::Abort::Status || code == CURLE_OK)) {
            if (status == 416 && job->have > 0) {
                // Asked from the end of a .part that already holds the whole file.
                if (job->head.rangeTotal >= 0 && quint64(job->head.rangeTotal) == job->have) {
                    job->total = job->head.rangeTotal;
                    check(job);
                    return;
                }
                QFile::remove(job->part);
                retry(job,
                    QStringLiteral("%1 for the rest from byte %2")
                        .arg(job->head.statusLine, QString::number(job->have)),
                    false);
                return;
            }
            job->retryAfter = job->head.retryAfter;
            if (isRetryableStatus(status))
                retry(job, job->head.statusLine, false);
            else
                giveUp(job, job->head.statusLine);
            return;
        }
        if (code != CURLE_OK) {
            const QString text = transferErrorText(code, job->errorBuffer);
            if (!isRetryableTransport(code))
                giveUp(job, text);
            else
                retry(job,
                    job->written > 0
                        ? QStringLiteral("cut after %1 bytes (%2)").arg(QString::number(job->have + job->written), text)
                        : text,
                    job->written > 0);
            return;
        }
        const quint64 size = job->have + job->written;
        if (job->total >= 0 && size < quint64(job->total)) {
            retry(job, QStringLiteral("cut at %1 of %2 bytes").arg(QString::number(size), QString::number(job->total)),
                job->written > 0);
            return;
        }
        if (job->total < 0)
            job->total = qint64(size);
        check(job);
    }

    // The whole .part is checked on a thread of its own while the other transfers go on.
    void check(Job *job)
    {
        const QString part = job->part;
        const bool gzip = job->item.path.endsWith(QLatin1String(".gz"));
        m_checking.emplace_back(job, std::async(std::launch::async, [part, gzip] {
            FileDescriptor fd(::open(QFile::encodeName(part).constData(), O_RDONLY | O_CLOEXEC));
            if (!fd)
                return QStringLiteral("cannot read %1 (%2)").arg(part, systemError(errno));
            if (::fdatasync(fd.get()) != 0)
                return QStringLiteral("cannot write %1 to disk (%2)").arg(part, systemError(errno));
            fd.reset();
            if (const Result<void> checked = gzip ? checkGzipFile(part) : Result<void>(); !checked)
                return errorText(checked.error());
            return QString();
        }));
    }

    void collectChecks()
    {
        for (auto it = m_checking.begin(); it != m_checking.end();) {
            if (it->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                ++it;
                continue;
            }
            Job *job = it->first;
            const QString error = it->second.get();
            it = m_checking.erase(it);
            if (error.isEmpty()) {
                if (::rename(QFile::encodeName(job->part).constData(), QFile::encodeName(job->item.path).constData())
                    != 0) {
                    giveUp(job, QStringLiteral("cannot rename %1 (%2)").arg(job->part, systemError(errno)));
                    continue;
                }
                job->done = true;
                ++m_report.fetched;
                continue;
            }
            QFile::remove(job->part);
            job->total = -1;
            if (++job->checkFailures >= kMaxCheckFailures) {
                giveUp(job, QStringLiteral("%1 (%2 times)").arg(error, QString::number(job->checkFailures)));
                continue;
            }
            retry(job, error, false);
        }
    }

    void retry(Job *job, const QString &why, bool progressed)
    {
        job->tries = progressed ? 1 : job->tries + 1;
        if (job->tries >= m_options.maxTries) {
            giveUp(job, QStringLiteral("%1 (%2 tries)").arg(why, QString::number(job->tries)));
            return;
        }
        ++m_report.retries;
        const double wait
            = retryWait(job->tries, m_options.backoffMs, m_options.maxBackoffMs, job->retryAfter, m_random);
        job->retryAfter = -1;
        job->due = now() + wait;
        m_waiting.push_back(job);
    }

    void giveUp(Job *job, const QString &why)
    {
        // A file of which nothing came (a 404, a host not found) leaves nothing to resume.
        if (QFileInfo(job->part).size() == 0)
            QFile::remove(job->part);
        job->done = true;
        ++m_report.failed;
        m_report.errors.append(job->item.path + QStringLiteral(": ") + why);
    }

    DownloadProgress progress() const
    {
        DownloadProgress p;
        p.totalFiles = m_totalFiles;
        p.files = m_report.present + m_report.fetched + m_report.failed;
        quint64 known = 0;
        int sized = 0;
        int unsized = 0;
        for (const auto &job : m_jobs) {
            p.bytes += job->done && job->total >= 0 ? quint64(job->total) : job->have + job->written;
            if (job->total >= 0) {
                known += quint64(job->total);
                ++sized;
            } else if (!job->done)
                ++unsized;
        }
        p.totalBytes = known + (sized > 0 ? known / quint64(sized) * quint64(unsized) : 0);
        return p;
    }

    DownloadOptions m_options;
    std::function<void(const DownloadProgress &)> m_progress;
    const std::atomic<bool> *m_cancel;
    std::mt19937_64 m_random;
    CurlMulti m_multi;
    std::vector<std::unique_ptr<Job>> m_jobs;
    std::deque<Job *> m_waiting;
    std::vector<Job *> m_active;
    std::vector<std::pair<Job *, std::future<QString>>> m_checking;
    DownloadReport m_report;
    int m_totalFiles = 0;
};

} // namespace

Result<void> checkGzipFile(const QString &path)
{
    FileDescriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return EngineError::fromErrno(QStringLiteral("cannot open"), path, errno);
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<unsigned char> input(256 << 10);
    std::vector<unsigned char> output(1 << 20);
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    quint64 read = 0;
    quint64 memberStart = 0;
    bool inMember = false;
    bool end = false;
    int members = 0;
    // The place is in the message, after the member it names, where the downloads have always said it.
    const auto bad = [&](const QString &why, ErrorKind kind = ErrorKind::Damaged) {
        return EngineError::ofFile(kind, path,
            QStringLiteral("bad gzip data in the member at byte %1: %2").arg(QString::number(memberStart), why));
    };
    for (;;) {
        if (state->avail_in == 0 && !end) {
            const ssize_t got = ::read(fd.get(), input.data(), input.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return bad(QStringLiteral("cannot read (%1)").arg(systemError(errno)), ErrorKind::Io);
            end = got == 0;
            read += quint64(got);
            state->next_in = input.data();
            state->avail_in = std::uint32_t(got);
        }
        if (!inMember) {
            if (state->avail_in == 0) {
                if (end)
                    break;
                continue;
            }
            memberStart = read - state->avail_in;
            if (state->next_in[0] != 0x1f || (state->avail_in > 1 && state->next_in[1] != 0x8b))
                return bad(members == 0 ? QStringLiteral("not gzip") : QStringLiteral("bytes after the last member"),
                    members == 0 ? ErrorKind::Format : ErrorKind::Damaged);
            unsigned char *in = state->next_in;
            const std::uint32_t left = state->avail_in;
            isal_inflate_reset(state.get());
            state->crc_flag = ISAL_GZIP;
            state->next_in = in;
            state->avail_in = left;
            inMember = true;
        }
        state->next_out = output.data();
        state->avail_out = std::uint32_t(output.size());
        const int result = isal_inflate(state.get());
        if (result < 0)
            return bad(inflateProblem(result));
        if (state->block_state == ISAL_BLOCK_FINISH) {
            inMember = false;
            ++members;
        } else if (end && state->avail_in == 0 && state->avail_out == output.size()) {
            return bad(QStringLiteral("the file ends inside it (cut)"));
        }
    }
    fd.reset();
    if (members == 0)
        return EngineError::ofFile(ErrorKind::Format, path, QStringLiteral("empty, not gzip"));
    return {};
}

DownloadReport downloadFiles(const std::vector<DownloadItem> &items, const DownloadOptions &options,
    const std::function<void(const DownloadProgress &)> &progress, const std::atomic<bool> *cancel)
{
    Downloader downloader(options, progress, cancel);
    return downloader.run(items);
}
