#include "indexer/EdgeRuns.h"

#include "core/Owned.h"
#include "pool/Parallel.h"
#include "store/IndexFormat.h"
#include "store/IndexWriter.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <queue>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t kIoBuffer = 1 << 20;
// A place to start reading a run file again, every so many keys.
constexpr std::size_t kMarkEvery = 4096;

// LSD radix sort of keys by their bits [shift, shift + bits), stable, 11 bits a pass (the counts of all passes
// taken in one read), the result in `keys`: several times faster than a comparison sort on the millions of
// keys of a buffer or slice.
template <typename Key> void radixSort(Key *keys, Key *scratch, std::size_t n, unsigned bits, unsigned shift = 0)
{
    constexpr unsigned kMaxDigit = 11;
    const unsigned passes = std::max(1u, (bits + kMaxDigit - 1) / kMaxDigit);
    const unsigned digit = (bits + passes - 1) / passes;
    const std::size_t buckets = std::size_t(1) << digit;
    const Key mask = Key(buckets - 1);
    std::vector<std::size_t> counts(passes * buckets);
    for (std::size_t i = 0; i < n; ++i) {
        const Key key = keys[i];
        for (unsigned pass = 0; pass < passes; ++pass)
            ++counts[pass * buckets + std::size_t((key >> (shift + pass * digit)) & mask)];
    }
    Key *from = keys, *to = scratch;
    for (unsigned pass = 0; pass < passes; ++pass) {
        std::size_t *count = counts.data() + pass * buckets;
        // A pass in which every key has the same digit changes nothing.
        if (std::find(count, count + buckets, n) != count + buckets)
            continue;
        std::size_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t c = count[b];
            count[b] = sum;
            sum += c;
        }
        const unsigned at = shift + pass * digit;
        for (std::size_t i = 0; i < n; ++i)
            to[count[std::size_t((from[i] >> at) & mask)]++] = from[i];
        std::swap(from, to);
    }
    if (from != keys)
        std::copy(from, from + n, keys);
}

unsigned bitsFor(std::uint64_t value)
{
    unsigned bits = 0;
    while (bits < 64 && (value >> bits) != 0)
        ++bits;
    return bits;
}

