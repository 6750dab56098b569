// The index in a folder as it is now: a build that swaps a new index into the folder is noticed between
// requests (checked at most once an interval), and the old index is released once no request reads it.
#pragma once

#include "store/LinkIndex.h"

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>

class LiveIndex
{
public:
    bool open(const QString &folder, QString *error);
    // The index one request reads from start to end.
    std::shared_ptr<const LinkIndex> current() const;
    // Called with a line to log when the index is replaced, or a new one cannot be opened.
    void setLog(std::function<void(const QString &)> log) { m_log = std::move(log); }
    void setCheckInterval(std::chrono::milliseconds interval) { m_interval = interval; }

private:
    struct Identity
    {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const Identity &) const = default;
    };
    std::optional<Identity> identity() const;

    QString m_folder;
    std::function<void(const QString &)> m_log;
    std::chrono::milliseconds m_interval { 1000 };
    mutable std::mutex m_mutex;
    mutable std::shared_ptr<const LinkIndex> m_index;
    mutable Identity m_identity;
    // The identity that last failed to open, so that a broken folder is not retried and logged on every check.
    mutable std::optional<Identity> m_refused;
    mutable std::chrono::steady_clock::time_point m_nextCheck;
};
