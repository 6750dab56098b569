#include "indexer/EdgeRuns.h"

#include "store/IndexFormat.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <queue>
#include <sys/resource.h>
#include <thread>

namespace {

constexpr std::size_t kIoBuffer = 1 << 20;
// Each merging thread reads every run at once: small buffers keep that from growing with the number of runs.
constexpr std::size_t kReadBuffer = 64 << 10;
// A place to start reading a run file again, every so many keys.
constexpr std::size_t kMarkEvery = 4096;

// LSD radix sort on the significant bits of (target << 32 | source), 11 bits a pass, then duplicates
// dropped: several times faster than a comparison sort on the tens of millions of keys of one buffer.
void sortUnique(std::vector<std::uint64_t> &keys, std::vector<std::uint64_t> &scratch, unsigned idBits)
{
    constexpr unsigned kDigit = 11;
    constexpr std::size_t kBuckets = std::size_t(1) << kDigit;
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
        std::size_t sum = 0;
        for (std::size_t &count : counts) {
            const std::size_t c = count;
            count = sum;
            sum += c;
        }
        for (std::size_t i = 0; i < n; ++i)
            to[counts[(compact(from[i]) >> shift) & (kBuckets - 1)]++] = from[i];
        std::swap(from, to);
    }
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
    QString error;
};

class MemoryCursor : public Cursor
{
public:
    MemoryCursor(const std::vector<std::uint64_t> &keys, std::uint64_t from)
        : m_keys(keys)
        , m_at(std::size_t(std::lower_bound(keys.begin(), keys.end(), from) - keys.begin()))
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
    std::size_t m_at;
};

class FileCursor : public Cursor
{
public:
    FileCursor(const QString &path, std::uint64_t keys, const EdgeRuns::Mark &start)
        : m_path(path)
        , m_left(keys - start.index)
        , m_last(start.previous)
        , m_buffer(kReadBuffer)
    {
        m_file = std::fopen(QFile::encodeName(path).constData(), "rb");
        if (!m_file || std::fseek(m_file, long(start.offset), SEEK_SET) != 0)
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
    std::uint64_t m_last;
    std::vector<unsigned char> m_buffer;
    std::size_t m_at = 0;
    std::size_t m_end = 0;
    bool m_eof = false;
};

} // namespace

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
    m_keys.clear();
    return ok;
}

