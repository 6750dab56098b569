/*
 * Collects 64-bit edge keys in sorted runs and merges them into one list of sources per target.
 * Each Buffer sorts its keys with sortUnique when it is full and passes them to writeRun, which
 * makes a file of them; finish passes the remainder to keepRun, which holds it in memory. merge
 * then reads both kinds of run through the Cursor interface. The mutex guards the run lists, the
 * edge count and the first error while buffers work in parallel, but merge walks the lists without
 * it, so all buffers must have finished first.
 */
#include "EdgeRuns.h"

#include "IndexFormat.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <queue>

namespace {

// Also the read buffer of each FileCursor, so a merge takes 1 MiB for every run on disk.
constexpr std::size_t kIoBuffer = 1 << 20;

// LSD radix sort on the significant bits of (target << 32 | source), 11 bits a pass, then duplicates
// dropped: several times faster than a comparison sort on the tens of millions of keys of one buffer.
void sortUnique(std::vector<std::uint64_t> &keys, std::vector<std::uint64_t> &scratch, unsigned idBits)
{
    constexpr unsigned kDigit = 11;
    constexpr std::size_t kBuckets = std::size_t(1) << kDigit;
    // Closes the gap of unused bits between target and source without changing the order. With
    // idBits 20 a key shrinks to 40 bits and needs 4 passes instead of 6. An id of 2^idBits or
    // more would spoil the order.
    const auto compact = [idBits](std::uint64_t key) { return (key >> 32) << idBits | (key & 0xffffffffu); };
    scratch.resize(keys.size());
    std::uint64_t *from = keys.data(), *to = scratch.data();
    const std::size_t n = keys.size();
    std::vector<std::size_t> counts(kBuckets);
    for (unsigned shift = 0; shift < 2 * idBits; shift += kDigit) {
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t i = 0; i < n; ++i)
            ++counts[(compact(from[i]) >> shift) & (kBuckets - 1)];
        // A pass in which every key has the same digit changes nothing.
        if (std::find(counts.begin(), counts.end(), n) != counts.end())
            continue;
        // Turns the counts into the first slot of each digit: 3, 0, 2 becomes 0, 3, 3.
        std::size_t sum = 0;
        for (std::size_t &count : counts) {
            const std::size_t c = count;
            count = sum;
            sum += c;
        }
        // Walking forwards keeps keys with the same digit in their earlier order; the later passes
        // rely on that to preserve the work of the ones before.
        for (std::size_t i = 0; i < n; ++i)
            to[counts[(compact(from[i]) >> shift) & (kBuckets - 1)]++] = from[i];
        std::swap(from, to);
    }
    // After an odd number of passes that moved keys, the sorted keys lie in scratch, but the
    // callers read them from keys.
    if (from != keys.data())
        std::copy(from, from + n, keys.data());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// One source of sorted keys for the merge.
class Cursor
{
public:
    virtual ~Cursor() = default;
    // False at the end (or on a read error, then error() is set).
    virtual bool next(std::uint64_t *key) = 0;
    // merge looks here when next returns false: empty means that the run simply ended.
    QString error;
};

// Refers to the run instead of copying it, so the vector must stay alive and unchanged while the
// cursor is in use.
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
        // A failed open only sets error. The first next then returns false, and merge picks the
        // message up there.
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
            // Moves the unread tail to the front, so a varint split between two reads is whole
            // again. With 6 bytes left they become bytes 0 to 5 and the file continues at byte 6.
            const std::size_t rest = m_end - m_at;
            std::memmove(m_buffer.data(), m_buffer.data() + m_at, rest);
            m_at = 0;
            m_end = rest + std::fread(m_buffer.data() + rest, 1, m_buffer.size() - rest, m_file);
            m_eof = m_end < m_buffer.size();
        }
        const auto *p = m_buffer.data() + m_at;
        std::uint64_t delta = 0;
        if (!IndexFormat::readVarint(&p, m_buffer.data() + m_end, &delta)) {
            // The key count promised more than the file holds. Setting m_left to 0 makes later
            // calls return false as well.
            error = QStringLiteral("%1: temporary run ends early").arg(m_path);
            m_left = 0;
            return false;
        }
        m_at = std::size_t(p - m_buffer.data());
        // Undoes the differences of writeRun: 5, 4, 11 gives the keys 5, 9, 20.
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