// A buffer's keys (target << 32 | source) in target order, the sources of a target as they came: the merge
// sorts each slice whole and drops the duplicates there, so a run needs no more than its targets in order.
void sortByTarget(std::vector<std::uint64_t> &keys, std::vector<std::uint64_t> &scratch, unsigned idBits)
{
    scratch.resize(keys.size());
    radixSort(keys.data(), scratch.data(), keys.size(), idBits, 32);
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

// Starts at the first key not below `from`. It holds a reference, so the vector must outlive the
// cursor and stay unchanged.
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

// Reads a run file through a descriptor that every merging thread shares, so the open files are one a run
// whatever the number of threads; the buffer's size is the merge's memory shared out.
class FileCursor : public Cursor
{
public:
    // Reads from `start` up to byte `stop` at most, through `buffer` (at least 16 bytes).
    FileCursor(int fd, const QString &path, std::uint64_t keys, unsigned sourceBits, const EdgeRuns::Mark &start,
        std::vector<unsigned char> &buffer, std::uint64_t stop = ~std::uint64_t(0))
        : m_fd(fd)
        , m_path(path)
        , m_left(keys - start.index)
        , m_sourceBits(sourceBits)
        , m_target(start.previous >> 32)
        , m_offset(start.offset)
        , m_stop(stop)
        , m_buffer(buffer)
    { }
    bool next(std::uint64_t *key) override
    {
        if (m_left == 0)
            return false;
        // A varint takes at most 10 bytes; keep that much ahead.
        if (m_end - m_at < 10 && !m_eof) {
            const std::size_t rest = m_end - m_at;
            std::memmove(m_buffer.data(), m_buffer.data() + m_at, rest);
            m_at = 0;
            m_end = rest;
            const std::size_t wanted
                = std::size_t(std::min<std::uint64_t>(m_buffer.size() - rest, m_stop - std::min(m_stop, m_offset)));
            ssize_t got = 0;
            do
                got = wanted == 0 ? 0 : ::pread(m_fd, m_buffer.data() + rest, wanted, off_t(m_offset));
            while (got < 0 && errno == EINTR);
            if (got < 0) {
                error = QStringLiteral("%1: cannot read back (%2)")
                            .arg(m_path, QString::fromStdString(std::generic_category().message(errno)));
                m_left = 0;
                return false;
            }
            m_offset += std::uint64_t(got);
            m_end += std::size_t(got);
            m_eof = got == 0;
        }
        const auto *p = m_buffer.data() + m_at;
        std::uint64_t step = 0;
        if (!IndexFormat::readVarint(&p, m_buffer.data() + m_end, &step)) {
            error = QStringLiteral("%1: temporary run ends early").arg(m_path);
            m_left = 0;
            return false;
        }
        m_at = std::size_t(p - m_buffer.data());
        m_target += step >> m_sourceBits;
        *key = m_target << 32 | (step & ((std::uint64_t(1) << m_sourceBits) - 1));
        --m_left;
        return true;
    }

private:
    int m_fd;
    QString m_path;
    std::uint64_t m_left;
    unsigned m_sourceBits;
    std::uint64_t m_target;
    std::uint64_t m_offset;
    std::uint64_t m_stop;
    std::vector<unsigned char> &m_buffer;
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
    sortByTarget(m_keys, m_scratch, m_idBits);
    const bool ok = m_runs.writeRun(m_keys, m_idBits);
    m_keys.clear();
    return ok;
}

void EdgeRuns::Buffer::finish()
{
    if (m_keys.empty())
        return;
    sortByTarget(m_keys, m_scratch, m_idBits);
    m_scratch = {};
    // The buffer's pages were all touched by the runs before: kept as it is, a few keys would hold the whole
    // capacity through the merge.
    std::vector<std::uint64_t> kept(m_keys.begin(), m_keys.end());
    m_keys = {};
    m_runs.keepRun(std::move(kept));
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
    // The first error is kept, since later ones are often just its results.
    if (m_error.isEmpty())
        m_error = message;
}

// Writes keys in target order to a run file, with a mark every so many keys.
class EdgeRuns::RunWriter
{
public:
    RunWriter(const QString &path, unsigned sourceBits)
        : m_file(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666))
        , m_code(m_file ? 0 : errno)
    {
        m_run.path = path;
        m_run.sourceBits = sourceBits;
        m_chunk.reserve(kIoBuffer + 16);
    }
    bool add(std::uint64_t key)
    {
        if (m_run.keys % kMarkEvery == 0)
            m_run.marks.push_back({ key, m_written + m_chunk.size(), m_last, m_run.keys });
        // The step from the target before above the source: a new target costs a bit or two beyond the source.
        IndexFormat::appendVarint(m_chunk, ((key >> 32) - (m_last >> 32)) << m_run.sourceBits | (key & 0xffffffffu));
        m_last = key;
        ++m_run.keys;
        return m_chunk.size() < kIoBuffer || flush();
    }
    // The run written, or an error message.
    bool finish(FileRun *run, QString *error)
    {
        bool ok = m_file && flush();
        if (!m_file.close() && ok) {
            m_code = errno;
            ok = false;
        }
        if (!ok) {
            *error = QStringLiteral("%1: cannot write a temporary run (%2)")
                         .arg(m_run.path, QString::fromStdString(std::generic_category().message(m_code)));
            QFile::remove(m_run.path);
            return false;
        }
        *run = std::move(m_run);
        return true;
    }

private:
    bool flush()
    {
        if (!m_file || !writeAll(m_file.get(), m_chunk.data(), m_chunk.size(), m_code))
            return false;
        m_written += m_chunk.size();
        m_chunk.clear();
        return true;
    }
    FileDescriptor m_file;
    int m_code;
    FileRun m_run;
    std::string m_chunk;
    std::uint64_t m_last = 0;
    std::uint64_t m_written = 0;
};

QString EdgeRuns::newRunPath()
{
    std::lock_guard lock(m_mutex);
    return m_folder + QStringLiteral("/run-") + QString::number(m_runNumber++) + QStringLiteral(".bin");
}

bool EdgeRuns::writeRun(std::vector<std::uint64_t> &keys, unsigned sourceBits)
{
    RunWriter writer(newRunPath(), sourceBits);
    for (std::uint64_t key : keys)
        writer.add(key);
    FileRun run;
    QString error;
    if (!writer.finish(&run, &error)) {
        setError(error);
        return false;
    }
    std::lock_guard lock(m_mutex);
    m_edges += keys.size();
    m_files.push_back(std::move(run));
    return true;
}