void EdgeRuns::Buffer::finish()
{
    if (m_keys.empty())
        return;
    sortUnique(m_keys, m_scratch, m_idBits);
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

void EdgeRuns::setError(const QString &message)
{
    std::lock_guard lock(m_mutex);
    if (m_error.isEmpty())
        m_error = message;
}

bool EdgeRuns::writeRun(std::vector<std::uint64_t> &keys)
{
    QString path;
    std::size_t number = 0;
    {
        std::lock_guard lock(m_mutex);
        number = m_files.size();
        path = QStringLiteral("%1/run-%2.bin").arg(m_folder).arg(number);
        m_files.push_back({ path, keys.size(), {} });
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
    std::uint64_t last = 0, written = 0;
    bool ok = true;
    std::vector<Mark> marks;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::uint64_t key = keys[i];
        if (i % kMarkEvery == 0)
            marks.push_back({ key, written + chunk.size(), last, i });
        IndexFormat::appendVarint(chunk, key - last);
        last = key;
        if (chunk.size() >= kIoBuffer) {
            ok = ok && std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size();
            written += chunk.size();
            chunk.clear();
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_files[number].marks = std::move(marks);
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

// All sources of the targets in [low, high) from every run, one target at a time, encoded as the index stores
// them.
bool EdgeRuns::mergeSlice(std::uint32_t low, std::uint64_t high, Slice *out)
{
    const std::uint64_t from = std::uint64_t(low) << 32;
    const std::uint64_t to = high >> 32 ? ~std::uint64_t(0) : high << 32;
    std::vector<std::unique_ptr<Cursor>> cursors;
    for (const FileRun &run : m_files) {
        // The last mark before the slice, or the start.
        auto mark = std::upper_bound(
            run.marks.begin(), run.marks.end(), from, [](std::uint64_t key, const Mark &m) { return key <= m.key; });
        const Mark start = mark == run.marks.begin() ? Mark() : *(mark - 1);
        cursors.push_back(std::make_unique<FileCursor>(run.path, run.keys, start));
    }
    for (const auto &keys : m_memory)
        cursors.push_back(std::make_unique<MemoryCursor>(keys, from));
    // The heap orders the runs by their next target, and each run hands over all its sources of that target
    // in one go, so the heap works once a target and run rather than once a link.
    std::vector<std::uint64_t> heads(cursors.size());
    using Head = std::pair<std::uint32_t, std::size_t>; // target, run
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap;
    bool ok = true;
    auto advance = [&](std::size_t i) {
        while (cursors[i]->next(&heads[i])) {
            if (heads[i] >= to)
                return false;
            if (heads[i] >= from)
                return true;
        }
        if (!cursors[i]->error.isEmpty()) {
            setError(cursors[i]->error);
            ok = false;
        }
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
        out->entries.push_back({ target, out->bytes.size() });
        IndexFormat::appendVarint(out->bytes, sources.size());
        std::uint32_t last = 0;
        for (std::uint32_t source : sources) {
            IndexFormat::appendVarint(out->bytes, source - last);
            last = source;
        }
        out->links += sources.size();
    }
    return ok;
}

int EdgeRuns::mergeThreads(int threads, std::uint64_t runFiles, std::uint64_t openLimit)
{
    // Some to spare for the store, the standard streams and the libraries.
    const std::uint64_t usable = openLimit > 32 ? openLimit - 32 : 0;
    const std::uint64_t wanted = std::uint64_t(std::max(1, threads));
    if (runFiles == 0)
        return int(wanted);
    return int(std::min(wanted, usable / runFiles));
}

bool EdgeRuns::merge(int threads, const std::function<bool(std::uint32_t, std::string_view, std::uint64_t)> &deliver)
{
    if (!m_files.empty()) {
        rlimit limit {};
        const std::uint64_t open = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
            ? std::uint64_t(limit.rlim_cur)
            : std::uint64_t(1) << 20;
        threads = mergeThreads(threads, m_files.size(), open);
        if (threads == 0) {
            setError(QStringLiteral("%1 sorted runs to merge, more than the open-file limit (%2) allows; give the "
                                    "build more memory (--memory) or raise the limit (ulimit -n)")
                         .arg(m_files.size())
                         .arg(open));
            return false;
        }
    }
    // Slices of about equal numbers of links, cut at targets, from a sample of every run.
    std::vector<std::uint64_t> sample;
    for (const FileRun &run : m_files) {
        for (const Mark &mark : run.marks)
            sample.push_back(mark.key);
    }
    for (const auto &keys : m_memory) {
        for (std::size_t i = 0; i < keys.size(); i += kMarkEvery)
            sample.push_back(keys[i]);
    }
    std::sort(sample.begin(), sample.end());
    const std::size_t wanted = std::size_t(std::max(1, threads)) * 16;
    std::vector<std::uint64_t> bounds { 0 };
    for (std::size_t k = 1; k < wanted && !sample.empty(); ++k) {
        const std::uint64_t target = sample[k * sample.size() / wanted] >> 32;
        if (target > bounds.back())
            bounds.push_back(target);
    }
    bounds.push_back(std::uint64_t(1) << 32);
    const std::size_t slices = bounds.size() - 1;

    // Workers merge slices ahead of this thread, which delivers them in order; at most a window of slices waits.
    std::vector<std::unique_ptr<Slice>> done(slices);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0, delivered = 0;
    bool stop = false;
    const std::size_t window = std::size_t(std::max(1, threads)) * 2;
    auto work = [&] {
        for (;;) {
            std::size_t i = 0;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stop || next >= slices || next < delivered + window; });
                if (stop || next >= slices)
                    return;
                i = next++;
            }
            auto slice = std::make_unique<Slice>();
            const bool ok = mergeSlice(std::uint32_t(bounds[i]), bounds[i + 1], slice.get());
            {
                std::lock_guard lock(mutex);
                if (!ok)
                    stop = true;
                done[i] = std::move(slice);
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < std::max(1, threads); ++t)
        pool.emplace_back(work);
    bool ok = true;
    for (std::size_t i = 0; i < slices && ok; ++i) {
        std::unique_ptr<Slice> slice;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return done[i] != nullptr || stop; });
            if (!done[i]) {
                ok = false;
                break;
            }
            slice = std::move(done[i]);
        }
        for (std::size_t e = 0; ok && e < slice->entries.size(); ++e) {
            const std::size_t begin = slice->entries[e].second;
            const std::size_t end = e + 1 < slice->entries.size() ? slice->entries[e + 1].second : slice->bytes.size();
            const std::string_view value = std::string_view(slice->bytes).substr(begin, end - begin);
            const unsigned char *p = reinterpret_cast<const unsigned char *>(value.data());
            std::uint64_t count = 0;
            IndexFormat::readVarint(&p, p + value.size(), &count);
            ok = deliver(slice->entries[e].first, value, count);
        }
        {
            std::lock_guard lock(mutex);
            delivered = i + 1;
            if (!ok)
                stop = true;
        }
        changed.notify_all();
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    changed.notify_all();
    for (auto &thread : pool)
        thread.join();
    return ok && error().isEmpty();
}
