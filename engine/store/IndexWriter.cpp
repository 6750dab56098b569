/*
 * Turns a release's names, positions and in-link lists into the tables of one index folder, in key
 * order. After create(), the caller begins a table and feeds it; beginning the next one commits
 * the one before, and finish() ends the last and writes the meta data gathered in memory
 * meanwhile. Names come before positions, because an ordinal is checked against the number of
 * names put. Names and positions are packed into checksummed blocks that go out when full or at
 * commit, while in-link lists are encoded one at a time, each holding the distance to the list
 * before.
 */
#include "store/IndexWriter.h"

#include "store/IndexFormat.h"

#include "store/Segment.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

using namespace IndexFormat;

namespace {
QString quotedName(std::string_view name)
{
    return QLatin1Char('"') + QString::fromUtf8(name.data(), qsizetype(std::min<std::size_t>(name.size(), 80)))
        + QLatin1Char('"');
}

// The tables in the order of their numbers (see Table in IndexFormat.h).
std::vector<SegmentTable> indexTables()
{
    // begin() and finish() open a segment by its number in Table, so this list and that enum must
    // keep one order; otherwise a table's records would land under another table's name.
    std::vector<SegmentTable> tables;
    for (const char *name : { kMetaDb, kNamesDb, kNameIndexDb, kPositionsDb, kInlinksDb })
        tables.push_back(SegmentTable { name, false, SegmentFormat::kBlockBytes, 6 });
    return tables;
}
} // namespace

IndexWriter::IndexWriter() = default;

IndexWriter::~IndexWriter()
{
    close();
}

// Flushes nothing: what is still in m_block or m_chunk is dropped, so a build has to end with
// finish() and not by destroying the writer. The segments go before the store that opened them.
void IndexWriter::close()
{
    m_segment.reset();
    m_indexSegment.reset();
    m_store.reset();
    m_phase = Phase::None;
}

bool IndexWriter::fail(const QString &message)
{
    if (m_error.isEmpty())
        m_error = message;
    return false;
}

bool IndexWriter::create(const QString &folder, QString *error)
{
    m_store = std::make_unique<SegmentStoreWriter>();
    QString why;
    if (!m_store->create(folder, indexTables(), &why)) {
        fail(QStringLiteral("writing the index: %1").arg(why));
        m_store.reset();
        if (error)
            *error = m_error;
        return false;
    }
    return true;
}

bool IndexWriter::begin(Phase phase)
{
    // Ends the table under way, its last partial block or chunk included, so a caller may go from
    // one begin to the next without calling commit().
    if (!commit())
        return false;
    if (!m_store)
        return fail(QStringLiteral("writing the index: not created"));
    const Table table = phase == Phase::Names ? Table::Names
        : phase == Phase::Positions           ? Table::Positions
                                              : Table::Inlinks;
    m_segment = m_store->segment(std::uint32_t(table), 0);
    if (phase == Phase::Names)
        m_indexSegment = m_store->segment(std::uint32_t(Table::NameIndex), 0);
    if (!m_segment || (phase == Phase::Names && !m_indexSegment))
        return fail(QStringLiteral("writing the index: %1").arg(m_store->errorString()));
    // Set last: if a segment cannot be opened the phase stays None, and the put calls refuse
    // instead of using a null segment.
    m_phase = phase;
    return true;
}

bool IndexWriter::add(SegmentWriter *segment, std::string_view key, std::string_view value)
{
    return segment->add(key, value) || fail(QStringLiteral("writing the index: %1").arg(segment->errorString()));
}

std::uint64_t IndexWriter::memoryBound()
{
    // Two segments open at once, each with its write buffer, block and block index.
    return std::uint64_t(8) << 20;
}

bool IndexWriter::commit()
{
    if (m_phase == Phase::None)
        return true;
    if ((m_phase == Phase::Names && !flushBlock()) || (m_phase == Phase::Positions && !flushChunk()))
        return false;
    // Kept in a local because m_phase is cleared before the segments end. LinkIndex refuses an
    // index without `lastlinked`, so the in-links table has to be begun and committed even when no
    // node has in-links.
    const bool inlinks = m_phase == Phase::Inlinks;
    m_phase = Phase::None;
    for (auto *segment : { &m_segment, &m_indexSegment }) {
        if (*segment && !(*segment)->finish())
            return fail(QStringLiteral("writing the index: %1").arg((*segment)->errorString()));
        segment->reset();
    }
    // The last node with in-links ends the chain of lists ("" for none).
    return !inlinks || putMeta("lastlinked", m_anyTarget ? std::to_string(m_lastTarget) : std::string());
}