void EdgeRuns::keepRun(std::vector<std::uint64_t> &&keys)
{
    std::lock_guard lock(m_mutex);
    m_edges += keys.size();
    m_memory.push_back(std::move(keys));
}

// All sources of the targets in [low, high) from every run, encoded as the index stores them. Each run's
// keys of the slice are gathered and the lot radix-sorted: no heap, no merging of pieces per target.
bool EdgeRuns::mergeSlice(std::uint32_t low, std::uint64_t high, Slice *out, SliceMemory *memory)
{
    const std::uint64_t from = std::uint64_t(low) << 32;
    const std::uint64_t to = high >> 32 ? ~std::uint64_t(0) : high << 32;
    // The key just below the slice tells the list before the slice's first (its head names it).
    std::uint64_t below = 0;
    bool anyBelow = false;
    auto noteBelow = [&](std::uint64_t key) {
        if (!anyBelow || key > below)
            below = key;
        anyBelow = true;
    };
    // One target alone (a node of very many in-links) is gathered as bare sources, at half the memory.
    const bool single = high == std::uint64_t(low) + 1;
    std::vector<std::uint64_t> &keys = memory->keys;
    std::vector<std::uint32_t> &sources = memory->sources;
    keys.clear();
    sources.clear();
    std::uint64_t targetBits = 0, sourceBits = 0;
    auto take = [&](std::uint64_t key) {
        const auto source = std::uint32_t(key);
        sourceBits |= source;
        if (single) {
            sources.push_back(source);
        } else {
            targetBits |= (key >> 32) - low;
            keys.push_back(key - from);
        }
    };
    for (const FileRun &run : m_files) {
        const Mark start = run.markBefore(from);
        if (start.index > 0)
            noteBelow(start.previous);
        FileCursor cursor(run.fd.get(), run.path, run.keys, run.sourceBits, start, memory->read, run.stopBefore(to));
        std::uint64_t key = 0;
        while (cursor.next(&key) && key < to) {
            if (key < from)
                noteBelow(key);
            else
                take(key);
        }
        if (!cursor.error.isEmpty()) {
            setError(cursor.error);
            return false;
        }
    }
    for (const auto &run : m_memory) {
        auto it = std::lower_bound(run.begin(), run.end(), from);
        if (it != run.begin())
            noteBelow(*(it - 1));
        for (; it != run.end() && *it < to; ++it)
            take(*it);
    }
    std::uint32_t previous = anyBelow ? std::uint32_t(below >> 32) : 0;
    bool any = anyBelow;
    auto store = [&](std::uint32_t target, const std::uint32_t *list, std::size_t count) {
        out->entries.push_back({ target, out->bytes.size(), count });
        out->links += count;
        const bool ok = IndexWriter::appendInlinks(target, any ? target - previous : 0, list, count, &out->bytes);
        if (!ok)
            setError(QStringLiteral("the in-links of node %1 exceed 4 GiB").arg(target));
        previous = target;
        any = true;
        return ok;
    };
    if (single) {
        memory->scratch32.resize(sources.size());
        radixSort(sources.data(), memory->scratch32.data(), sources.size(), bitsFor(sourceBits));
        sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
        const bool ok = sources.empty() || store(low, sources.data(), sources.size());
        // A node of very many links is rare: its memory goes back rather than waiting for the next.
        sources = {};
        memory->scratch32 = {};
        return ok;
    }
    // Packed to the bits the slice uses: the targets' offsets above the sources.
    const unsigned sBits = bitsFor(sourceBits);
    for (std::uint64_t &key : keys)
        key = (key >> 32) << sBits | (key & 0xffffffffu);
    memory->scratch.resize(keys.size());
    radixSort(keys.data(), memory->scratch.data(), keys.size(), bitsFor(targetBits) + sBits);
    const std::uint64_t sourceMask = (std::uint64_t(1) << sBits) - 1;
    for (std::size_t i = 0; i < keys.size();) {
        const std::uint64_t target = keys[i] >> sBits;
        sources.clear();
        for (; i < keys.size() && keys[i] >> sBits == target; ++i) {
            if (sources.empty() || sources.back() != std::uint32_t(keys[i] & sourceMask))
                sources.push_back(std::uint32_t(keys[i] & sourceMask));
        }
        if (!store(low + std::uint32_t(target), sources.data(), sources.size()))
            return false;
    }
    return true;
}

