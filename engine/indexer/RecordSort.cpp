/*
 * Sorts records of a byte key and two numbers, using disk when memory runs short. A Buffer
 * collects records, sorts them and leaves them as a front-coded run, in memory or in a numbered
 * file; read() merges the runs through a heap, after cutting the number of files down to what
 * fanIn() allows. The run lists, run number and first error are shared between buffers under
 * m_mutex. Buffers have to finish before read(), and the source it returns has to be gone before
 * clear(). When next() gives false, error() tells a failure from the end.
 */
#include "indexer/RecordSort.h"

#include "store/IndexFormat.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A record on disk: shared bytes, rest length, rest, first as a zigzag delta from the record before, second.
constexpr std::size_t kMaxVarint = 5;
// Upper bound of one encoded record: four 32-bit varints of at most 5 bytes (7 bits each) and a
// whole key. The reader's refill rule and the writer's reserve both rest on it, so a change to the
// record format has to be carried over here.
constexpr std::size_t kMaxRecordBytes = 4 * kMaxVarint + RecordSort::kMaxKeyBytes;
// The least a merged run file is read by at a time; the fan-in is what the memory gives at this size.
constexpr std::size_t kMinReadBuffer = 16 << 10;
// Also the size at which RecordFileWriter flushes.
constexpr std::size_t kMaxReadBuffer = 1 << 20;

// Moves p and sets *value only on success; a number that does not fit in 32 bits counts as damage.
bool getVarint(const char *&p, const char *end, std::uint32_t *value)
{
    const auto *q = reinterpret_cast<const unsigned char *>(p);
    std::uint64_t read = 0;
    if (!IndexFormat::readVarint(&q, reinterpret_cast<const unsigned char *>(end), &read) || read > 0xffffffffu)
        return false;
    p = reinterpret_cast<const char *>(q);
    *value = std::uint32_t(read);
    return true;
}

// Front-coded against the record before (an empty key and 0 before the first).
void encodeRecord(std::string &out, std::string &previous, std::uint32_t &previousFirst, const Record &record)
{
    // After "apply", the key "apple" is stored as shared 4, rest 1 and the byte "e".
    const std::size_t limit = std::min(previous.size(), record.key.size());
    std::size_t shared = 0;
    while (shared < limit && previous[shared] == record.key[shared])
        ++shared;
    IndexFormat::appendVarint(out, std::uint32_t(shared));
    IndexFormat::appendVarint(out, std::uint32_t(record.key.size() - shared));
    out.append(record.key.substr(shared));
    // The subtraction wraps modulo 2^32, so a step down works too: from 10 to 7 the delta is
    // 0xfffffffd, which zigzags to 5; the decoder turns 5 into 2 ^ 0xffffffff, the same delta, and
    // the addition wraps back to 7.
    const std::uint32_t delta = record.first - previousFirst;
    // Zigzag: small steps either way take one byte.
    IndexFormat::appendVarint(out, (delta << 1) ^ (delta >> 31 ? 0xffffffffu : 0));
    IndexFormat::appendVarint(out, record.second);
    previous.assign(record.key);
    previousFirst = record.first;
}

// The next record from p (key and first carry on from the record before); false if damaged or cut short.
bool decodeRecord(const char *&p, const char *end, std::string &key, std::uint32_t &first, std::uint32_t &second)
{
    std::uint32_t shared = 0, rest = 0, delta = 0;
    // The sum is taken in 64 bits so that two large damaged lengths cannot wrap below the limit,
    // and rest is checked against the bytes left before anything is appended.
    if (!getVarint(p, end, &shared) || !getVarint(p, end, &rest) || shared > key.size()
        || std::uint64_t(shared) + rest > RecordSort::kMaxKeyBytes || std::size_t(end - p) < rest)
        return false;
    // Keeps the shared start of the key before, so the caller has to pass the same string and the
    // same first from record to record.
    key.resize(shared);
    key.append(p, rest);
    p += rest;
    if (!getVarint(p, end, &delta) || !getVarint(p, end, &second))
        return false;
    first += (delta >> 1) ^ (delta & 1 ? 0xffffffffu : 0);
    return true;
}

