/*
 * Writes and reads a store of sorted tables kept in one folder, each table split into segment
 * files of prefix-compressed, checksummed blocks. On the way in, records pass from a segment
 * writer's block through its buffer to the file, and its finish hands a summary to the store
 * writer, whose own finish puts the summaries into the table of contents. That file is written
 * last and is what makes a folder a store: a reader starts from it, checks headers, footers and
 * block indexes against it at open, and reads blocks on demand. Lookups go by binary search over
 * segments, then blocks, then restart points, and end in a short scan. A random id drawn at
 * creation goes into the seed of the checksums, so files of two stores cannot be mixed unnoticed.
 * Segment writers report to the store writer under its mutex, and it has to outlive them.
 */
#include "store/Segment.h"

#include "store/IndexFormat.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <xxhash.h>

using IndexFormat::appendBytes;
using IndexFormat::appendVarint;
using IndexFormat::readBytes;
using IndexFormat::readVarint;

namespace {

// The three marks are eight bytes without a closing zero, so they are appended and compared with
// an explicit length.
constexpr char kSegmentMagic[8] = { 'Q', 'V', 'S', 'E', 'G', '1', '\r', '\n' };
constexpr char kFooterMagic[8] = { 'Q', 'V', 'S', 'E', 'N', 'D', '1', '\n' };
constexpr char kTocMagic[8] = { 'Q', 'V', 'T', 'O', 'C', '1', '\r', '\n' };
// Magic 8, store id 8, table 4, segment number 4, checksum 8: 32 bytes, which is also where the
// first block begins.
constexpr std::size_t kHeaderBytes = 32;
// Four u64 (index offset, index size, blocks, records) make 32, then the checksum at 32 and the
// closing magic at 40: 48 bytes.
constexpr std::size_t kFooterBytes = 48;
// The u64 hash behind each block's stored bytes and at the end of the table of contents. It is not
// counted in a block's stored size, so whoever steps from block to block has to add it.
constexpr std::size_t kCheckBytes = 8;
constexpr std::size_t kWriteBuffer = std::size_t(1) << 20;
constexpr std::uint64_t kMaxKey = std::uint64_t(1) << 20;
// The table of contents is read into memory whole, so its size is bounded (1 GiB) before room is
// made for it.
constexpr std::uint64_t kMaxToc = std::uint64_t(1) << 30;
constexpr std::uint32_t kMaxTables = 255;
// Block numbers the header and the block index stand at in the seeds; real blocks count from 0.
constexpr std::uint64_t kHeaderPlace = ~std::uint64_t(0);
constexpr std::uint64_t kIndexPlace = ~std::uint64_t(0) - 1;
// Mixed with the store's id by exclusive or, in the same way by writer and reader; another value
// here makes the existing tables of contents fail their checksum.
constexpr std::uint64_t kTocSeed = 0x51565f544f430001ull;

// Ties a checksum to one index, one table, one segment and one place in it.
std::uint64_t seedOf(
    std::uint64_t id, std::uint32_t table, std::uint32_t segment, std::uint64_t place, std::uint64_t extra = 0)
{
    // Table and segment share one word, the table in the high half: table 2, segment 3 gives
    // 0x0000000200000003. Blocks pass their raw size as `extra`, the header and the index leave it
    // 0.
    std::uint64_t words[4] = { id, std::uint64_t(table) << 32 | segment, place, extra };
    return XXH3_64bits(words, sizeof words);
}

std::uint64_t hashOf(const void *data, std::size_t size, std::uint64_t seed)
{
    return XXH3_64bits_withSeed(data, size, seed);
}

// The bytes go out in the machine's own order, and readU64 takes them back the same way.
void appendU64(std::string &out, std::uint64_t value)
{
    char bytes[8];
    std::memcpy(bytes, &value, 8);
    out.append(bytes, 8);
}

std::uint64_t readU64(const unsigned char *p)
{
    std::uint64_t value;
    std::memcpy(&value, p, 8);
    return value;
}

// Copied and not cast, since restart tables follow records of arbitrary length and so stand at
// unaligned addresses.
std::uint32_t readU32(const unsigned char *p)
{
    std::uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

QString systemError(int error)
{
    return QString::fromStdString(std::generic_category().message(error));
}

// Reads exactly `size` bytes at `offset`; false on a short read (a file cut under the reader) or an error.
bool readAt(int fd, std::uint64_t offset, void *out, std::size_t size, int *error)
{
    auto *p = static_cast<char *>(out);
    while (size > 0) {
        // pread leaves the descriptor's position alone, so several lookups can share one open
        // segment without a lock.
        const ssize_t got = ::pread(fd, p, size, off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        // 0 bytes means the end of the file and sets no errno, so the error is given as 0; callers
        // take that as a file shorter than expected.
        if (got <= 0) {
            *error = got < 0 ? errno : 0;
            return false;
        }
        p += got;
        size -= std::size_t(got);
        offset += std::uint64_t(got);
    }
    return true;
}

// A rename lives in the folder, not in the file, so the folder itself has to be synced for the new
// name to outlast a power loss.
bool syncFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

struct DecompressorDeleter
{
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

// A libdeflate decompressor may not be used by two threads at once, so each thread allocates its
// own at its first compressed block and frees it when the thread ends.
libdeflate_decompressor *threadDecompressor()
{
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
        libdeflate_alloc_decompressor());
    return decompressor.get();
}

// Makes a key printable for messages, as keys may be binary: the bytes 00 07 'a' come out as
// \x00\x07a. At most 40 bytes of the key are shown, with dots after a longer one.
std::string shown(std::string_view key)
{
    std::string out;
    for (const char c : key.substr(0, 40)) {
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(c);
        } else {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
            out.push_back(kHex[static_cast<unsigned char>(c) & 15]);
        }
    }
    return key.size() > 40 ? out + "..." : out;
}

} // namespace

// Table 0, segment 2 gives "t0-2.seg". create() clears old segments by the pattern t*-*.seg, so a
// change of the name has to be made there too.
std::string SegmentFormat::fileName(std::uint32_t table, std::uint32_t number)
{
    return "t" + std::to_string(table) + "-" + std::to_string(number) + ".seg";
}

// --- writing ---

struct SegmentWriter::Compressor
{
    libdeflate_compressor *compressor;
    explicit Compressor(int level)
        : compressor(libdeflate_alloc_compressor(level))
    { }
    ~Compressor() { libdeflate_free_compressor(compressor); }
    // The object owns the libdeflate handle; a copy would free it a second time.
    Compressor(const Compressor &) = delete;
    Compressor &operator=(const Compressor &) = delete;
};

SegmentWriter::SegmentWriter(
    SegmentStoreWriter *store, std::uint32_t table, std::uint32_t number, const SegmentTable &spec)
    : m_store(store)
    , m_table(table)
    , m_number(number)
    , m_compressed(spec.compressed)
    , m_blockBytes(spec.blockBytes)
{
    // flushBlock() tests the same flag before it uses the compressor, which stays null for a table
    // stored as is.
    if (m_compressed)
        m_compressor = std::make_unique<Compressor>(spec.level);
}

// Calls into the store writer when unfinished, so the store writer must still exist at this point.
SegmentWriter::~SegmentWriter()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // A segment abandoned half-written must not let the store be finished as if it were whole.
    if (!m_finished && m_store)
        m_store->fail(QStringLiteral("writing the store: segment %1 of table %2 was not finished")
                          .arg(QString::number(m_number), QString::number(m_table)));
}