EdgeRuns::Mark EdgeRuns::FileRun::markBefore(std::uint64_t key) const
{
    // Finds the last mark whose key is below the one asked for: with marks at 10, 50 and 90, key
    // 60 gives 50 and key 50 gives 10. Without such a mark the reading starts at the beginning.
    auto mark
        = std::upper_bound(marks.begin(), marks.end(), key, [](std::uint64_t k, const Mark &m) { return k <= m.key; });
    return mark == marks.begin() ? Mark() : *(mark - 1);
}

std::uint64_t EdgeRuns::FileRun::stopBefore(std::uint64_t key) const
{
    // The first mark at or past the key: reading its varint is where a cursor learns it is done.
    auto mark
        = std::lower_bound(marks.begin(), marks.end(), key, [](const Mark &m, std::uint64_t k) { return m.key < k; });
    return mark == marks.end() ? ~std::uint64_t(0) : mark->offset + 10;
}

std::uint64_t EdgeRuns::fanIn(int threads, std::uint64_t memory, std::uint64_t openLimit)
{
    // Some descriptors to spare for the store, the standard streams and the libraries.
    const std::uint64_t usable = openLimit > 64 ? openLimit - 32 : std::max<std::uint64_t>(4, openLimit / 2);
    // Each thread has its own buffer for each run, so this is how many runs get at least the
    // smallest buffer.
    const std::uint64_t byMemory = mergeBudget(memory) / (std::uint64_t(std::max(1, threads)) * kMinReadBuffer);
    // At least two, since merging one file at a time would not lower their number.
    return std::max<std::uint64_t>(2, std::min(usable, byMemory));
}

std::uint64_t EdgeRuns::mergeBudget(std::uint64_t memory)
{
    // Half the sort memory: the runs kept in memory may hold the other half.
    return std::max<std::uint64_t>(memory / 2, std::uint64_t(4) << 20);
}

