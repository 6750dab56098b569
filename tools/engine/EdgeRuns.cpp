#include "EdgeRuns.h"

#include "IndexFormat.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <queue>

namespace {

constexpr std::size_t kIoBuffer = 1 << 20;

void sortUnique(std::vector<std::uint64_t> &keys)
{
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// One source of sorted keys for the merge.
class Cursor
{
public:
    virtual ~Cursor() = default;
    // False at the end (or on a read error, then error() is set).
    virtual bool next(std::uint64_t *key) = 0;
    QString error;
};

class MemoryCursor : public Cursor
{
public:
    explicit MemoryCursor(const std::vector<std::uint64_t> &keys)
        : m_keys(keys)
    { }
    bool next(std::uint64_t *key) override
    {
        if (m_at == m_keys.size())
            return false;
        *key = m_keys[m_at++];
        return true;
    }

private:
    const std::vector<std::uint64_t> &m_keys;
    std::size_t m_at = 0;
};

class FileCursor : public Cursor
{
public:
    FileCursor(const QString &path, std::uint64_t keys)
        : m_path(path)
        , m_left(keys)
        , m_buffer(kIoBuffer)
    {
        m_file = std::fopen(QFile::encodeName(path).constData(), "rb");
        if (!m_file)
            error = QStringLiteral("%1: cannot read back (%2)").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    ~FileCursor() override
    {
        if (m_file)
            std::fclose(m_file);
    }
    bool next(std::uint64_t *key) override
    {
        if (m_left == 0 || !m_file)
            return false;
        // A varint takes at most 10 bytes; keep that much ahead.
        if (m_end - m_at < 10 && !m_eof) {
            const std::size_t rest = m_end - m_at;
            std::memmove(m_buffer.data(), m_buffer.data() + m_at, rest);
            m_at = 0;
            m_end = rest + std::fread(m_buffer.data() + rest, 1, m_buffer.size() - rest, m_file);
            m_eof = m_end < m_buffer.size();
        }
        const auto *p = m_buffer.data() + m_at;
        std::uint64_t delta = 0;
        if (!IndexFormat::readVarint(&p, m_buffer.data() + m_end, &delta)) {
            error = QStringLiteral("%1: temporary run ends early").arg(m_path);
            m_left = 0;
            return false;
        }
        m_at = std::size_t(p - m_buffer.data());
        m_last += delta;
        *key = m_last;
        --m_left;
        return true;
    }

private:
    QString m_path;
    std::FILE *m_file = nullptr;
    std::uint64_t m_left;
    std::uint64_t m_last = 0;
    std::vector<unsigned char> m_buffer;
    std::size_t m_at = 0;
    std::size_t m_end = 0;
    bool m_eof = false;
};

} // namespace

EdgeRuns::Buffer::Buffer(EdgeRuns &runs, std::uint64_t capacity)
    : m_runs(runs)
    , m_capacity(std::max<std::uint64_t>(capacity, 1))
{
    m_keys.reserve(std::min<std::uint64_t>(m_capacity, 1 << 20));
}

bool EdgeRuns::Buffer::spill()
{
    sortUnique(m_keys);
    const bool ok = m_runs.writeRun(m_keys);
    m_keys.clear();
    return ok;
}

void EdgeRuns::Buffer::finish()
{
    if (m_keys.empty())
        return;
    sortUnique(m_keys);
    m_runs.keepRun(std::move(m_keys));
    m_keys = {};
}

EdgeRuns::EdgeRuns(const QString &folder)
    : m_folder(folder)
{ }

EdgeRuns::~EdgeRuns()
{
    clear();
}

void EdgeRuns::clear()
{
    std::lock_guard lock(m_mutex);
    for (const FileRun &run : m_files)
        QFile::remove(run.path);
    m_files.clear();
    m_memory.clear();
}

QString EdgeRuns::error() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

void EdgeRuns::setError(const QString &message)
{
    std::lock_guard lock(m_mutex);
    if (m_error.isEmpty())
        m_error = message;
}

bool EdgeRuns::writeRun(std::vector<std::uint64_t> &keys)
{
    QString path;
    {
        std::lock_guard lock(m_mutex);
        path = QStringLiteral("%1/run-%2.bin").arg(m_folder).arg(m_files.size());
        m_files.push_back({ path, keys.size() });
        m_edges += keys.size();
    }
    std::FILE *file = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (!file) {
        setError(QStringLiteral("%1: cannot write a temporary run (%2)")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    std::string chunk;
    chunk.reserve(kIoBuffer + 16);
    std::uint64_t last = 0;
    bool ok = true;
    for (std::uint64_t key : keys) {
        IndexFormat::appendVarint(chunk, key - last);
        last = key;
        if (chunk.size() >= kIoBuffer) {
            ok = ok && std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size();
            chunk.clear();
        }
    }
    ok = ok && std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size();
    ok = (std::fclose(file) == 0) && ok;
    if (!ok)
        setError(QStringLiteral("%1: cannot write a temporary run (%2)")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    return ok;
}

void EdgeRuns::keepRun(std::vector<std::uint64_t> &&keys)
{
    std::lock_guard lock(m_mutex);
    m_edges += keys.size();
    m_memory.push_back(std::move(keys));
}

bool EdgeRuns::merge(const std::function<bool(std::uint32_t, const std::vector<std::uint32_t> &)> &deliver)
{
    std::vector<std::unique_ptr<Cursor>> cursors;
    for (const FileRun &run : m_files)
        cursors.push_back(std::make_unique<FileCursor>(run.path, run.keys));
    for (const auto &keys : m_memory)
        cursors.push_back(std::make_unique<MemoryCursor>(keys));
    using Head = std::pair<std::uint64_t, std::size_t>;
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap;
    auto advance = [&](std::size_t i) {
        std::uint64_t key = 0;
        if (cursors[i]->next(&key))
            heap.emplace(key, i);
        else if (!cursors[i]->error.isEmpty())
            setError(cursors[i]->error);
    };
    for (std::size_t i = 0; i < cursors.size(); ++i)
        advance(i);

    std::vector<std::uint32_t> sources;
    std::uint64_t target = ~std::uint64_t(0);
    std::uint64_t previous = ~std::uint64_t(0);
    while (!heap.empty()) {
        const auto [key, i] = heap.top();
        heap.pop();
        advance(i);
        if (key == previous)
            continue;
        previous = key;
        if ((key >> 32) != target) {
            if (!sources.empty() && !deliver(std::uint32_t(target), sources))
                return false;
            sources.clear();
            target = key >> 32;
        }
        sources.push_back(std::uint32_t(key));
    }
    if (!sources.empty() && !deliver(std::uint32_t(target), sources))
        return false;
    return error().isEmpty();
}