// The first message stands, since later failures mostly follow from it. Returns false so that a
// caller can return the call itself.
bool SegmentWriter::fail(const QString &message)
{
    if (m_error.isEmpty())
        m_error = message;
    return false;
}

bool SegmentWriter::open(const std::string &path)
{
    // A new file, never the old one rewritten: a reader of the store before keeps reading what it opened.
    ::unlink(path.c_str());
    // With the old name unlinked just before, O_EXCL makes sure the file is a fresh one: if the
    // name is still taken, the open fails instead of writing into that file.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (m_fd < 0)
        return fail(QStringLiteral("writing the store: cannot create %1 (%2)")
                        .arg(QString::fromStdString(path), systemError(errno)));
    // The header's checksum covers the 24 bytes before it and is seeded with id, table and number,
    // so a segment renamed to another's place is refused at open.
    std::string header(kSegmentMagic, 8);
    appendU64(header, m_store->m_id);
    IndexFormat::appendU32(header, m_table);
    IndexFormat::appendU32(header, m_number);
    appendU64(header, hashOf(header.data(), header.size(), seedOf(m_store->m_id, m_table, m_number, kHeaderPlace)));
    m_buffer.reserve(kWriteBuffer);
    return write(header.data(), header.size());
}

// Writes the bytes through to the file, going on after a partial write: of 100 bytes with 60
// taken, the next round offers the other 40. A write that takes nothing without an error counts as
// a full disk, which keeps the loop from spinning.
bool SegmentWriter::drain(const char *from, std::size_t bytes)
{
    while (bytes > 0) {
        const ssize_t put = ::write(m_fd, from, bytes);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return fail(QStringLiteral("writing the store: %1").arg(systemError(put < 0 ? errno : ENOSPC)));
        from += put;
        bytes -= std::size_t(put);
    }
    return true;
}

