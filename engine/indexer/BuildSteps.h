// What the steps of an index build share: the first failure of any thread, the progress of the current step,
// and how a piece of an input line is shown in a message.
#pragma once

#include "error/EngineError.h"
#include "indexer/GzipLines.h"
#include "indexer/IndexBuilder.h"
#include "pool/Parallel.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <utility>

// The first error of any worker; the others stop at their next check.
class Failure
{
public:
    explicit Failure(const std::atomic<bool> *cancel)
        : m_cancel(cancel)
    { }
    void set(EngineError error) const
    {
        std::lock_guard lock(m_mutex);
        if (!m_error.failed())
            m_error = std::move(error);
        m_failed = true;
    }
    // A failure of the build's own making, its text alone.
    void set(const QString &message) const { set(EngineError::make(ErrorKind::Internal, message)); }
    bool stop() const
    {
        if (m_failed.load(std::memory_order_relaxed))
            return true;
        if (m_cancel && m_cancel->load(std::memory_order_relaxed)) {
            set(EngineError::make(ErrorKind::Interrupted, QStringLiteral("interrupted")));
            return true;
        }
        return false;
    }
    EngineError error() const
    {
        std::lock_guard lock(m_mutex);
        return m_error;
    }
    QString message() const { return errorText(error()); }

private:
    const std::atomic<bool> *m_cancel;
    mutable std::atomic<bool> m_failed { false };
    mutable std::mutex m_mutex;
    mutable EngineError m_error;
};

// Reports the current step to BuildProgress from a thread of its own, so workers only bump counters.
class Steps
{
public:
    explicit Steps(BuildProgress *progress)
        : m_progress(progress)
    {
        if (m_progress)
            m_thread.start([this] { run(); });
    }
    ~Steps()
    {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    void begin(const QString &name, quint64 total)
    {
        std::lock_guard lock(m_mutex);
        m_name = name;
        m_total = total;
        done = 0;
        items = 0;
        m_started = std::chrono::steady_clock::now();
        m_active = true;
    }
    void end()
    {
        std::lock_guard lock(m_mutex);
        if (m_progress && m_active)
            m_progress->finished(m_name, items.load(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count());
        m_active = false;
    }
    std::atomic<quint64> done { 0 };
    std::atomic<quint64> items { 0 };

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        while (!m_quit) {
            m_wake.wait_for(lock, std::chrono::milliseconds(250));
            if (!m_quit && m_active)
                m_progress->update(m_name, std::min(done.load(), m_total), m_total, items.load());
        }
    }

    BuildProgress *m_progress;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    ThreadGroup m_thread;
    bool m_quit = false;
    bool m_active = false;
    QString m_name;
    quint64 m_total = 0;
    std::chrono::steady_clock::time_point m_started;
};

// Adds the compressed bytes a reader has consumed since the last call to the step's progress.
class ProgressFeed
{
public:
    ProgressFeed(const GzipLines &lines, Steps &steps)
        : m_lines(lines)
        , m_steps(steps)
    { }
    ~ProgressFeed() { flush(); }
    void flush()
    {
        const std::uint64_t offset = m_lines.compressedOffset();
        m_steps.done += offset - m_reported;
        m_steps.items += m_lines.lineNumber() - m_lines_reported;
        m_reported = offset;
        m_lines_reported = m_lines.lineNumber();
    }

private:
    const GzipLines &m_lines;
    Steps &m_steps;
    std::uint64_t m_reported = 0;
    std::uint64_t m_lines_reported = 0;
};

// A piece of a line for a message: control characters shown escaped (a CRLF file's \r, a tab), long text cut.
QString quoted(std::string_view text);