QString systemError(int code)
{
    return qt_error_string(code);
}

// Orders by key bytes, then first. The second number takes no part, so records that differ only
// there come out in no fixed order.
bool recordLess(const Record &a, const Record &b)
{
    const int order = a.key.compare(b.key);
    return order < 0 || (order == 0 && a.first < b.first);
}

} // namespace

RecordFileWriter::~RecordFileWriter() = default;

bool RecordFileWriter::create(const QString &path)
{
    m_path = path;
    // O_EXCL: never an existing file, nor the target of a link planted at the name.
    m_fd.reset(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!m_fd)
        return fail(QStringLiteral("cannot create"), errno);
    // put() flushes as soon as the buffer reaches kMaxReadBuffer, so it starts below that size and
    // adds one record at most: with this reserve the buffer does not reallocate while keys keep to
    // kMaxKeyBytes.
    m_buffer.reserve(kMaxReadBuffer + kMaxRecordBytes);
    return true;
}

bool RecordFileWriter::put(const Record &record)
{
    // The previous key and first live on across flushes; a flush is no point from which decoding
    // could start.
    encodeRecord(m_buffer, m_previous, m_previousFirst, record);
    ++m_records;
    return m_buffer.size() < kMaxReadBuffer || flush();
}

bool RecordFileWriter::flush()
{
    int code = 0;
    if (!writeAll(m_fd.get(), m_buffer.data(), m_buffer.size(), code))
        return fail(QStringLiteral("cannot write"), code);
    m_buffer.clear();
    return true;
}

bool RecordFileWriter::close()
{
    // With no file open, the answer is just whether an error was kept.
    if (!m_fd)
        return m_error.isEmpty();
    // The descriptor is closed even if the flush failed. A failing close counts as a failed write,
    // since the system may report a delayed write error only there.
    const bool flushed = flush();
    if (!m_fd.close() && flushed)
        return fail(QStringLiteral("cannot write"), errno);
    return flushed;
}

bool RecordFileWriter::fail(const QString &what, int code)
{
    if (m_error.isEmpty())
        m_error = QStringLiteral("%1: %2 (%3)").arg(m_path, what, systemError(code));
    return false;
}

RecordFileReader::~RecordFileReader() = default;

bool RecordFileReader::open(const QString &path, std::size_t bufferBytes)
{
    m_path = path;
    m_fd.reset(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!m_fd)
        return fail(QStringLiteral("cannot open (%1)").arg(systemError(errno)));
    // The buffer has to hold the longest record whole, or next() would take a record cut by the
    // buffer's end for damage.
    m_buffer.resize(std::max(bufferBytes, 2 * kMaxRecordBytes));
    return true;
}

// Moves the undecoded rest to the front, then reads until the buffer is full or the file ends; a
// short read alone is not taken for the end.
bool RecordFileReader::fill()
{
    std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
    m_end -= m_begin;
    m_begin = 0;
    while (!m_eof && m_end < m_buffer.size()) {
        const ssize_t got = ::read(m_fd.get(), m_buffer.data() + m_end, m_buffer.size() - m_end);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(QStringLiteral("cannot read (%1)").arg(systemError(errno)));
        }
        if (got == 0)
            m_eof = true;
        m_end += std::size_t(got);
    }
    return true;
}

bool RecordFileReader::next(Record *record)
{
    if (!m_fd || !m_error.isEmpty())
        return false;
    // Refilled while fewer bytes are left than the longest record could need. Past this line a
    // record can be cut short only by the end of the file itself, which is why a failed decode
    // means damage.
    if (m_end - m_begin < kMaxRecordBytes && !m_eof && !fill())
        return false;
    if (m_begin == m_end)
        return false;
    const char *p = m_buffer.data() + m_begin;
    const char *const end = m_buffer.data() + m_end;
    std::uint32_t second = 0;
    if (!decodeRecord(p, end, m_key, m_first, second))
        return fail(QStringLiteral("damaged temporary file"));
    // m_key and m_first are both the record handed out and the base for decoding the next one,
    // which rewrites them in place.
    m_begin = std::size_t(p - m_buffer.data());
    record->key = m_key;
    record->first = m_first;
    record->second = second;
    return true;
}