// Several run files into one in target order (what is left of duplicates goes in the final merge).
bool EdgeRuns::mergeFiles(const std::vector<FileRun> &group, std::size_t buffer, FileRun *out)
{
    std::vector<FileDescriptor> fds;
    std::vector<std::vector<unsigned char>> buffers(group.size(), std::vector<unsigned char>(buffer));
    std::vector<std::unique_ptr<Cursor>> cursors;
    for (const FileRun &run : group) {
        FileDescriptor fd(::open(QFile::encodeName(run.path).constData(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            setError(QStringLiteral("%1: cannot read back (%2)")
                         .arg(run.path, QString::fromStdString(std::generic_category().message(errno))));
            return false;
        }
        cursors.push_back(std::make_unique<FileCursor>(
            fd.get(), run.path, run.keys, run.sourceBits, Mark(), buffers[cursors.size()]));
        fds.push_back(std::move(fd));
    }
    using Head = std::pair<std::uint64_t, std::size_t>; // key, run
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap;
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < cursors.size(); ++i) {
        if (cursors[i]->next(&key))
            heap.emplace(key, i);
    }
    unsigned sourceBits = 0;
    for (const FileRun &run : group)
        sourceBits = std::max(sourceBits, run.sourceBits);
    RunWriter writer(newRunPath(), sourceBits);
    bool ok = true, any = false;
    std::uint64_t last = 0;
    while (ok && !heap.empty()) {
        const auto [head, i] = heap.top();
        heap.pop();
        if (!any || head != last)
            ok = writer.add(head);
        any = true;
        last = head;
        if (cursors[i]->next(&key))
            heap.emplace(key, i);
    }
    fds.clear();
    for (const auto &cursor : cursors) {
        if (!cursor->error.isEmpty()) {
            setError(cursor->error);
            ok = false;
        }
    }
    QString error;
    if (!writer.finish(out, &error)) {
        setError(error);
        return false;
    }
    if (!ok) {
        QFile::remove(out->path);
        return false;
    }
    for (const FileRun &run : group)
        QFile::remove(run.path);
    return true;
}

// Merges groups of run files into fewer, larger ones, so that the final merge reads at most `fanIn` at once.
bool EdgeRuns::reduceRuns(int threads, std::uint64_t fanIn, std::uint64_t budget)
{
    while (m_files.size() > fanIn) {
        // The threads share the limit: 64 files and 8 threads make groups of 8, so 100 runs become
        // 13. Groups of at least two make the number fall each round.
        const std::size_t group = std::size_t(std::max<std::uint64_t>(2, fanIn / std::uint64_t(threads)));
        std::vector<std::vector<FileRun>> groups;
        for (std::size_t i = 0; i < m_files.size(); i += group)
            groups.emplace_back(std::make_move_iterator(m_files.begin() + std::ptrdiff_t(i)),
                std::make_move_iterator(m_files.begin() + std::ptrdiff_t(std::min(m_files.size(), i + group))));
        const std::size_t buffer = std::size_t(
            std::clamp<std::uint64_t>(budget / (std::uint64_t(threads) * group), kMinReadBuffer, kMaxReadBuffer));
        std::vector<FileRun> merged(groups.size());
        std::atomic<bool> ok { true };
        // Each task writes its own entry of merged, so no lock is needed. After a failure, groups
        // not yet started are skipped.
        parallelFor(threads, int(groups.size()), [&](int g) {
            if (ok && !mergeFiles(groups[std::size_t(g)], buffer, &merged[std::size_t(g)]))
                ok = false;
        });
        {
            std::lock_guard lock(m_mutex);
            // Also done on failure, so that clear() knows the files already merged.
            m_files = std::move(merged);
        }
        if (!ok) {
            // What was not merged is still in the groups; clear() removes those files too.
            for (auto &g : groups) {
                for (FileRun &run : g)
                    QFile::remove(run.path);
            }
            return false;
        }
    }
    return true;
}

// The slices between the merging threads and the one that delivers them: at most a window of them merged
// and waiting, and the memory of those delivered handed back for the next.
class EdgeRuns::SliceQueue
{
public:
    SliceQueue(std::size_t slices, std::size_t window, std::uint64_t sliceLinks)
        : m_done(slices)
        , m_window(window)
        , m_sliceLinks(sliceLinks)
    { }
    // The next slice to merge, and where to merge it; false once there is none or the merge stopped.
    bool take(std::size_t *index, std::unique_ptr<Slice> *slice)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stop || m_next >= m_done.size() || m_next < m_delivered + m_window; });
        if (m_stop || m_next >= m_done.size())
            return false;
        *index = m_next++;
        // A slice delivered keeps its memory for the next: a fresh one's pages would be faulted in again.
        if (!m_spare.empty()) {
            *slice = std::move(m_spare.back());
            m_spare.pop_back();
        } else {
            *slice = std::make_unique<Slice>();
        }
        return true;
    }
    void merged(std::size_t index, std::unique_ptr<Slice> slice, bool ok)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!ok)
                m_stop = true;
            m_done[index] = std::move(slice);
        }
        m_changed.notify_all();
    }
    // Slice `index` once merged, or null when the merge stopped before it.
    std::unique_ptr<Slice> await(std::size_t index)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_done[index] != nullptr || m_stop; });
        return std::move(m_done[index]);
    }
    void delivered(std::size_t index, std::unique_ptr<Slice> slice, bool ok)
    {
        slice->bytes.clear();
        slice->entries.clear();
        slice->links = 0;
        {
            std::lock_guard lock(m_mutex);
            m_delivered = index + 1;
            if (!ok)
                m_stop = true;
            // Not the list of a node of very many links: that memory goes back now.
            if (slice->bytes.capacity() <= 4 * m_sliceLinks)
                m_spare.push_back(std::move(slice));
        }
        m_changed.notify_all();
    }
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
    }

private:
    std::vector<std::unique_ptr<Slice>> m_done;
    std::vector<std::unique_ptr<Slice>> m_spare;
    const std::size_t m_window;
    const std::uint64_t m_sliceLinks;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_next = 0;
    std::size_t m_delivered = 0;
    bool m_stop = false;
};

namespace {

std::uint64_t openFileLimit()
{
    rlimit limit {};
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? std::uint64_t(limit.rlim_cur)
                                                                                    : std::uint64_t(1) << 20;
}

} // namespace

// The runs kept in memory are held until the end: the rest is the merge's, up to half.
std::uint64_t EdgeRuns::memoryForMerge(std::uint64_t memory) const
{
    std::uint64_t kept = 0;
    for (const auto &keys : m_memory)
        kept += keys.capacity() * sizeof(std::uint64_t);
    return std::min(memory, 2 * (memory - std::min(memory, kept)));
}