bool SegmentWriter::write(const void *data, std::size_t size)
{
    const auto *p = static_cast<const char *>(data);
    // Counts bytes handed over, whether buffered or already in the file. Block offsets and the
    // file size are taken from it, so they hold before the data has reached the disk.
    m_offset += size;
    // Small pieces gather in a buffer; the large pass straight through.
    if (m_buffer.size() + size <= kWriteBuffer) {
        // With 1,000,000 bytes gathered, a piece of 40,000 still fits under 1,048,576; one of
        // 100,000 does not, and sends out the buffer and then itself.
        m_buffer.append(p, size);
        return true;
    }
    // The buffer has to go first, or the new piece would land in the file ahead of bytes that were
    // counted before it.
    const bool ok = drain(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
    return ok && drain(p, size);
}

// Appends a record to the block being filled and flushes the block once it reaches the table's
// block size. The size is looked at after the record is in, so a block ends with the record that
// crosses the limit, and a record is not split between blocks.
bool SegmentWriter::add(std::string_view key, std::string_view value)
{
    if (m_finished || m_fd < 0)
        return fail(QStringLiteral("writing the store: a record after the segment was finished"));
    if (key.size() > kMaxKey || value.size() > SegmentFormat::kMaxValue)
        return fail(QStringLiteral("writing the store: a record of %1 + %2 bytes is too long")
                        .arg(QString::number(key.size()), QString::number(value.size())));
    // Strictly ascending, so a duplicate key is refused as well. The binary searches of the reader
    // rest on this order.
    if (m_records > 0 && key <= std::string_view(m_previous))
        return fail(QStringLiteral("writing the store: key \"%1\" after \"%2\" (keys come in ascending byte order)")
                        .arg(QString::fromStdString(shown(key)), QString::fromStdString(shown(m_previous))));
    std::size_t shared = 0;
    // At a restart the key is stored whole (shared stays 0), so that a lookup can begin decoding
    // there without the records before it. The count starts anew with each block, which makes a
    // block's first record a restart.
    if (m_inBlock % SegmentFormat::kRestartEvery == 0) {
        m_restarts.push_back(std::uint32_t(m_block.size()));
    } else {
        const std::size_t limit = std::min(key.size(), m_previous.size());
        while (shared < limit && key[shared] == m_previous[shared])
            ++shared;
    }
    if (m_inBlock == 0)
        m_blockFirst.assign(key);
    if (m_records == 0)
        m_first.assign(key);
    // After "apple", the key "apply" with a 3-byte value is stored as 4, 1, 3, then "y", then the
    // value. The three lengths come first, so decodeRecord() can check them before it touches the
    // bytes.
    appendVarint(m_block, shared);
    appendVarint(m_block, key.size() - shared);
    appendVarint(m_block, value.size());
    m_block.append(key.substr(shared));
    m_block.append(value);
    // Kept across blocks: the next block's first key is still compared with it for order, and
    // after the last record it is the segment's last key for the table of contents.
    m_previous.assign(key);
    ++m_inBlock;
    ++m_records;
    // A block of one long record is larger than the rest; the raw size must stay within 32 bits.
    return m_block.size() < m_blockBytes || flushBlock();
}

// Closes the block being filled: adds its restart table, compresses it if that pays, writes it
// with its checksum and notes it in the index. Does nothing for an empty block, so finish() can
// call it after a block that has just been flushed.
bool SegmentWriter::flushBlock()
{
    if (m_inBlock == 0)
        return true;
    for (const std::uint32_t r : m_restarts)
        IndexFormat::appendU32(m_block, r);
    // The count stands last because the reader finds the restart table from the block's end.
    IndexFormat::appendU32(m_block, std::uint32_t(m_restarts.size()));
    // Taken after the restart table is added, so it is the size the block has once it is inflated
    // again.
    const auto raw = std::uint32_t(m_block.size());
    std::string_view stored = m_block;
    std::string packed;
    if (m_compressed) {
        // The bound is the most deflate can need for this input, so the compressor does not run
        // out of room; a result of 0 would mean that it had.
        packed.resize(libdeflate_deflate_compress_bound(m_compressor->compressor, m_block.size()));
        const std::size_t size = libdeflate_deflate_compress(
            m_compressor->compressor, m_block.data(), m_block.size(), packed.data(), packed.size());
        // Stored as is when deflate does not make it smaller; the reader tells by the sizes.
        if (size > 0 && size < m_block.size()) {
            packed.resize(size);
            stored = packed;
        }
    }
    // Noted before the write, which moves m_offset past the block.
    const std::uint64_t offset = m_offset;
    std::string check;
    // The hash is over the stored bytes, so damage shows before they are inflated. The block's
    // number and raw size are in the seed: two blocks exchanged, or a raw size altered in the
    // index, fail as well.
    appendU64(check, hashOf(stored.data(), stored.size(), seedOf(m_store->m_id, m_table, m_number, m_blocks, raw)));
    if (!write(stored.data(), stored.size()) || !write(check.data(), check.size()))
        return false;
    // The index is gathered in memory and written behind the blocks by finish(): offset, stored
    // size without the checksum, raw size, first key.
    appendVarint(m_index, offset);
    appendVarint(m_index, stored.size());
    appendVarint(m_index, raw);
    appendBytes(m_index, m_blockFirst);
    // Raised only after the checksum was seeded with it, so that numbers count from 0 as they do
    // in the reader.
    ++m_blocks;
    m_block.clear();
    m_restarts.clear();
    m_inBlock = 0;
    return true;
}

// Flushes the last block, writes index and footer, syncs, and reports the segment to the store
// writer. A second call after success does nothing; after a failure m_finished stays false and the
// destructor passes the failure on to the store.
bool SegmentWriter::finish()
{
    if (m_finished)
        return true;
    // An error from an earlier add() is kept, so a caller who overlooked it cannot finish a
    // segment with a record left out.
    if (m_fd < 0 || !m_error.isEmpty())
        return fail(QStringLiteral("writing the store: the segment failed before"));
    if (!flushBlock())
        return false;
    const std::string path
        = (QFile::encodeName(m_store->m_folder) + '/').toStdString() + SegmentFormat::fileName(m_table, m_number);
    // The header may already be in the file, so the file is removed; nothing is reported to the
    // store writer, and the number stays taken.
    if (m_records == 0) {
        // An empty key range has no file: the toc leaves it out.
        ::close(m_fd);
        m_fd = -1;
        ::unlink(path.c_str());
        m_finished = true;
        return true;
    }
    const std::uint64_t indexOffset = m_offset;
    // The order of these four values is the one openSegment() reads at offsets 0, 8, 16 and 24 of
    // the footer.
    std::string footer;
    appendU64(footer, indexOffset);
    appendU64(footer, m_index.size());
    appendU64(footer, m_blocks);
    appendU64(footer, m_records);
    const std::uint64_t seed = seedOf(m_store->m_id, m_table, m_number, kIndexPlace);
    // The index's hash becomes the seed for the footer's, so one number covers both. It goes into
    // the footer and, by way of the table of contents, ties the file to this very write of it.
    const std::uint64_t check = hashOf(footer.data(), footer.size(), hashOf(m_index.data(), m_index.size(), seed));
    appendU64(footer, check);
    footer.append(kFooterMagic, 8);
    if (!write(m_index.data(), m_index.size()) || !write(footer.data(), footer.size()))
        return false;
    // The index and footer may still sit in the buffer; they must be in the file before it is
    // synced.
    const bool drained = drain(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
    if (!drained)
        return false;
    // Synced before the store writer hears of the segment, so the table of contents does not name
    // data that could still be lost in a crash.
    if (::fdatasync(m_fd) != 0)
        return fail(QStringLiteral("writing the store: %1").arg(systemError(errno)));
    ::close(m_fd);
    m_fd = -1;
    m_finished = true;
    SegmentStoreWriter::Done done;
    done.table = m_table;
    done.number = m_number;
    // By now everything counted has been drained, so the offset is the exact length of the file,
    // which the reader compares at open.
    done.fileSize = m_offset;
    done.blocks = m_blocks;
    done.records = m_records;
    done.first = m_first;
    done.last = m_previous;
    done.footerCheck = check;
    m_store->finished(std::move(done));
    return true;
}

SegmentStoreWriter::SegmentStoreWriter() = default;
SegmentStoreWriter::~SegmentStoreWriter() = default;

// Called by the store writer and by segment writers, perhaps from different threads. It takes the
// mutex itself, so it must not be called with the mutex held.
bool SegmentStoreWriter::fail(const QString &message)
{
    std::lock_guard lock(m_mutex);
    if (m_error.isEmpty())
        m_error = message;
    return false;
}

QString SegmentStoreWriter::errorString() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

// Checks the table specifications before touching the folder, so a refused call leaves an existing
// store as it was. Then removes the old table of contents and segments and draws the id; from
// there on the old store is gone, even if the new one is not finished.
bool SegmentStoreWriter::create(const QString &folder, std::vector<SegmentTable> tables, QString *error)
{
    auto done = [&](bool ok) {
        if (!ok && error)
            *error = errorString();
        return ok;
    };
    if (tables.empty() || tables.size() > kMaxTables)
        return done(fail(QStringLiteral("writing the store: %1 tables").arg(tables.size())));
    // Block sizes from 256 bytes to 16 MiB, and levels 1 to 12; the level is checked for
    // uncompressed tables too, though it is not used there.
    for (const SegmentTable &table : tables)
        if (table.blockBytes < 256 || table.blockBytes > (std::uint32_t(1) << 24) || table.level < 1
            || table.level > 12)
            return done(fail(QStringLiteral("writing the store: table \"%1\" asks for blocks of %2 bytes at level %3")
                                 .arg(QString::fromStdString(table.name), QString::number(table.blockBytes),
                                     QString::number(table.level))));
    for (std::size_t i = 0; i < tables.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (tables[i].name == tables[j].name || tables[i].name.empty())
                return done(fail(QStringLiteral("writing the store: table names must be distinct and not empty")));
    if (!QDir().mkpath(folder))
        return done(fail(QStringLiteral("writing the store: cannot create %1").arg(folder)));
    QDir dir(folder);
    // The toc goes first: a folder half rewritten is unfinished, never the old store with new segments in it.
    const QString toc = dir.filePath(QLatin1String(SegmentFormat::kTocName));
    if (QFile::exists(toc) && !QFile::remove(toc))
        return done(fail(QStringLiteral("writing the store: cannot remove %1").arg(toc)));
    for (const QString &stale : dir.entryList({ QStringLiteral("t*-*.seg") }, QDir::Files))
        QFile::remove(dir.filePath(stale));
    // Set after the checks and the clearing, since segment() and finish() take an empty folder to
    // mean that create() has not succeeded.
    m_folder = folder;
    m_tables = std::move(tables);
    // Never 0, so that a zeroed toc or header cannot name this index.
    do
        m_id = QRandomGenerator::system()->generate64();
    while (m_id == 0);
    return done(true);
}

// Opens a writer for one segment of a table, or returns null with the reason in errorString().
// Segments may be filled side by side and finished in any order, but their numbers have to follow
// the order of their keys, which finish() checks.
std::unique_ptr<SegmentWriter> SegmentStoreWriter::segment(std::uint32_t table, std::uint32_t number)
{
    {
        // The message is set directly in this scope because fail() locks the same mutex. The lock
        // ends before the file is opened, where fail() is used again.
        std::lock_guard lock(m_mutex);
        if (m_folder.isEmpty() || table >= m_tables.size()) {
            if (m_error.isEmpty())
                m_error = QStringLiteral("writing the store: no table %1").arg(table);
            return nullptr;
        }
        const auto key = std::make_pair(table, number);
        // A number can be had once per create, even if its segment turned out empty: two writers
        // on one number would unlink each other's file.
        if (std::find(m_taken.begin(), m_taken.end(), key) != m_taken.end()) {
            if (m_error.isEmpty())
                m_error = QStringLiteral("writing the store: segment %1 of table %2 twice")
                              .arg(QString::number(number), QString::number(table));
            return nullptr;
        }
        m_taken.push_back(key);
    }
    std::unique_ptr<SegmentWriter> writer(new SegmentWriter(this, table, number, m_tables[table]));
    if (!writer->open((QFile::encodeName(m_folder) + '/').toStdString() + SegmentFormat::fileName(table, number))) {
        fail(writer->errorString());
        // The error has been passed on already; marked finished, the writer does not report itself
        // as abandoned when it is destroyed here.
        writer->m_finished = true;
        return nullptr;
    }
    return writer;
}

// Reached from SegmentWriter::finish() after the sync. The order of arrival does not matter, as
// finish() sorts.
void SegmentStoreWriter::finished(Done done)
{
    std::lock_guard lock(m_mutex);
    m_done.push_back(std::move(done));
}

// Writes the table of contents from the segments reported so far, so the segment writers have to
// be finished before this call. One failure anywhere in the store leaves it unwritten, and with it
// the folder without a store.
bool SegmentStoreWriter::finish(QString *error)
{
    auto done = [&](bool ok) {
        if (!ok && error)
            *error = errorString();
        return ok;
    };
    std::vector<Done> segments;
    bool failedBefore = false;
    {
        // Works on a copy taken under the lock, which is let go at once because the failure paths
        // below lock it again.
        std::lock_guard lock(m_mutex);
        failedBefore = !m_error.isEmpty();
        segments = m_done;
    }
    if (failedBefore)
        return done(false);
    if (m_folder.isEmpty())
        return done(fail(QStringLiteral("writing the store: not created")));
    std::sort(segments.begin(), segments.end(),
        [](const Done &a, const Done &b) { return std::tie(a.table, a.number) < std::tie(b.table, b.number); });
    // Key ranges of neighbours may not touch: if segment 0 ends at "m", segment 1 has to begin
    // above "m". Numbers may have gaps, as an empty segment leaves one.
    for (std::size_t i = 1; i < segments.size(); ++i)
        if (segments[i].table == segments[i - 1].table && segments[i].first <= segments[i - 1].last)
            return done(fail(
                QStringLiteral("writing the store: segment %1 of table \"%2\" begins at \"%3\", not "
                               "after the end of the one before (\"%4\")")
                    .arg(QString::number(segments[i].number), QString::fromStdString(m_tables[segments[i].table].name),
                        QString::fromStdString(shown(segments[i].first)),
                        QString::fromStdString(shown(segments[i - 1].last)))));
    // Magic and id stand at fixed places (0 and 8), since the reader needs the id to seed the
    // checksum before it can trust the lengths that follow.
    std::string toc(kTocMagic, 8);
    appendU64(toc, m_id);
    appendVarint(toc, m_tables.size());
    std::size_t at = 0;
    for (std::uint32_t t = 0; t < m_tables.size(); ++t) {
        appendBytes(toc, m_tables[t].name);
        toc.push_back(char(m_tables[t].compressed ? SegmentFormat::kCompressed : 0));
        // The segments are sorted by table, so those of table t are the run from `at` up to the
        // first of another table. A table without segments gives a count of 0 and is still listed,
        // so its name can be found.
        std::size_t end = at;
        while (end < segments.size() && segments[end].table == t)
            ++end;
        appendVarint(toc, end - at);
        for (; at < end; ++at) {
            const Done &s = segments[at];
            appendVarint(toc, s.number);
            appendVarint(toc, s.fileSize);
            appendVarint(toc, s.blocks);
            appendVarint(toc, s.records);
            appendBytes(toc, s.first);
            appendBytes(toc, s.last);
            appendU64(toc, s.footerCheck);
        }
    }
    // Covers everything before it, magic and id included.
    appendU64(toc, hashOf(toc.data(), toc.size(), kTocSeed ^ m_id));
    QDir dir(m_folder);
    const QString path = dir.filePath(QLatin1String(SegmentFormat::kTocName));
    // Written beside the final name, as a rename replaces a file in one step only within one file
    // system. A leftover from an interrupted run is truncated by the open.
    const QString temporary = path + QStringLiteral(".part");
    const QByteArray temporaryName = QFile::encodeName(temporary);
    const int fd = ::open(temporaryName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return done(
            fail(QStringLiteral("writing the store: cannot create %1 (%2)").arg(temporary, systemError(errno))));
    const char *p = toc.data();
    std::size_t left = toc.size();
    bool ok = true;
    while (ok && left > 0) {
        const ssize_t put = ::write(fd, p, left);
        if (put < 0 && errno == EINTR)
            continue;
        ok = put > 0;
        if (ok) {
            p += put;
            left -= std::size_t(put);
        }
    }
    const int writeError = ok ? 0 : errno;
    // The content must be on disk before the rename; otherwise a crash could leave the final name
    // on an empty or partial file.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok)
        return done(fail(QStringLiteral("writing the store: %1").arg(systemError(writeError ? writeError : errno))));
    // The segments are synced as they finish; the toc appears whole or not at all.
    if (::rename(temporaryName.constData(), QFile::encodeName(path).constData()) != 0)
        return done(
            fail(QStringLiteral("writing the store: cannot rename %1 (%2)").arg(temporary, systemError(errno))));
    syncFolder(m_folder);
    return done(true);
}

// --- reading ---

SegmentStore::SegmentStore() = default;

SegmentStore::~SegmentStore()
{
    close();
}

// Also used by open() for a store that failed halfway, where a segment may have no descriptor yet.
// The tables, and the segments they point to by position, are cleared together.
void SegmentStore::close()
{
    for (Segment &s : m_segments)
        if (s.fd >= 0)
            ::close(s.fd);
    m_segments.clear();
    m_tables.clear();
    m_id = 0;
}

// The number is the table's position in the order given to create(). An unknown name gives -1,
// which records(), floor() and the cursor treat as a table without records.
int SegmentStore::table(std::string_view name) const
{
    for (std::size_t i = 0; i < m_tables.size(); ++i)
        if (m_tables[i].name == name)
            return int(i);
    return -1;
}

std::uint64_t SegmentStore::records(int table) const
{
    return table >= 0 && std::size_t(table) < m_tables.size() ? m_tables[std::size_t(table)].records : 0;
}

// Names a place for a damage message. A block number past the last one leaves the block out, which
// check() uses to speak of a segment as a whole.
std::string SegmentStore::where(const Segment &segment, std::size_t block) const
{
    std::string out = "table \"" + m_tables[segment.table].name + "\", " + segment.file;
    if (block < segment.blocks.size())
        out += ", block " + std::to_string(block) + " at byte " + std::to_string(segment.blocks[block].offset);
    return out;
}

// Reads the table of contents, checks its checksum and order, then opens the segments and compares
// their headers, footers and block indexes with it. The blocks themselves are not read here; a
// damaged one shows when it is looked up or in check().
bool SegmentStore::open(const QString &folder, QString *error)
{
    close();
    m_folder = folder;
    // Closing empties the store, so a failed open leaves nothing half usable behind.
    auto failed = [&](const QString &message) {
        close();
        if (error)
            *error = message;
        return false;
    };
    const QString tocPath = QDir(folder).filePath(QLatin1String(SegmentFormat::kTocName));
    const int fd = ::open(QFile::encodeName(tocPath).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failed(errno == ENOENT
                ? QStringLiteral("%1 has no table of contents: the store was never finished").arg(folder)
                : QStringLiteral("cannot open %1 (%2)").arg(tocPath, systemError(errno)));
    struct stat st
    {
    };
    std::string toc;
    int readError = 0;
    bool ok = ::fstat(fd, &st) == 0 && std::uint64_t(st.st_size) <= kMaxToc;
    if (ok) {
        toc.resize(std::size_t(st.st_size));
        ok = readAt(fd, 0, toc.data(), toc.size(), &readError);
    }
    ::close(fd);
    auto damaged = [&](const char *what) {
        return failed(QStringLiteral("%1 is damaged: %2").arg(tocPath, QLatin1String(what)));
    };
    if (!ok)
        return damaged("it cannot be read whole");
    // Magic, id and checksum make 24 bytes, the least that can be looked at; without this the
    // subtractions below could run before the start.
    if (toc.size() < 8 + 8 + kCheckBytes || std::memcmp(toc.data(), kTocMagic, 8) != 0)
        return damaged("not a table of contents");
    const auto *begin = reinterpret_cast<const unsigned char *>(toc.data());
    const unsigned char *end = begin + toc.size() - kCheckBytes;
    // Read before it is verified because it is part of the seed; a damaged id therefore makes the
    // checksum fail.
    m_id = readU64(begin + 8);
    if (readU64(end) != hashOf(begin, toc.size() - kCheckBytes, kTocSeed ^ m_id))
        return damaged("its checksum does not match");
    const unsigned char *p = begin + 16;
    std::uint64_t tables = 0;
    if (!readVarint(&p, end, &tables) || tables == 0 || tables > kMaxTables)
        return damaged("bad table count");
    struct Listed
    {
        // What openSegment() is checked against, needed only until the segments are open and so
        // kept apart from them.
        std::uint64_t fileSize = 0;
        std::uint64_t footerCheck = 0;
        std::uint64_t blocks = 0;
    };
    std::vector<Listed> listed;
    for (std::uint32_t t = 0; t < tables; ++t) {
        Table table;
        std::uint64_t count = 0;
        if (!readBytes(&p, end, &table.name) || p >= end)
            return damaged("a table cut short");
        table.compressed = (*p++ & SegmentFormat::kCompressed) != 0;
        if (!readVarint(&p, end, &count) || count > std::uint64_t(end - p))
            return damaged("bad segment count");
        for (std::uint64_t i = 0; i < count; ++i) {
            Segment segment;
            Listed l;
            std::uint64_t number = 0;
            segment.table = t;
            if (!readVarint(&p, end, &number) || number > 0xffffffffu || !readVarint(&p, end, &l.fileSize)
                || !readVarint(&p, end, &l.blocks) || !readVarint(&p, end, &segment.records)
                || !readBytes(&p, end, &segment.first) || !readBytes(&p, end, &segment.last)
                || std::uint64_t(end - p) < 8)
                return damaged("a segment entry cut short");
            l.footerCheck = readU64(p);
            p += 8;
            segment.number = std::uint32_t(number);
            // Blocks hold at least one record, so there cannot be more blocks than records.
            if (segment.records == 0 || l.blocks == 0 || l.blocks > segment.records || segment.first > segment.last)
                return damaged("a segment entry out of bounds");
            // The order finish() enforced is checked again, since floor() and seek() search the
            // segments by first and last key and would miss records if ranges overlapped.
            if (!table.segments.empty()) {
                const Segment &before = m_segments[table.segments.back()];
                if (before.number >= segment.number || before.last >= segment.first)
                    return damaged("segments out of order");
            }
            segment.file = SegmentFormat::fileName(t, segment.number);
            table.records += segment.records;
            // Kept as a position and not a pointer, as m_segments still grows and may move its
            // elements.
            table.segments.push_back(m_segments.size());
            m_segments.push_back(std::move(segment));
            listed.push_back(l);
        }
        // Asked before the table is added, so it does not find itself.
        if (this->table(table.name) >= 0)
            return damaged("a table named twice");
        m_tables.push_back(std::move(table));
    }
    if (p != end)
        return damaged("bytes after the last table");
    // The number of blocks is compared here; openSegment() has no count to check against, and an
    // empty message tells that this was the mismatch.
    for (std::size_t i = 0; i < m_segments.size(); ++i) {
        QString message;
        if (!openSegment(&m_segments[i], listed[i].fileSize, listed[i].footerCheck, &message)
            || m_segments[i].blocks.size() != listed[i].blocks)
            return failed(message.isEmpty()
                    ? QStringLiteral("%1: %2 is damaged: its block count differs from the table of contents")
                          .arg(folder, QString::fromStdString(m_segments[i].file))
                    : message);
    }
    return true;
}

// Opens one listed segment and loads its block index into memory. The checks go from the outside
// in: size, header, footer, index checksum, then the index entries, each step reading places the
// one before has bounded. On failure the descriptor stays in the segment for close().
bool SegmentStore::openSegment(Segment *segment, std::uint64_t fileSize, std::uint64_t footerCheck, QString *error)
{
    const QString path = QDir(m_folder).filePath(QString::fromStdString(segment->file));
    auto damaged = [&](const QString &what) {
        *error = QStringLiteral("%1 is damaged: %2").arg(path, what);
        return false;
    };
    segment->fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (segment->fd < 0) {
        *error = QStringLiteral("cannot open %1 (%2)").arg(path, systemError(errno));
        return false;
    }
    struct stat st
    {
    };
    if (::fstat(segment->fd, &st) != 0 || std::uint64_t(st.st_size) != fileSize)
        return damaged(QStringLiteral("%1 bytes where the table of contents says %2")
                           .arg(QString::number(st.st_size), QString::number(fileSize)));
    // At least 32 + 48 = 80 bytes, so that header and footer do not overlap.
    if (fileSize < kHeaderBytes + kFooterBytes)
        return damaged(QStringLiteral("too short"));
    unsigned char header[kHeaderBytes];
    unsigned char footer[kFooterBytes];
    int readError = 0;
    if (!readAt(segment->fd, 0, header, sizeof header, &readError)
        || !readAt(segment->fd, fileSize - kFooterBytes, footer, sizeof footer, &readError))
        return damaged(QStringLiteral("cannot be read (%1)").arg(systemError(readError ? readError : EIO)));
    if (std::memcmp(header, kSegmentMagic, 8) != 0 || readU64(header + 8) != m_id
        || readU32(header + 16) != segment->table || readU32(header + 20) != segment->number
        || readU64(header + 24) != hashOf(header, 24, seedOf(m_id, segment->table, segment->number, kHeaderPlace)))
        return damaged(QStringLiteral("its header is not that of this index's segment"));
    const std::uint64_t indexOffset = readU64(footer), indexSize = readU64(footer + 8);
    const std::uint64_t blocks = readU64(footer + 16), records = readU64(footer + 24);
    // The index must fill the space between blocks and footer exactly: in a file of 1000 bytes the
    // footer begins at 952, and an index at 900 has to be 52 long. The offset is bounded first,
    // which keeps the subtraction from wrapping.
    if (std::memcmp(footer + 40, kFooterMagic, 8) != 0 || readU64(footer + 32) != footerCheck
        || indexOffset < kHeaderBytes || indexOffset > fileSize - kFooterBytes
        || indexSize != fileSize - kFooterBytes - indexOffset || records != segment->records || blocks == 0)
        return damaged(QStringLiteral("its footer does not match the table of contents"));
    // Made only after the size has been bound to the file's, so a bad footer cannot ask for more
    // memory than the file is long.
    std::string index(std::size_t(indexSize), '\0');
    if (!readAt(segment->fd, indexOffset, index.data(), index.size(), &readError))
        return damaged(QStringLiteral("its block index cannot be read"));
    const std::uint64_t seed = seedOf(m_id, segment->table, segment->number, kIndexPlace);
    if (hashOf(footer, 32, hashOf(index.data(), index.size(), seed)) != footerCheck)
        return damaged(QStringLiteral("its block index fails its checksum"));
    const auto *p = reinterpret_cast<const unsigned char *>(index.data());
    const unsigned char *end = p + index.size();
    // The offset the next block must have: a first block at 32 with 100 stored bytes and 8 of
    // checksum puts the second at 140.
    std::uint64_t expected = kHeaderBytes;
    // Blocks follow each other from the header to the block index, none overlapping, none left out.
    for (std::uint64_t b = 0; b < blocks; ++b) {
        Block block;
        std::uint64_t offset = 0, stored = 0, raw = 0;
        if (!readVarint(&p, end, &offset) || !readVarint(&p, end, &stored) || !readVarint(&p, end, &raw)
            || !readBytes(&p, end, &block.first))
            return damaged(QStringLiteral("its block index is cut short"));
        // A stored size above the raw one cannot come from flushBlock(), which keeps deflated
        // bytes only when they are fewer. The subtraction cannot wrap: `expected` stays at or
        // below indexOffset, since the block before was tested against the same limit.
        if (offset != expected || stored == 0 || stored > raw || raw > 0xffffffffu
            || stored + kCheckBytes > indexOffset - offset || (b > 0 && block.first <= segment->blocks.back().first))
            return damaged(QStringLiteral("block %1 of its index is out of bounds").arg(b));
        block.offset = offset;
        block.stored = std::uint32_t(stored);
        block.raw = std::uint32_t(raw);
        expected = offset + stored + kCheckBytes;
        segment->blocks.push_back(std::move(block));
    }
    // With the segment's first key equal to its first block's, floor() can count on finding a
    // block once it has chosen the segment.
    if (p != end || expected != indexOffset || segment->blocks.front().first != segment->first)
        return damaged(QStringLiteral("its block index does not cover its blocks"));
    return true;
}

// Reads one block into `raw`, with records and restart table but without the checksum, and
// validates both checksum and restart table. What comes after may use recordsEnd() and the restart
// offsets without further bounds checks.
bool SegmentStore::readBlock(const Segment &segment, std::size_t number, std::string *raw, StoreError *error) const
{
    const Block &block = segment.blocks[number];
    std::string storedCopy;
    // Equal sizes mean the block was stored as is; it is then read straight into the caller's
    // string and the checksum cut off afterwards, which saves a copy.
    std::string *target = block.stored == block.raw ? raw : &storedCopy;
    target->resize(std::size_t(block.stored) + kCheckBytes);
    int readError = 0;
    if (!readAt(segment.fd, block.offset, target->data(), target->size(), &readError))
        return error->set(where(segment, number) + ": cannot be read ("
            + (readError ? std::generic_category().message(readError) : std::string("the file is shorter")) + ")");
    const auto *bytes = reinterpret_cast<const unsigned char *>(target->data());
    if (readU64(bytes + block.stored)
        != hashOf(bytes, block.stored, seedOf(m_id, segment.table, segment.number, number, block.raw)))
        return error->set(where(segment, number) + ": checksum mismatch");
    if (target == raw) {
        raw->resize(block.stored);
    } else {
        raw->resize(block.raw);
        std::size_t out = 0;
        // The raw size is known from the index, so output of another length counts as damage even
        // if deflate itself is content.
        if (libdeflate_deflate_decompress(threadDecompressor(), bytes, block.stored, raw->data(), raw->size(), &out)
                != LIBDEFLATE_SUCCESS
            || out != block.raw)
            return error->set(where(segment, number) + ": does not inflate");
    }
    // The restart table at the end: the count, then offsets within the records, ascending from 0.
    const auto *r = reinterpret_cast<const unsigned char *>(raw->data());
    // One restart offset and the count take 8 bytes.
    if (raw->size() < 8)
        return error->set(where(segment, number) + ": too short");
    const std::uint32_t restarts = readU32(r + raw->size() - 4);
    // Bounds the count by the room there is, so the subtraction in the next step cannot wrap. With
    // 100 raw bytes and 2 restarts the records end at 100 - 4 - 8 = 88.
    if (restarts == 0 || restarts > (raw->size() - 4) / 4)
        return error->set(where(segment, number) + ": bad restart table");
    const std::size_t recordsEnd = raw->size() - 4 - std::size_t(restarts) * 4;
    for (std::uint32_t i = 0; i < restarts; ++i) {
        const std::uint32_t at = readU32(r + recordsEnd + std::size_t(i) * 4);
        // As the first offset is 0 and must lie below the end of the records, a block without
        // records is refused here too.
        if ((i == 0 && at != 0) || at >= recordsEnd || (i > 0 && at <= readU32(r + recordsEnd + (i - 1) * 4)))
            return error->set(where(segment, number) + ": bad restart table");
    }
    return true;
}

namespace {
// One record of a block at [*p, end): the key rebuilt from the one before it; false when it does not fit.
bool decodeRecord(const unsigned char **p, const unsigned char *end, std::string *key, std::string_view *value)
{
    // `key` must hold the key of the record before, or be empty at a restart: there a shared
    // length above 0 is refused. With "apple" in it, the lengths 4 and 1 and the byte "y" give
    // "apply". The value is a view into the block and lives as long as that.
    std::uint64_t shared = 0, rest = 0, size = 0;
    // The rest is compared with the bytes left before it is subtracted from them, so an oversized
    // length cannot wrap the last test.
    if (!readVarint(p, end, &shared) || !readVarint(p, end, &rest) || !readVarint(p, end, &size) || shared > key->size()
        || rest > std::uint64_t(end - *p) || size > std::uint64_t(end - *p) - rest)
        return false;
    key->resize(std::size_t(shared));
    key->append(reinterpret_cast<const char *>(*p), std::size_t(rest));
    *p += rest;
    *value = std::string_view(reinterpret_cast<const char *>(*p), std::size_t(size));
    *p += size;
    return true;
}

// To be used on a block readBlock() has accepted; the count at the end is taken as it is.
std::size_t recordsEnd(const std::string &raw)
{
    return raw.size() - 4
        - std::size_t(readU32(reinterpret_cast<const unsigned char *>(raw.data()) + raw.size() - 4)) * 4;
}
} // namespace

// An exact lookup by way of floor(). When the key is absent but a smaller one exists, `value` has
// been overwritten with that one's value, so the return has to be looked at first. `key` must not
// point into `value`, as it is compared after the value is written.
bool SegmentStore::get(int table, std::string_view key, std::string *value, StoreError *error) const
{
    // Kept per thread so that repeated lookups reuse its memory.
    thread_local std::string found;
    return floor(table, key, &found, value, error) && found == key;
}

// Finds the record with the greatest key not above the one given: with "b" and "f" stored, "d"
// finds "b" and "a" finds nothing. False stands for both nothing found and damage; the latter is
// set in `error`. `key` must not point into `foundKey`, which is written while the key is still
// being compared.
bool SegmentStore::floor(
    int table, std::string_view key, std::string *foundKey, std::string *value, StoreError *error) const
{
    if (table < 0 || std::size_t(table) >= m_tables.size())
        return false;
    const std::vector<std::size_t> &segments = m_tables[std::size_t(table)].segments;
    // The last segment beginning at or before the key, its last block beginning at or before it: that block
    // holds the record sought, whatever follows.
    auto s = std::upper_bound(segments.begin(), segments.end(), key,
        [&](std::string_view k, std::size_t i) { return k < std::string_view(m_segments[i].first); });
    if (s == segments.begin())
        return false;
    const Segment &segment = m_segments[*(s - 1)];
    auto b = std::upper_bound(segment.blocks.begin(), segment.blocks.end(), key,
        [](std::string_view k, const Block &block) { return k < std::string_view(block.first); });
    // Cannot fall below 0: the chosen segment begins at or before the key, and its first block
    // begins with the same key.
    const std::size_t number = std::size_t(b - segment.blocks.begin()) - 1;
    // Reused by the next lookup on this thread, which is why key and value are copied out before
    // returning.
    thread_local std::string raw;
    if (!readBlock(segment, number, &raw, error))
        return false;
    const auto *bytes = reinterpret_cast<const unsigned char *>(raw.data());
    const std::size_t end = recordsEnd(raw);
    const std::uint32_t restarts = readU32(bytes + raw.size() - 4);
    auto damaged = [&] { return error->set(where(segment, number) + ": a record runs past its block"); };
    // The last restart whose whole key is not above the one sought, then a scan from it.
    std::uint32_t lo = 0, hi = restarts;
    std::string current;
    std::string_view found;
    // Restart lo is at or below the key and restart hi above it or past the end. With 5 restarts,
    // of which the first four are not above the key, mid goes 2, 3, 4 and lo ends at 3.
    while (hi - lo > 1) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        const unsigned char *p = bytes + readU32(bytes + end + std::size_t(mid) * 4);
        // Records at restarts carry their whole key, so decoding begins from an empty one.
        current.clear();
        if (!decodeRecord(&p, bytes + end, &current, &found))
            return damaged();
        if (std::string_view(current) <= key)
            lo = mid;
        else
            hi = mid;
    }
    const unsigned char *p = bytes + readU32(bytes + end + std::size_t(lo) * 4);
    current.clear();
    bool any = false;
    while (p < bytes + end) {
        std::string_view next;
        if (!decodeRecord(&p, bytes + end, &current, &next))
            return damaged();
        // Keys ascend, so the record before this one was the last not above the key.
        if (std::string_view(current) > key)
            break;
        any = true;
        foundKey->assign(current);
        found = next;
    }
    // The block's first key is not above the one sought, so only a block that lies about it finds nothing.
    if (!any)
        return error->set(where(segment, number) + ": its first key is not the one indexed");
    value->assign(found);
    return true;
}

bool SegmentStore::Cursor::fail(StoreError *error, const std::string &what)
{
    m_valid = false;
    return error->set(what);
}

// `segment` is the position in the table's own list, not in m_segments. The new block replaces
// m_raw, so a value view taken from the cursor before is no longer valid.
bool SegmentStore::Cursor::load(std::size_t segment, std::size_t block, StoreError *error)
{
    const Segment &s = m_store->m_segments[m_store->m_tables[std::size_t(m_table)].segments[segment]];
    m_segment = segment;
    m_blockNo = block;
    if (!m_store->readBlock(s, block, &m_raw, error)) {
        m_valid = false;
        return false;
    }
    m_at = 0;
    m_end = recordsEnd(m_raw);
    // A block's first record shares nothing with the block before; an empty key makes
    // decodeRecord() refuse one that claims to.
    m_key.clear();
    return true;
}

// Moves to the next record, into the next block or segment at the end of one; invalid past the table's end.
bool SegmentStore::Cursor::decodeNext(StoreError *error)
{
    const std::vector<std::size_t> &segments = m_store->m_tables[std::size_t(m_table)].segments;
    // readBlock() refuses a block without records, so after a successful load there is one to
    // decode.
    while (m_at >= m_end) {
        const Segment &s = m_store->m_segments[segments[m_segment]];
        if (m_blockNo + 1 < s.blocks.size()) {
            if (!load(m_segment, m_blockNo + 1, error))
                return false;
        } else if (m_segment + 1 < segments.size()) {
            if (!load(m_segment + 1, 0, error))
                return false;
        } else {
            // The end of the table is not an error: the call succeeds and the cursor is invalid.
            m_valid = false;
            return true;
        }
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(m_raw.data());
    const unsigned char *p = bytes + m_at;
    // A copy, since decodeRecord() rebuilds m_key in place and the order check needs the old one.
    const std::string before = m_key;
    if (!decodeRecord(&p, bytes + m_end, &m_key, &m_value)) {
        const Segment &s = m_store->m_segments[segments[m_segment]];
        return fail(error, m_store->where(s, m_blockNo) + ": a record runs past its block");
    }
    // The first record of a block must be its indexed first key, and keys must rise: else the block lies.
    const Segment &s = m_store->m_segments[segments[m_segment]];
    if ((m_at == 0 && m_key != s.blocks[m_blockNo].first) || (m_at > 0 && m_key <= before))
        return fail(error, m_store->where(s, m_blockNo) + ": keys out of order");
    m_at = std::size_t(p - bytes);
    m_valid = true;
    return true;
}

// Places the cursor on the first record with a key not below the one given, where floor() looks
// for the last not above it. Success with an invalid cursor means there is no such record or no
// such table.
bool SegmentStore::Cursor::seek(std::string_view key, StoreError *error)
{
    m_valid = false;
    if (m_table < 0 || std::size_t(m_table) >= m_store->m_tables.size())
        return true;
    const std::vector<std::size_t> &segments = m_store->m_tables[std::size_t(m_table)].segments;
    // The first segment whose last key is not below the one sought.
    auto s = std::lower_bound(segments.begin(), segments.end(), key,
        [&](std::size_t i, std::string_view k) { return std::string_view(m_store->m_segments[i].last) < k; });
    if (s == segments.end())
        return true;
    const Segment &segment = m_store->m_segments[*s];
    auto b = std::upper_bound(segment.blocks.begin(), segment.blocks.end(), key,
        [](std::string_view k, const Block &block) { return k < std::string_view(block.first); });
    // The key may fall in the gap before this segment: with segments "a" to "c" and "f" to "h",
    // "d" picks the second, has no block at or before it, and starts at block 0, landing on "f".
    const std::size_t block = b == segment.blocks.begin() ? 0 : std::size_t(b - segment.blocks.begin()) - 1;
    if (!load(std::size_t(s - segments.begin()), block, error))
        return false;
    // Scans from the block's start without using the restarts. A key above the block's last one
    // carries the scan into the following block.
    do {
        if (!decodeNext(error))
            return false;
    } while (m_valid && std::string_view(m_key) < key);
    return true;
}

// On an invalid cursor this succeeds and does nothing, so a loop has to end on the cursor's
// validity and not on the return value.
bool SegmentStore::Cursor::next(StoreError *error)
{
    if (!m_valid)
        return true;
    return decodeNext(error);
}

// Reads every block and goes on after damage, so one run shows as much as it can. `limit` caps the
// calls to `damage`; the number returned counts the findings beyond it too.
std::uint64_t SegmentStore::check(const std::function<void(const std::string &)> &damage, std::uint64_t limit) const
{
    std::uint64_t found = 0;
    auto report = [&](const std::string &what) {
        if (found++ < limit)
            damage(what);
    };
    for (std::size_t t = 0; t < m_tables.size(); ++t) {
        for (const std::size_t i : m_tables[t].segments) {
            const Segment &segment = m_segments[i];
            std::string raw, key, last;
            std::uint64_t inSegment = 0;
            for (std::size_t b = 0; b < segment.blocks.size(); ++b) {
                StoreError error;
                // The records of an unreadable block are missing from the count, so its segment is
                // reported once more below for its number of records.
                if (!readBlock(segment, b, &raw, &error)) {
                    report(error.what);
                    continue;
                }
                const auto *bytes = reinterpret_cast<const unsigned char *>(raw.data());
                const unsigned char *p = bytes;
                const unsigned char *end = bytes + recordsEnd(raw);
                std::string_view value;
                key.clear();
                bool first = true;
                while (p < end) {
                    const std::string before = key;
                    if (!decodeRecord(&p, end, &key, &value)) {
                        report(where(segment, b) + ": a record runs past its block");
                        break;
                    }
                    // Three rules: a block begins with its indexed key, keys rise within it, and
                    // its first key lies above the last one read in the blocks before.
                    if ((first && key != segment.blocks[b].first) || (!first && key <= before)
                        || (first && b > 0 && key <= last)) {
                        report(where(segment, b) + ": keys out of order");
                        break;
                    }
                    first = false;
                    ++inSegment;
                }
                // After a break this is the key at which decoding stopped, so the block that
                // follows is compared with that one.
                last = key;
            }
            // The last key is compared only when the count is right; with records missing it would
            // merely repeat the same damage.
            if (inSegment != segment.records)
                report(where(segment, segment.blocks.size()) + ": " + std::to_string(inSegment) + " records where "
                    + std::to_string(segment.records) + " are listed");
            else if (last != segment.last)
                report(where(segment, segment.blocks.size()) + ": its last key is not the one listed");
        }
    }
    return found;
}