// Holds the value in memory until finish(), so it may be called in any phase; a key put twice
// keeps the later value. The checksum goes behind the value and is seeded with the key.
bool IndexWriter::putMeta(std::string_view key, std::string_view value)
{
    if (!m_store || m_finished)
        return fail(QStringLiteral("writing the index: meta data outside a build"));
    // The format record stays bare, so that any version of the reader can tell which format it meets.
    std::string stored(value);
    if (key != "format")
        appendU32(stored, checksum(Db::Meta, keyOf(key), value.data(), value.size()));
    m_meta.insert_or_assign(std::string(key), std::move(stored));
    return true;
}

bool IndexWriter::beginNames()
{
    m_block.clear();
    m_previous.clear();
    m_names = 0;
    return begin(Phase::Names);
}

bool IndexWriter::putName(std::string_view name, std::uint32_t id, std::uint64_t hosts)
{
    if (m_phase != Phase::Names)
        return fail(QStringLiteral("writing the index: a name outside the names"));
    if (name.empty() || name.size() > kMaxNameBytes)
        return fail(QStringLiteral("writing the index: the name %1 is empty or longer than %2 bytes")
                        .arg(quotedName(name), QString::number(kMaxNameBytes)));
    if (m_names > 0 && name <= std::string_view(m_previous))
        return fail(QStringLiteral("writing the index: names out of order: %1 after %2 (names come in ascending "
                                   "byte order)")
                        .arg(quotedName(name), quotedName(m_previous)));
    BlockName entry;
    // Within a block a name stores what differs from the name before: "com.example.a" after
    // "com.example" shares 11 bytes and keeps ".a". The first name is stored whole, so that a
    // block can be read without the one before it, and becomes the block's key in the name index.
    if (!m_block.empty()) {
        const std::size_t limit = std::min(name.size(), m_previous.size());
        while (entry.shared < limit && name[entry.shared] == m_previous[entry.shared])
            ++entry.shared;
    } else {
        m_blockFirst.assign(name);
    }
    entry.rest.assign(name.substr(entry.shared));
    entry.id = id;
    entry.hosts = hosts;
    m_block.push_back(std::move(entry));
    m_previous.assign(name);
    ++m_names;
    return m_block.size() < kNamesPerBlock || flushBlock();
}

bool IndexWriter::flushBlock()
{
    if (m_block.empty())
        return true;
    // m_names already counts this block's names, hence the - 1: 32 names give 31 / 32 = block 0,
    // and a last block ending at name 33 gives 32 / 32 = block 1.
    const std::uint32_t block = std::uint32_t((m_names - 1) / kNamesPerBlock);
    // Host counts are stored for the whole block or not at all, and the flags byte tells the
    // reader which. A block without them saves a byte per name.
    const bool hosts = std::any_of(m_block.begin(), m_block.end(), [](const BlockName &n) { return n.hosts != 0; });
    m_value.assign(4, '\0');
    m_value.push_back(char(hosts ? kHostCounts : 0));
    appendVarint(m_value, m_block.size());
    for (const BlockName &n : m_block) {
        appendVarint(m_value, n.shared);
        appendVarint(m_value, n.rest.size());
        m_value.append(n.rest);
        appendVarint(m_value, n.id);
        if (hosts)
            appendVarint(m_value, n.hosts);
    }
    putU32(m_value.data(), checksum(Db::Names, block, m_value.data() + 4, m_value.size() - 4));
    m_block.clear();
    if (!add(m_segment.get(), idKey(block), m_value))
        return false;
    // Seeding with the block number ties the first name to the block it points to. First names
    // ascend as the names do, so this table's keys ascend too.
    std::string entry;
    appendU32(entry, checksum(Db::NameIndex, block, m_blockFirst.data(), m_blockFirst.size()));
    appendU32(entry, block);
    return add(m_indexSegment.get(), m_blockFirst, entry);
}

bool IndexWriter::beginPositions()
{
    m_chunk.clear();
    m_positions = 0;
    return begin(Phase::Positions);
}