bool RecordFileReader::fail(const QString &why)
{
    if (m_error.isEmpty())
        m_error = QStringLiteral("%1: %2").arg(m_path, why);
    return false;
}

RecordFileChain::RecordFileChain(std::vector<QString> paths)
    : m_paths(std::move(paths))
{ }

// Reads the files one after another in the order given, without merging, and holds one reader at a
// time. A reader that stops without an error is finished and makes way for the next; the first
// error ends the whole chain.
bool RecordFileChain::next(Record *record)
{
    while (m_error.isEmpty()) {
        if (m_reader && m_reader->next(record))
            return true;
        if (m_reader && !m_reader->error().isEmpty()) {
            m_error = m_reader->error();
            break;
        }
        if (m_current == m_paths.size())
            break;
        m_reader = std::make_unique<RecordFileReader>();
        if (!m_reader->open(m_paths[m_current++]))
            m_error = m_reader->error();
    }
    return false;
}

// One buffer's records: the first eight key bytes big-endian (most comparisons end there), then where the
// whole key lies in the buffer's bytes.
struct RecordSort::Buffer::Entry
{
    std::uint64_t prefix;
    std::uint32_t first;
    std::uint32_t second;
    // A key of 5 bytes at offset 300 gives 300 * 65536 + 5 = 19660805. The length has 16 bits, so
    // kMaxKeyBytes has to stay below 65536.
    std::uint64_t place; // offset << 16 | length

    std::string_view key(const std::string &keys) const
    {
        return std::string_view(keys.data() + (place >> 16), place & 0xffff);
    }
};

// A sorted run kept in memory, encoded as in a file: read in order, not by jumping about the buffer's keys.
struct RecordSort::MemoryRun
{
    std::string bytes;
};

// Points into the run's bytes, so the run has to outlive it and stay unchanged.
class RecordSort::MemorySource : public RecordSource
{
public:
    explicit MemorySource(const MemoryRun &run)
        : m_p(run.bytes.data())
        , m_end(run.bytes.data() + run.bytes.size())
    { }
    bool next(Record *record) override
    {
        if (m_p == m_end)
            return false;
        // Encoded by this process a moment ago: it cannot be damaged.
        decodeRecord(m_p, m_end, m_key, m_first, record->second);
        record->key = m_key;
        record->first = m_first;
        return true;
    }
    QString error() const override { return QString(); }

private:
    const char *m_p;
    const char *m_end;
    std::string m_key;
    std::uint32_t m_first = 0;
};

// A buffer's entries in their sorted order.
class RecordSort::BufferSource : public RecordSource
{
public:
    BufferSource(const std::string &keys, const std::vector<Buffer::Entry> &entries)
        : m_keys(keys)
        , m_entries(entries)
    { }
    bool next(Record *record) override
    {
        if (m_next == m_entries.size())
            return false;
        const Buffer::Entry &entry = m_entries[m_next++];
        record->key = entry.key(m_keys);
        record->first = entry.first;
        record->second = entry.second;
        return true;
    }
    QString error() const override { return QString(); }

private:
    const std::string &m_keys;
    const std::vector<Buffer::Entry> &m_entries;
    std::size_t m_next = 0;
};