// A capacity of 0 becomes 1, with which each key is spilled as soon as it is added.
EdgeRuns::Buffer::Buffer(EdgeRuns &runs, std::uint64_t capacity, unsigned idBits)
    : m_runs(runs)
    , m_capacity(std::max<std::uint64_t>(capacity, 1))
    , m_idBits(idBits)
{
    // All at once: growing by doubling would overshoot the budget by up to twice. Untouched pages cost nothing.
    m_keys.reserve(m_capacity);
}

bool EdgeRuns::Buffer::spill()
{
    sortUnique(m_keys, m_scratch, m_idBits);
    const bool ok = m_runs.writeRun(m_keys);
    // Keeps the reserved memory for the next fill. The keys go even when the write failed; the
    // caller learns of that from the result of add.
    m_keys.clear();
    return ok;
}

void EdgeRuns::Buffer::finish()
{
    if (m_keys.empty())
        return;
    sortUnique(m_keys, m_scratch, m_idBits);
    // Frees the scratch space before the run is kept, since the run stays in memory until clear.
    m_scratch = {};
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

// Keeps the first message only, so a later failure cannot hide the one that came before it.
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
        // The run gets its number and its place in the list in one locked step, so two threads
        // cannot choose the same name. The writing happens outside the lock. As the run is listed
        // before its file exists, clear also removes a half-written one.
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
        // The keys must be ascending, or the difference would wrap round. Links to one target from
        // sources 3 and 7 differ by just 4.
        IndexFormat::appendVarint(chunk, key - last);
        last = key;
        if (chunk.size() >= kIoBuffer) {
            ok = ok && std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size();
            chunk.clear();
        }
    }
    ok = ok && std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size();
    // fclose writes out what is still buffered, so it can fail too. It stands first in the
    // expression to close the file even after a failed write.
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
    // Whole targets at a time: the heap orders the runs by their next target, and each run hands over all its
    // sources of that target in one go, so the heap works once a target and run rather than once a link.
    std::vector<std::uint64_t> heads(cursors.size());
    using Head = std::pair<std::uint32_t, std::size_t>; // target, run
    // std::greater puts the smallest target on top. A run has at most one entry here, for the key
    // in heads.
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap;
    auto advance = [&](std::size_t i) {
        if (cursors[i]->next(&heads[i]))
            return true;
        if (!cursors[i]->error.isEmpty())
            setError(cursors[i]->error);
        return false;
    };
    for (std::size_t i = 0; i < cursors.size(); ++i) {
        if (advance(i))
            heap.emplace(std::uint32_t(heads[i] >> 32), i);
    }
    std::vector<std::uint32_t> sources;
    std::vector<std::size_t> pieces;
    while (!heap.empty()) {
        const std::uint32_t target = heap.top().first;
        sources.clear();
        // Holds the bounds of each run's share of sources: 0, 3, 5 means that one run gave 3
        // sources and the next gave 2.
        pieces.assign(1, 0);
        while (!heap.empty() && heap.top().first == target) {
            const std::size_t i = heap.top().second;
            heap.pop();
            bool more = true;
            while (more && std::uint32_t(heads[i] >> 32) == target) {
                sources.push_back(std::uint32_t(heads[i]));
                more = advance(i);
            }
            if (more)
                heap.emplace(std::uint32_t(heads[i] >> 32), i);
            pieces.push_back(sources.size());
        }
        // Each run's piece is sorted; merge them pairwise, then drop what several runs had.
        while (pieces.size() > 2) {
            // Bounds 0, 3, 5, 9 become 0, 5, 9 and then 0, 9. A piece without a partner is merged
            // with an empty range and passes through as it is.
            std::vector<std::size_t> merged { 0 };
            for (std::size_t p = 0; p + 1 < pieces.size(); p += 2) {
                const std::size_t end = p + 2 < pieces.size() ? pieces[p + 2] : pieces[p + 1];
                std::inplace_merge(sources.begin() + std::ptrdiff_t(pieces[p]),
                    sources.begin() + std::ptrdiff_t(pieces[p + 1]), sources.begin() + std::ptrdiff_t(end));
                merged.push_back(end);
            }
            pieces.swap(merged);
        }
        sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
        if (!deliver(target, sources))
            return false;
    }
    // A run that cannot be read just drops out of the heap while the others go on, so targets may
    // have been delivered with sources lacking. Only a true result vouches for them.
    return error().isEmpty();
}