bool IndexWriter::putPosition(std::uint32_t id, std::uint32_t ordinal)
{
    if (m_phase != Phase::Positions)
        return fail(QStringLiteral("writing the index: a position outside the positions"));
    // Gaps are refused because a position is stored without its id and found again by place alone:
    // node 130 is in chunk 2 at slot 2.
    if (id != m_positions)
        return fail(QStringLiteral("writing the index: the position of node %1 where %2 was due")
                        .arg(QString::number(id), QString::number(m_positions)));
    if (ordinal >= m_names)
        return fail(QStringLiteral("writing the index: node %1 at position %2 of %3 names")
                        .arg(QString::number(id), QString::number(ordinal), QString::number(m_names)));
    if (m_chunk.empty())
        m_chunk.assign(4, '\0');
    appendU32(m_chunk, ordinal);
    ++m_positions;
    return m_positions % kPositionsPerChunk != 0 || flushChunk();
}

bool IndexWriter::flushChunk()
{
    if (m_chunk.empty())
        return true;
    const std::uint32_t chunk = std::uint32_t((m_positions - 1) / kPositionsPerChunk);
    putU32(m_chunk.data(), checksum(Db::Positions, chunk, m_chunk.data() + 4, m_chunk.size() - 4));
    const bool ok = add(m_segment.get(), idKey(chunk), m_chunk);
    m_chunk.clear();
    return ok;
}

bool IndexWriter::beginInlinks()
{
    m_anyTarget = false;
    return begin(Phase::Inlinks);
}

bool IndexWriter::inlinksMayFollow(std::uint32_t id)
{
    if (m_phase != Phase::Inlinks)
        return fail(QStringLiteral("writing the index: in-links outside the in-links"));
    if (m_anyTarget && id <= m_lastTarget)
        return fail(QStringLiteral("writing the index: the in-links of node %1 after those of %2")
                        .arg(QString::number(id), QString::number(m_lastTarget)));
    return true;
}

bool IndexWriter::putInlinks(std::uint32_t id, std::string_view value)
{
    if (!inlinksMayFollow(id))
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(value.data());
    const unsigned char *end = p + value.size();
    std::uint64_t count = 0;
    auto broken = [&] { return fail(QStringLiteral("writing the index: a broken in-link list for node %1").arg(id)); };
    // A delta takes at least one byte, so a count above the value's size is broken; refusing it
    // here also keeps such a count from sizing m_sources.
    if (!readVarint(&p, end, &count) || count == 0 || count > value.size())
        return broken();
    m_sources.resize(count);
    std::uint64_t current = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t delta = 0;
        // A zero delta is valid for the first source alone, which may be node 0; later it would be
        // a duplicate. The bytes 3, 3, 7, 5 read as three sources: 3, 10 and 15.
        if (!readVarint(&p, end, &delta) || (i > 0 && delta == 0) || current + delta > 0xffffffffu)
            return broken();
        current += delta;
        m_sources[i] = std::uint32_t(current);
    }
    if (p != end)
        return broken();

    m_value.clear();
    if (!appendInlinks(id, m_anyTarget ? std::uint32_t(id - m_lastTarget) : 0, m_sources.data(), count, &m_value))
        return fail(QStringLiteral("writing the index: the in-links of node %1 exceed 4 GiB").arg(id));
    return putStored(id, m_value);
}

bool IndexWriter::putStoredInlinks(std::uint32_t id, std::string_view stored)
{
    if (!inlinksMayFollow(id))
        return false;
    // The head names the list before; a list made for another place in the chain would break it.
    const auto *p = reinterpret_cast<const unsigned char *>(stored.data());
    const unsigned char *end = p + stored.size();
    std::uint64_t count = 0, back = 0;
    // Steps over the four checksum bytes and reads the count and the distance. The checksum and
    // the sources are not looked at here, so the value has to come from appendInlinks().
    if (stored.size() < 4 || (p += 4, !readVarint(&p, end, &count)) || count == 0 || !readVarint(&p, end, &back)
        || back != (m_anyTarget ? id - m_lastTarget : 0))
        return fail(QStringLiteral("writing the index: a broken in-link list for node %1").arg(id));
    return putStored(id, stored);
}

bool IndexWriter::putStored(std::uint32_t id, std::string_view stored)
{
    m_anyTarget = true;
    m_lastTarget = id;
    if (stored.size() <= kInlinkPartBytes)
        return add(m_segment.get(), idKey(id), stored);
    // A list of 9000 bytes becomes 4000 under the id's own key, then 4000 and 1000 under the keys
    // of parts 1 and 2. The id's key is a prefix of its part keys, so the parts sort right after
    // it and before the next id, and the table stays ascending.
    for (std::size_t at = 0, part = 0; at < stored.size(); at += kInlinkPartBytes, ++part) {
        const std::string_view piece = stored.substr(at, kInlinkPartBytes);
        if (!add(m_segment.get(), part == 0 ? idKey(id) : partKey(id, std::uint32_t(part)), piece))
            return false;
    }
    return true;
}