// A k-way merge: the source whose record was handed out last is moved on at the next call.
class RecordSort::Merge : public RecordSource
{
public:
    explicit Merge(std::vector<std::unique_ptr<RecordSource>> sources)
        : m_sources(std::move(sources))
        , m_current(m_sources.size())
    {
        // Loads the first record of each source; an empty one never enters the heap. The heap
        // holds source indexes and is ordered by m_current, which is sized once here.
        for (std::size_t i = 0; i < m_sources.size(); ++i)
            advance(i);
        std::make_heap(m_heap.begin(), m_heap.end(), greater());
    }
    bool next(Record *record) override
    {
        // The source leaves the heap before its record is replaced, as changing it in place would
        // break the heap order. With sources (a, c) and (b), the first call gives a; the second
        // pops source 0, loads c, pushes it back and gives b.
        if (m_started && !m_heap.empty()) {
            std::pop_heap(m_heap.begin(), m_heap.end(), greater());
            const std::size_t source = m_heap.back();
            m_heap.pop_back();
            if (advance(source))
                std::push_heap(m_heap.begin(), m_heap.end(), greater());
        }
        m_started = true;
        // One failed source ends the merge even if others have records left; going on would
        // silently leave out the failed source's rest.
        if (!m_error.isEmpty() || m_heap.empty())
            return false;
        *record = m_current[m_heap.front()];
        return true;
    }
    QString error() const override { return m_error; }

private:
    struct Greater
    {
        const std::vector<Record> &current;
        // Arguments are swapped because the standard heap functions keep the largest at the front,
        // and the merge needs the smallest there.
        bool operator()(std::size_t a, std::size_t b) const { return recordLess(current[b], current[a]); }
    };
    Greater greater() const { return Greater { m_current }; }
    bool advance(std::size_t source)
    {
        if (m_sources[source]->next(&m_current[source])) {
            m_heap.push_back(source);
            return true;
        }
        if (m_error.isEmpty())
            m_error = m_sources[source]->error();
        return false;
    }

    std::vector<std::unique_ptr<RecordSource>> m_sources;
    std::vector<Record> m_current;
    std::vector<std::size_t> m_heap;
    bool m_started = false;
    QString m_error;
};

RecordSort::RecordSort(const QString &folder, const QString &name, std::uint64_t memory)
    : m_folder(folder)
    , m_name(name)
    , m_memory(memory)
{ }

RecordSort::~RecordSort()
{
    clear();
}

void RecordSort::clear()
{
    std::lock_guard lock(m_mutex);
    for (const QString &path : m_files)
        ::unlink(QFile::encodeName(path).constData());
    m_files.clear();
    m_memoryRuns.clear();
}

RecordSort::Buffer::Buffer(RecordSort &sort, int buffers)
    : m_sort(sort)
{
    // Half for the keys' bytes, half for the entries; each at least one record's worth.
    m_share = std::size_t(sort.m_memory / std::uint64_t(std::max(1, buffers)));
    // With 64 MiB for 4 buffers the share is 16 MiB: 8 MiB of key bytes and, at 24 bytes an entry,
    // 349525 entries, unless m_mostKeyBytes or m_mostRecords sets a lower cap.
    const std::uint64_t share = m_share / 2;
    m_keyBytes = std::size_t(std::max<std::uint64_t>(std::min(share, sort.m_mostKeyBytes), kMaxKeyBytes));
    m_maxEntries = std::size_t(std::max<std::uint64_t>(std::min(share / sizeof(Entry), sort.m_mostRecords), 1));
}

RecordSort::Buffer::~Buffer() = default;

bool RecordSort::Buffer::add(std::string_view key, std::uint32_t first, std::uint32_t second)
{
    if (key.size() > kMaxKeyBytes)
        return m_sort.setError(QStringLiteral("a key of %1 bytes (at most %2 sorted)")
                                   .arg(QString::number(key.size()), QString::number(kMaxKeyBytes)));
    // Spills before adding, never halfway. Afterwards the record fits, as an empty buffer has room
    // for at least one entry and a key of full length.
    if (m_entries.size() == m_maxEntries || m_keys.size() + key.size() > m_keyBytes) {
        if (!spill())
            return false;
    }
    if (m_entries.capacity() == 0) {
        // Reserved once: the buffer never grows past its share by reallocating.
        m_keys.reserve(m_keyBytes);
        m_entries.reserve(m_maxEntries);
    }
    std::uint64_t prefix = 0;
    // Short keys are padded with zeros: "ab" gives 0x6162000000000000. The bytes go in unsigned,
    // so the number orders like the key bytes; "ab" and "ab" with a zero byte after it tie here,
    // and the full comparison decides.
    for (std::size_t i = 0; i < 8; ++i)
        prefix = prefix << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    m_entries.push_back(Entry { prefix, first, second, std::uint64_t(m_keys.size()) << 16 | key.size() });
    m_keys.append(key);
    return true;
}