bool EdgeRuns::openRuns()
{
    for (FileRun &run : m_files) {
        run.fd.reset(::open(QFile::encodeName(run.path).constData(), O_RDONLY | O_CLOEXEC));
        if (!run.fd) {
            setError(QStringLiteral("%1: cannot read back (%2)")
                         .arg(run.path, QString::fromStdString(std::generic_category().message(errno))));
            return false;
        }
    }
    return true;
}

// Slices of about `sliceLinks` links each (at least 16 a thread), cut at targets, from a sample of every run:
// the first target of each, then 2^32.
std::vector<std::uint64_t> EdgeRuns::sliceBounds(int threads, std::uint64_t sliceLinks) const
{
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
    const std::size_t wanted = std::size_t(std::max<std::uint64_t>(std::uint64_t(threads) * 16, m_edges / sliceLinks));
    std::vector<std::uint64_t> bounds { 0 };
    for (std::size_t k = 1; k < wanted && !sample.empty(); ++k) {
        const std::uint64_t target = sample[k * sample.size() / wanted] >> 32;
        if (target > bounds.back())
            bounds.push_back(target);
        else if (target == bounds.back())
            // A target of more links than a slice: a slice of its own, sorted as bare sources.
            bounds.push_back(target + 1);
    }
    bounds.push_back(std::uint64_t(1) << 32);
    return bounds;
}

// Workers merge slices ahead of this thread, which delivers them in order.
bool EdgeRuns::mergeInOrder(int threads, const std::vector<std::uint64_t> &bounds, std::uint64_t sliceLinks,
    const std::function<bool(std::uint32_t, std::string_view, std::uint64_t)> &deliver)
{
    const std::size_t slices = bounds.size() - 1;
    SliceQueue queue(slices, std::size_t(threads) * 2, sliceLinks);
    auto work = [&] {
        SliceMemory sorting;
        sorting.read.resize(kSliceRead);
        std::size_t i = 0;
        std::unique_ptr<Slice> slice;
        while (queue.take(&i, &slice)) {
            const bool ok = mergeSlice(std::uint32_t(bounds[i]), bounds[i + 1], slice.get(), &sorting);
            queue.merged(i, std::move(slice), ok);
        }
    };
    ThreadGroup pool([&] { queue.stop(); });
    for (int t = 0; t < threads; ++t)
        pool.start(work);
    bool ok = true;
    for (std::size_t i = 0; i < slices && ok; ++i) {
        std::unique_ptr<Slice> slice = queue.await(i);
        if (!slice) {
            ok = false;
            break;
        }
        const std::vector<Slice::Entry> &entries = slice->entries;
        for (std::size_t e = 0; ok && e < entries.size(); ++e) {
            const std::size_t end = e + 1 < entries.size() ? entries[e + 1].at : slice->bytes.size();
            ok = deliver(entries[e].target, std::string_view(slice->bytes).substr(entries[e].at, end - entries[e].at),
                entries[e].count);
        }
        queue.delivered(i, std::move(slice), ok);
    }
    queue.stop();
    pool.join();
    return ok;
}

bool EdgeRuns::merge(int threads, std::uint64_t memory,
    const std::function<bool(std::uint32_t, std::string_view, std::uint64_t)> &deliver)
{
    threads = std::max(1, threads);
    memory = memoryForMerge(memory);
    const std::uint64_t budget = mergeBudget(memory);
    if (!reduceRuns(threads, fanIn(threads, memory, openFileLimit()), budget))
        return false;
    // The runs' descriptors are the merge's alone.
    struct CloseRuns
    {
        std::vector<FileRun> &files;
        ~CloseRuns()
        {
            for (FileRun &run : files)
                run.fd.reset();
        }
    } closing { m_files };
    if (!openRuns())
        return false;
    // Slices wait for their turn in a window of two a thread. A merging thread sorts a slice in 16 bytes a
    // link, and a slice merged takes about 2 bytes a link until delivered. Half the budget is enough for
    // slices that keep every thread busy, and the merge stays below what the edges step took.
    const std::size_t window = std::size_t(threads) * 2;
    const std::uint64_t reading = std::uint64_t(threads) * kSliceRead;
    const std::uint64_t sliceLinks = std::max<std::uint64_t>(
        1 << 16, (budget / 2 - std::min(budget / 4, reading)) / (std::uint64_t(threads) * (16 + 2) + window * 2));
    return mergeInOrder(threads, sliceBounds(threads, sliceLinks), sliceLinks, deliver) && error().isEmpty();
}