namespace {
unsigned char *writeVarint(unsigned char *p, std::uint64_t value)
{
    while (value >= 0x80) {
        *p++ = static_cast<unsigned char>(value | 0x80);
        value >>= 7;
    }
    *p++ = static_cast<unsigned char>(value);
    return p;
}
} // namespace

bool IndexWriter::appendInlinks(
    std::uint32_t id, std::uint32_t back, const std::uint32_t *sources, std::size_t count, std::string *out)
{
    const std::size_t at = out->size();
    // Rounded up: 300 sources make 3 segments of 128, 128 and 44. Segment 0 has no skip entry,
    // which leaves two of 12 bytes, 24 in all.
    const std::size_t segments = (count + kInlinkSegment - 1) / kInlinkSegment;
    const std::size_t skipBytes = segments > 0 ? (segments - 1) * 12 : 0;
    // Room for the largest encoding, cut to size at the end.
    out->resize(at + 4 + 10 + 5 + skipBytes + count * 5);
    // Taken after the resize, which may move the buffer; `out` must not grow while these pointers
    // are in use.
    auto *const bytes = reinterpret_cast<unsigned char *>(out->data() + at);
    unsigned char *p = writeVarint(writeVarint(bytes + 4, count), back);
    // Spans both varints, the count and the distance back, so the head's checksum also guards the
    // link to the list before.
    const std::size_t countSize = std::size_t(p - bytes) - 4;
    unsigned char *const skip = p;
    unsigned char *const data = skip + skipBytes;
    p = data;
    std::uint32_t previous = 0;
    for (std::size_t s = 0; s < segments; ++s) {
        if (s > 0) {
            if (std::uint64_t(p - data) > 0xffffffffu)
                return false;
            // The entry holds the last source of the segment before, from which this segment's
            // first delta counts, so a reader can decode the segment without those ahead of it.
            std::memcpy(skip + (s - 1) * 12, &previous, 4);
            const auto offset = std::uint32_t(p - data);
            std::memcpy(skip + (s - 1) * 12 + 4, &offset, 4);
        }
        const std::size_t stop = std::min<std::size_t>(count, (s + 1) * kInlinkSegment);
        for (std::size_t i = s * kInlinkSegment; i < stop; ++i) {
            p = writeVarint(p, sources[i] - previous);
            previous = sources[i];
        }
    }
    if (std::uint64_t(p - data) > 0xffffffffu)
        return false;
    unsigned char *const last = p;
    // The checksums, now that every segment's end is known.
    auto segmentStart = [&](std::size_t s) { return s == 0 ? data : data + readU32(skip + (s - 1) * 12 + 4); };
    // The id and offset must already be in a skip entry here, as those 8 bytes seed the checksum
    // of its segment, which then goes behind them.
    for (std::size_t s = 0; s < segments; ++s) {
        const unsigned char *from = segmentStart(s);
        const unsigned char *to = s + 1 < segments ? segmentStart(s + 1) : last;
        if (s == 0)
            putU32(out->data() + at, inlinkHeadCheck(id, bytes + 4, countSize, from, std::size_t(to - from)));
        else
            putU32(reinterpret_cast<char *>(skip + (s - 1) * 12 + 8),
                inlinkSegmentCheck(id, std::uint32_t(s), skip + (s - 1) * 12, from, std::size_t(to - from)));
    }
    out->resize(at + std::size_t(last - bytes));
    return true;
}

bool IndexWriter::finish()
{
    // Comes first because it puts `lastlinked` among the meta data written below.
    if (!commit())
        return false;
    if (m_names != m_positions)
        return fail(QStringLiteral("writing the index: %1 names but %2 positions")
                        .arg(QString::number(m_names), QString::number(m_positions)));
    if (!m_store)
        return fail(QStringLiteral("writing the index: not created"));
    auto meta = m_store->segment(std::uint32_t(Table::Meta), 0);
    if (!meta)
        return fail(QStringLiteral("writing the index: %1").arg(m_store->errorString()));
    for (const auto &[key, value] : m_meta) {
        if (!add(meta.get(), key, value))
            return false;
    }
    if (!meta->finish())
        return fail(QStringLiteral("writing the index: %1").arg(meta->errorString()));
    QString why;
    if (!m_store->finish(&why))
        return fail(QStringLiteral("writing the index: %1").arg(why));
    m_finished = true;
    return true;
}