void RecordSort::Buffer::sortEntries()
{
    const std::string &keys = m_keys;
    // Only the entries move; the key bytes stay where they are, so each place remains valid.
    std::sort(m_entries.begin(), m_entries.end(), [&keys](const Entry &a, const Entry &b) {
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix;
        const int order = a.key(keys).compare(b.key(keys));
        return order < 0 || (order == 0 && a.first < b.first);
    });
}

bool RecordSort::Buffer::spill()
{
    sortEntries();
    BufferSource source(m_keys, m_entries);
    const bool ok = m_sort.writeRun(source, nullptr);
    // Emptied even when the write failed, the error being kept in the sort; clear() keeps the
    // capacity for the next fill.
    m_entries.clear();
    m_keys.clear();
    return ok;
}

bool RecordSort::Buffer::finish()
{
    if (m_entries.empty())
        return m_sort.error().isEmpty();
    sortEntries();
    // Encoded beside the buffer while the share holds both; else to disk after all.
    const std::size_t used = m_keys.size() + m_entries.size() * sizeof(Entry);
    const std::size_t share = std::max(m_share, m_keyBytes + m_maxEntries * sizeof(Entry));
    // Room is what the share has left, but no more than the worst-case encoding. With a share of
    // 50000 bytes, 1000 entries and 8000 key bytes, 32000 are used, leaving 18000, less than the
    // worst case of 28000. Should the encoding pass that, the partial run is dropped and the
    // buffer spilled.
    const std::size_t room = std::min(share - std::min(used, share), m_keys.size() + m_entries.size() * 4 * kMaxVarint);
    auto run = std::make_unique<MemoryRun>();
    run->bytes.reserve(room);
    BufferSource source(m_keys, m_entries);
    std::string previous;
    std::uint32_t previousFirst = 0;
    Record record;
    while (run->bytes.size() <= room && source.next(&record))
        encodeRecord(run->bytes, previous, previousFirst, record);
    if (run->bytes.size() > room) {
        run.reset();
        return spill() && m_sort.error().isEmpty();
    }
    // Assigning fresh objects gives the memory back, which clear() would not; a later add()
    // reserves again.
    m_keys = std::string();
    m_entries = std::vector<Entry>();
    m_sort.addMemoryRun(std::move(run));
    return m_sort.error().isEmpty();
}

QString RecordSort::newRunPath()
{
    std::lock_guard lock(m_mutex);
    return m_folder + u'/' + m_name + u'-' + QString::number(m_runNumber++);
}

// Takes the lock only to get a name and to list the finished file, so several threads can write
// runs at once. A file that fails midway is removed and never listed.
bool RecordSort::writeRun(RecordSource &source, QString *written)
{
    RecordFileWriter writer;
    const QString path = newRunPath();
    if (!writer.create(path))
        return setError(writer.error()); // whatever holds the name is not ours to remove
    bool ok = true;
    Record record;
    while (ok && source.next(&record))
        ok = writer.put(record);
    // close() stands first so that it runs even after a failed put(). The source's error is
    // checked too, or a run cut short by a read failure would pass as complete.
    ok = writer.close() && ok && source.error().isEmpty();
    if (!ok) {
        ::unlink(QFile::encodeName(path).constData());
        return setError(!writer.error().isEmpty() ? writer.error() : source.error());
    }
    std::lock_guard lock(m_mutex);
    m_files.push_back(path);
    ++m_runsWritten;
    if (written)
        *written = path;
    return m_error.isEmpty();
}

void RecordSort::addMemoryRun(std::unique_ptr<MemoryRun> run)
{
    std::lock_guard lock(m_mutex);
    m_memoryRuns.push_back(std::move(run));
}

bool RecordSort::setError(const QString &message)
{
    std::lock_guard lock(m_mutex);
    if (m_error.isEmpty())
        m_error = message;
    return false;
}

QString RecordSort::error() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

std::size_t RecordSort::fanIn() const
{
    // Each file open once, half the descriptors left to the rest of the process.
    rlimit limit {};
    std::uint64_t open = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        open = limit.rlim_cur;
    // With a limit of 1024 and one reader: (1024 - 32) / 2 = 496 files, and 4 MiB of memory lowers
    // that to 256. The floor of 2 matters: merging groups of one file would never shrink the list
    // in read().
    const std::uint64_t byOpen = (open - std::min<std::uint64_t>(open / 2, 32)) / 2 / std::uint64_t(m_readers);
    return std::size_t(std::clamp<std::uint64_t>(std::min(byOpen, m_memory / kMinReadBuffer), 2, 4096));
}

std::unique_ptr<RecordSource> RecordSort::merge(const std::vector<QString> &files, std::size_t bufferBytes)
{
    std::vector<std::unique_ptr<RecordSource>> sources;
    for (const QString &path : files) {
        auto reader = std::make_unique<RecordFileReader>();
        if (!reader->open(path, bufferBytes)) {
            setError(reader->error());
            return nullptr;
        }
        sources.push_back(std::move(reader));
    }
    return std::make_unique<Merge>(std::move(sources));
}

std::unique_ptr<RecordSource> RecordSort::read()
{
    if (!error().isEmpty())
        return nullptr;
    std::vector<std::unique_ptr<MemoryRun>> memoryRuns;
    std::vector<QString> files;
    {
        std::lock_guard lock(m_mutex);
        // The runs are taken out under the lock and worked on without it, because writeRun() and
        // setError() lock m_mutex themselves.
        memoryRuns = std::move(m_memoryRuns);
        m_memoryRuns.clear();
        files = m_files;
    }
    if (files.empty()) {
        std::vector<std::unique_ptr<RecordSource>> sources;
        sources.reserve(memoryRuns.size());
        for (const auto &run : memoryRuns)
            sources.push_back(std::make_unique<MemorySource>(*run));
        std::lock_guard lock(m_mutex);
        // The sources point at the runs, not at the vector, so moving the vector leaves them
        // valid. The runs are put back to stay alive until clear(). This replaces the list, so no
        // buffer may finish meanwhile.
        m_memoryRuns = std::move(memoryRuns);
        return std::make_unique<Merge>(std::move(sources));
    }
    // Some went to disk: the rest follows, so that the merge's buffers have the memory to themselves.
    for (auto &run : memoryRuns) {
        MemorySource source(*run);
        QString path;
        if (!writeRun(source, &path))
            return nullptr;
        run.reset();
        files.push_back(path);
    }
    const std::size_t fan = fanIn();
    // Each round turns fan files into one: with a fan of 4, 10 files become 7, then 4, and the
    // last merge takes those.
    while (files.size() > fan) {
        // Merge the oldest runs into one, so that every record is rewritten about log_fan(runs) times.
        std::vector<QString> group(files.begin(), files.begin() + std::ptrdiff_t(fan));
        auto merged = merge(group, std::max(kMinReadBuffer, std::size_t(m_memory / (2 * fan))));
        if (!merged)
            return nullptr;
        QString path;
        if (!writeRun(*merged, &path))
            return nullptr;
        // The readers go first, then their files. The merged run is already listed by now, so
        // clear() still finds every file left if a later round fails. clear() must not run during
        // this, as each name is expected in m_files.
        merged.reset();
        std::lock_guard lock(m_mutex);
        for (const QString &done : group) {
            ::unlink(QFile::encodeName(done).constData());
            m_files.erase(std::find(m_files.begin(), m_files.end(), done));
        }
        files.erase(files.begin(), files.begin() + std::ptrdiff_t(fan));
        files.push_back(path);
    }
    // 64 MiB over 100 files gives 671088 bytes each; over 10 files the upper limit of 1 MiB
    // applies. There is at least one file here, so the division is defined.
    const std::size_t buffer
        = std::clamp<std::size_t>(std::size_t(m_memory / files.size()), kMinReadBuffer, kMaxReadBuffer);
    return merge(files, buffer);
}
