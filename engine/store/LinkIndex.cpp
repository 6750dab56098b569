/*
 * Answers questions from an index folder: the id of a name, the name or host count of an id, the
 * ids under a name, and pages of in-links. open() must succeed first, since it learns the table
 * numbers and the node and block counts by which later reads are bounded. A name goes through the
 * name index to a block that is then walked; an id goes through its position to the same blocks.
 * In-link lists are read through a Head, which remembers the parts fetched for one list. Reads
 * verify checksums as they go, and the first fault is kept in the caller's error. check() walks
 * whole tables instead and tests them against each other.
 */
#include "store/LinkIndex.h"

#include "store/IndexFormat.h"
#include "store/NameMatch.h"

#include <QDir>
#include <QFileInfo>
#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>

using namespace IndexFormat;

// The head of an in-link list, verified: its count, skip entries and data.
struct LinkIndex::Head
{
    quint32 id = 0;
    std::optional<quint32> previous; // the node of the list before this one
    std::uint64_t count = 0;
    std::uint64_t segments = 0;
    // Where the skip entries and the data begin in the stored list.
    std::uint64_t skipAt = 0;
    // The offsets in the skip entries count from here, not from the start of the list.
    std::uint64_t dataAt = 0;
    // The parts read so far, by number; 0 is read with the head.
    mutable std::map<std::uint64_t, std::string> parts;
    // Unset until listSize() works it out, because the list does not store its own size and
    // finding its end may take a read. It is mutable, like the parts, so that a const Head can
    // fill in as it is read.
    mutable std::optional<std::uint64_t> size;
};

// Values of the names and positions tables by table and number, in shards so that threads seldom meet on one
// lock; a shard over its bytes is emptied, which keeps the whole bounded.
class LinkIndex::Cache
{
public:
    // Copies the value out under the lock, so that a put() emptying the shard afterwards cannot
    // pull it away from the reader.
    bool get(std::uint64_t key, std::string *value)
    {
        // The block or chunk number is in the low bits of the key, so neighbours fall in different
        // shards: numbers 0 to 15 of one table spread over all 16.
        Shard &shard = m_shards[key % kShards];
        std::lock_guard lock(shard.mutex);
        const auto it = shard.values.find(key);
        if (it == shard.values.end())
            return false;
        *value = it->second;
        return true;
    }
    void put(std::uint64_t key, const std::string &value)
    {
        Shard &shard = m_shards[key % kShards];
        std::lock_guard lock(shard.mutex);
        // Emptying the shard whole needs no record of what was used last. With 16 shards of 1 MiB
        // the cache stays near 16 MiB.
        if (shard.bytes + value.size() > kShardBytes) {
            shard.values.clear();
            shard.bytes = 0;
        }
        // Two threads may miss the same key and both put it; emplace keeps the first, and its
        // bytes are counted once.
        if (shard.values.emplace(key, value).second)
            shard.bytes += value.size() + 64;
    }

private:
    static constexpr std::size_t kShards = 16;
    static constexpr std::size_t kShardBytes = std::size_t(1) << 20;
    struct Shard
    {
        std::mutex mutex;
        std::unordered_map<std::uint64_t, std::string> values;
        std::size_t bytes = 0;
    };
    std::array<Shard, kShards> m_shards;
};

// Walks one verified names block, name by name.
struct LinkIndex::BlockCursor
{
    std::string bytes;
    quint32 number = 0;
    // p and end point into `bytes`, so once parseBlock() has set them `bytes` must not change and
    // the cursor must not be moved or copied.
    const unsigned char *p = nullptr;
    const unsigned char *end = nullptr;
    std::uint64_t left = 0;
    bool hosts = false;
    std::string name;
    std::uint64_t id = 0;
    std::uint64_t hostCount = 0;

    // False at the end of the block, or with `broken` set when the block does not decode.
    bool next(bool *broken)
    {
        // After the last name all bytes must be used up; leftovers mean that the count and the
        // content disagree.
        if (left == 0) {
            *broken = p != end;
            return false;
        }
        std::uint64_t shared = 0, rest = 0;
        // `name` still holds the name before, so `shared` may not exceed its length; at the first
        // name it is empty, which forces `shared` to 0. After "com.example", shared 11 and the
        // rest ".a" give "com.example.a". Empty or overlong names count as damage, since the
        // writer refuses them.
        if (!readVarint(&p, end, &shared) || !readVarint(&p, end, &rest) || shared > name.size()
            || rest > std::uint64_t(end - p) || shared + rest > kMaxNameBytes || shared + rest == 0) {
            *broken = true;
            return false;
        }
        name.resize(shared);
        name.append(reinterpret_cast<const char *>(p), rest);
        p += rest;
        if (!readVarint(&p, end, &id) || (hosts && !readVarint(&p, end, &hostCount))) {
            *broken = true;
            return false;
        }
        --left;
        return true;
    }
};

LinkIndex::LinkIndex() = default;

LinkIndex::~LinkIndex()
{
    close();
}

void LinkIndex::close()
{
    // The cache must go with the store: its keys are just table and number, which would match the
    // values of whatever index is opened next.
    m_cache.reset();
    m_store.close();
    m_open = false;
    m_metaValues.clear();
}

bool LinkIndex::open(const QString &folder, QString *error)
{
    close();
    auto fail = [&](const QString &why) {
        close();
        if (error)
            *error = QStringLiteral("%1: %2").arg(folder, why);
        return false;
    };
    const QFileInfo place(folder);
    if (!place.exists())
        return fail(QStringLiteral("no such folder"));
    if (!place.isDir())
        return fail(QStringLiteral("not a folder"));
    const QDir dir(folder);
    const QFileInfo toc(dir.filePath(QLatin1String(SegmentFormat::kTocName)));
    if (!toc.exists()) {
        if (QFileInfo::exists(dir.filePath(QStringLiteral("data.mdb"))))
            return fail(QStringLiteral("an index of an older format (data.mdb), which this program no longer "
                                       "reads; build the index again"));
        return fail(QStringLiteral("not an index (no %1)").arg(QLatin1String(SegmentFormat::kTocName)));
    }
    if (toc.isFile() && toc.size() == 0)
        return fail(QStringLiteral("%1 is empty, not an index; build the index again")
                        .arg(QLatin1String(SegmentFormat::kTocName)));
    QString why;
    if (!m_store.open(folder, &why)) {
        // The store names a file by its path: the folder is said once, as in every other refusal.
        const QString inside = folder + u'/';
        if (why.startsWith(inside))
            why = why.mid(inside.size());
        return fail(why + QStringLiteral("; build the index again"));
    }
    // Set before readMeta(); if that refuses, fail() closes the index and clears it again.
    m_open = true;
    m_cache = std::make_unique<Cache>();
    why = readMeta();
    if (!why.isEmpty())
        return fail(why);
    return true;
}

// "" when the meta data and the tables are there.
QString LinkIndex::readMeta()
{
    const int meta = m_store.table(kMetaDb);
    m_names = m_store.table(kNamesDb);
    m_nameIndex = m_store.table(kNameIndexDb);
    m_positions = m_store.table(kPositionsDb);
    m_inlinks = m_store.table(kInlinksDb);
    if (meta < 0)
        return QStringLiteral("not an index (no meta)");
    // Holds the first damage found. An absent key and a damaged one both come back as nullopt, so
    // the refusals below look here to tell which it was.
    QString damaged;
    auto raw = [&](const char *key) -> std::optional<std::string> {
        std::string value;
        StoreError e;
        if (!m_store.get(meta, key, &value, &e)) {
            if (e.failed() && damaged.isEmpty())
                damaged = QStringLiteral("meta %1: %2").arg(QLatin1String(key), QString::fromStdString(e.what));
            return std::nullopt;
        }
        return value;
    };
    auto checked = [&](const std::string &key, std::string value) -> std::optional<std::string> {
        // The last four bytes are the checksum, seeded with the key. Even an empty value is stored
        // as four bytes, so anything shorter is damage.
        if (value.size() < 4
            || readU32(reinterpret_cast<const unsigned char *>(value.data() + value.size() - 4))
                != checksum(Db::Meta, keyOf(key), value.data(), value.size() - 4)) {
            if (damaged.isEmpty())
                damaged = QStringLiteral("meta %1: checksum mismatch").arg(QString::fromStdString(key));
            return std::nullopt;
        }
        value.resize(value.size() - 4);
        return value;
    };
    auto metaValue = [&](const char *key) -> std::optional<std::string> {
        auto value = raw(key);
        if (!value)
            return value;
        return checked(key, std::move(*value));
    };
    // Read raw, because the writer stores this record without a checksum, and tested before the
    // rest, which another format may lay out differently.
    const auto format = raw("format");
    if (!format)
        return damaged.isEmpty() ? QStringLiteral("not an index (no format)") : damaged;
    if (*format != kFormatVersion)
        return QStringLiteral("index format %1, this program reads format %2: build the index again with "
                              "quorvane-engine index")
            .arg(QString::fromStdString(format->substr(0, 16)), QLatin1String(kFormatVersion));
    const auto level = metaValue("level");
    if (level == "host")
        m_level = GraphLevel::Host;
    else if (level == "domain")
        m_level = GraphLevel::Domain;
    else
        return damaged.isEmpty() ? QStringLiteral("index without a graph level") : damaged;
    // An absent key becomes "", which does not convert, so absent and malformed counts are refused
    // together. Ids are 32-bit, hence the upper limit on nodes.
    bool okNodes = false, okEdges = false;
    m_nodes = QByteArray::fromStdString(metaValue("nodes").value_or("")).toULongLong(&okNodes);
    m_edges = QByteArray::fromStdString(metaValue("edges").value_or("")).toULongLong(&okEdges);
    if (!okNodes || !okEdges || m_nodes > 0xffffffffu)
        return damaged.isEmpty() ? QStringLiteral("index without node and edge counts") : damaged;
    // Rounded up: 100 nodes take (100 + 31) / 32 = 4 blocks, the last with 4 names.
    m_blocks = (m_nodes + kNamesPerBlock - 1) / kNamesPerBlock;
    m_source = QString::fromStdString(metaValue("source").value_or(""));
    const auto lastLinked = metaValue("lastlinked");
    if (!lastLinked)
        return damaged.isEmpty() ? QStringLiteral("index without its last linked node") : damaged;
    bool okLast = false;
    const quint64 last = QByteArray::fromStdString(*lastLinked).toULongLong(&okLast);
    // A number is the last node with in-links, and an empty value means that no list was written.
    // Anything else, a number past the nodes included, is damage.
    if (okLast && last < m_nodes)
        m_lastLinked = quint32(last);
    else if (!lastLinked->empty())
        return QStringLiteral("meta lastlinked: damaged");
    // An index without this key goes by its release name, and counts as Dropped when that does not
    // tell.
    if (const auto www = metaValue(IndexFormat::kMetaWww))
        m_www = *www == IndexFormat::kWwwKept ? WwwNames::Kept : WwwNames::Dropped;
    else
        m_www = wwwOfRelease(m_source.toStdString()).value_or(WwwNames::Dropped);
    if (!damaged.isEmpty())
        return damaged;
    if (m_names < 0 || m_nameIndex < 0 || m_positions < 0 || m_inlinks < 0)
        return QStringLiteral("index is missing a table");
    // Every meta value, checked, for meta(): the few others than those above that readers want (the build's
    // date, the release's conventions) are read once here rather than on each call.
    auto cursor = m_store.cursor(meta);
    StoreError e;
    // A damaged value fails the open even if nothing above needed it, because checked() records it
    // in `damaged`, which is returned at the end.
    for (cursor.seek("", &e); cursor.valid(); cursor.next(&e)) {
        const std::string key(cursor.key());
        if (key != "format" && !key.empty()) {
            if (auto value = checked(key, std::string(cursor.value())))
                m_metaValues.emplace(key, std::move(*value));
        }
    }
    if (e.failed())
        return QStringLiteral("meta: %1").arg(QString::fromStdString(e.what));
    return damaged;
}

std::optional<std::string> LinkIndex::meta(std::string_view key) const
{
    const auto it = m_metaValues.find(key);
    return it == m_metaValues.end() ? std::nullopt : std::optional<std::string>(it->second);
}

bool LinkIndex::fault(ReadError *error, std::string what) const
{
    // Keeps the first fault, the one nearest the cause, so callers further up may report again in
    // broader words without hiding it. With a null `error` the fault is dropped, and the result
    // looks the same as something absent.
    if (error && !error->failed())
        error->what = std::move(what);
    return false;
}

// The value of `key`; false when absent ("missing") or on damage, which `error` names with `what`.
bool LinkIndex::read(int table, std::string_view key, std::string *value, const char *what, ReadError *error) const
{
    // The cache goes by table and number, so keys must be the 4 bytes of idKey(); any other key
    // would count as number 0.
    std::uint32_t number = 0;
    readIdKey(key, &number);
    const std::uint64_t cached = std::uint64_t(table) << 32 | number;
    if (m_cache && m_cache->get(cached, value))
        return true;
    StoreError e;
    if (m_store.get(table, key, value, &e)) {
        // Cached as stored, before any check: parseBlock() and ordinal() verify a value from the
        // cache just as they do one fresh from the store.
        if (m_cache)
            m_cache->put(cached, *value);
        return true;
    }
    return fault(error, what + std::string(" ") + std::to_string(number) + (e.failed() ? ": " + e.what : ": missing"));
}

bool LinkIndex::block(quint32 number, BlockCursor *out, ReadError *error) const
{
    std::string bytes;
    if (!read(m_names, idKey(number), &bytes, "names block", error))
        return false;
    return parseBlock(number, std::move(bytes), out, error);
}

bool LinkIndex::parseBlock(quint32 number, std::string bytes, BlockCursor *out, ReadError *error) const
{
    // The message is made only on a fault: these reads are on every answer's path.
    const auto where = [number] { return "names block " + std::to_string(number); };
    out->bytes = std::move(bytes);
    const auto *p = reinterpret_cast<const unsigned char *>(out->bytes.data());
    const std::size_t size = out->bytes.size();
    // Six bytes are the least a block can have: the checksum, the flags and a count of one byte.
    if (size < 6 || readU32(p) != checksum(Db::Names, number, p + 4, size - 4))
        return fault(error, where() + ": checksum mismatch");
    out->number = number;
    out->hosts = (p[4] & kHostCounts) != 0;
    out->p = p + 5;
    out->end = p + size;
    // A block's first name is stored whole, so the walk has to start from an empty name. hostCount
    // stays 0 throughout a block without host counts.
    out->name.clear();
    out->hostCount = 0;
    // Blocks before the last are full: of 100 nodes, block 3 holds min(32, 100 - 96) = 4. `number`
    // must be below m_blocks, or the subtraction would wrap.
    const std::uint64_t expected = std::min<std::uint64_t>(kNamesPerBlock, m_nodes - quint64(number) * kNamesPerBlock);
    if (!readVarint(&out->p, out->end, &out->left) || out->left != expected)
        return fault(error, where() + ": damaged");
    return true;
}

bool LinkIndex::ordinal(quint32 id, quint32 *out, ReadError *error) const
{
    const quint32 chunk = id / kPositionsPerChunk;
    const auto where = [chunk] { return "positions chunk " + std::to_string(chunk); };
    std::string value;
    if (!read(m_positions, idKey(chunk), &value, "positions chunk", error))
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(value.data());
    const std::size_t size = value.size();
    const std::size_t slot = id % kPositionsPerChunk;
    // Node 130 is in chunk 2 at slot 2, which is bytes 12 to 15 of the value; the size is tested
    // first so that the slot lies inside it.
    if (size < 4 + 4 * (slot + 1) || (size - 4) % 4 != 0
        || readU32(p) != checksum(Db::Positions, chunk, p + 4, size - 4))
        return fault(error, where() + ": checksum mismatch");
    *out = readU32(p + 4 + 4 * slot);
    // An ordinal past the nodes would send entry() to a block that does not exist.
    if (*out >= m_nodes)
        return fault(error, where() + ": damaged");
    return true;
}

bool LinkIndex::entry(quint32 id, std::string *name, quint64 *hosts, ReadError *error) const
{
    quint32 position = 0;
    BlockCursor cursor;
    if (!ordinal(id, &position, error) || !block(position / kNamesPerBlock, &cursor, error))
        return false;
    bool broken = false;
    // Names in a block build on one another, so the walk starts at the first: ordinal 70 is in
    // block 2 and takes 7 steps, as 70 % 32 = 6 counts from 0.
    for (quint32 k = 0; k <= position % kNamesPerBlock; ++k) {
        if (!cursor.next(&broken))
            return fault(error, "names block " + std::to_string(cursor.number) + ": damaged");
    }
    // Positions and names are separate tables; the id stored beside the name shows whether they
    // agree.
    if (cursor.id != id)
        return fault(error, "node " + std::to_string(id) + ": its name and position disagree");
    if (name)
        *name = std::move(cursor.name);
    if (hosts)
        *hosts = cursor.hostCount;
    return true;
}

std::optional<quint32> LinkIndex::find(std::string_view reversedName) const
{
    return find(reversedName, nullptr);
}

// The block whose first name is the last at or before `name` (block 0 when the name is before all).
bool LinkIndex::blockOf(std::string_view reversedName, quint32 *number, ReadError *error) const
{
    std::string first, value;
    StoreError e;
    if (!m_store.floor(m_nameIndex, reversedName, &first, &value, &e)) {
        if (e.failed())
            return fault(error, "nameindex: " + e.what);
        *number = 0; // before every name: block 0 below says so
        return true;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(value.data());
    // The checksum covers the key itself and is seeded with the block number, so a change in
    // either one fails. The number is also held below m_blocks, as parseBlock() needs.
    if (value.size() != 8 || readU32(p + 4) >= m_blocks
        || readU32(p) != checksum(Db::NameIndex, readU32(p + 4), first.data(), first.size()))
        return fault(error, "nameindex at " + std::string(reversedName) + ": checksum mismatch");
    *number = readU32(p + 4);
    return true;
}

std::optional<quint32> LinkIndex::find(std::string_view reversedName, ReadError *error) const
{
    // With no nodes there is not even a block 0 to fall back on, so that case ends here. A name
    // longer than the index can hold is absent, not a fault.
    if (!m_open || reversedName.empty() || reversedName.size() > kMaxNameBytes || m_nodes == 0)
        return std::nullopt;
    quint32 number = 0;
    if (!blockOf(reversedName, &number, error))
        return std::nullopt;
    // The block itself decides: its first name at or before the name, the next block's first after it.
    BlockCursor cursor;
    if (!block(number, &cursor, error))
        return std::nullopt;
    bool broken = false;
    bool first = true;
    while (cursor.next(&broken)) {
        const int order = std::string_view(cursor.name).compare(reversedName);
        if (order == 0) {
            if (cursor.id >= m_nodes)
                return fault(error, "names block " + std::to_string(number) + ": damaged"), std::nullopt;
            return quint32(cursor.id);
        }
        // Names ascend, so a larger one ends the search. When it is the first of any block but 0,
        // the name index should have led to an earlier block, so this is damage and not an absent
        // name.
        if (order > 0) {
            if (first && number != 0)
                return fault(error, "nameindex at " + std::string(reversedName) + ": points to the wrong block"),
                       std::nullopt;
            return std::nullopt;
        }
        first = false;
    }
    if (broken)
        return fault(error, "names block " + std::to_string(number) + ": damaged"), std::nullopt;
    // The name sorts after this whole block, so it is absent only if the next block begins after
    // it. Otherwise the name index led here by passing over that block's entry, and "absent" could
    // be a wrong answer.
    if (number + 1 < m_blocks) {
        BlockCursor next;
        if (!block(number + 1, &next, error) || !next.next(&broken))
            return fault(error, "names block " + std::to_string(number + 1) + ": damaged"), std::nullopt;
        if (std::string_view(next.name) <= reversedName)
            return fault(error, "nameindex at " + std::string(reversedName) + ": points to the wrong block"),
                   std::nullopt;
    }
    return std::nullopt;
}

quint64 LinkIndex::idsUnder(std::string_view reversedName, quint64 max, std::vector<quint32> *out) const
{
    return idsUnder(reversedName, max, out, nullptr);
}

quint64 LinkIndex::idsUnder(
    std::string_view reversedName, quint64 max, std::vector<quint32> *out, ReadError *error) const
{
    out->clear();
    if (!m_open || reversedName.empty() || reversedName.size() >= kMaxNameBytes || m_nodes == 0)
        return 0;
    quint64 count = 0;
    // The count runs one past `max` before the walk stops, while `out` gets `max` ids at most:
    // with max 2 and five matching names the result is 3 and two ids, which tells the caller that
    // there are more.
    const auto keep = [&](std::uint64_t id) {
        if (++count <= max)
            out->push_back(quint32(id));
    };
    if (const auto self = find(reversedName, error))
        keep(*self);
    // find() returns nothing both for an absent name, which is fine here, and for a fault, which
    // is not; the error tells them apart.
    if (error && error->failed())
        return 0;
    // "com.example-x" sorts between "com.example" and "com.example.a": the names under it follow their prefix.
    const std::string prefix = std::string(reversedName) + '.';
    // Starts from the prefix and not from the name, which skips the blocks between the two. The
    // name itself is not met twice, as it sorts before its own prefix and is passed over.
    quint32 number = 0;
    if (!blockOf(prefix, &number, error))
        return 0;
    for (; number < m_blocks && count <= max; ++number) {
        BlockCursor cursor;
        if (!block(number, &cursor, error))
            return 0;
        bool broken = false;
        while (cursor.next(&broken)) {
            const std::string_view name(cursor.name);
            if (name < prefix)
                continue;
            // Names with one prefix lie together, so the first name past them ends the walk, in
            // whichever block it comes.
            if (!name.starts_with(prefix))
                return count;
            if (cursor.id >= m_nodes)
                return fault(error, "names block " + std::to_string(number) + ": damaged"), 0;
            keep(cursor.id);
            if (count > max)
                return count;
        }
        if (broken)
            return fault(error, "names block " + std::to_string(number) + ": damaged"), 0;
    }
    return count;
}

std::string LinkIndex::name(quint32 id) const
{
    return name(id, nullptr);
}

std::string LinkIndex::name(quint32 id, ReadError *error) const
{
    if (!m_open || id >= m_nodes)
        return {};
    std::string out;
    if (!entry(id, &out, nullptr, error))
        return {};
    return out;
}

quint64 LinkIndex::hostCount(quint32 id) const
{
    return hostCount(id, nullptr);
}

quint64 LinkIndex::hostCount(quint32 id, ReadError *error) const
{
    // Host counts belong to the domain level; at the host level the answer is 0 without a read and
    // without a fault.
    if (!m_open || m_level != GraphLevel::Domain || id >= m_nodes)
        return 0;
    quint64 hosts = 0;
    if (!entry(id, nullptr, &hosts, error))
        return 0;
    return hosts;
}

// Reads nothing, since the id is itself the position that rankOf() takes. With 1,000,000 nodes, id
// 999 gets 10 * (1 - 3 / 6) = 5.
int LinkIndex::rank(quint32 id) const
{
    return rankOf(id, m_nodes);
}

bool LinkIndex::listBytes(const Head &h, std::uint64_t from, std::size_t size, std::string *out, ReadError *error) const
{
    out->clear();
    // Copies part by part: 24 bytes from offset 3990 take 10 from part 0 and 14 from part 1. A
    // part is fetched when first needed and then kept in `h`, so segments that share one do not
    // read it twice. Part 0 is already there, put in by head().
    for (std::uint64_t at = from; at < from + size;) {
        const std::uint64_t number = at / kInlinkPartBytes;
        auto it = h.parts.find(number);
        if (it == h.parts.end()) {
            std::string part;
            StoreError e;
            if (number > 0xffffffffu || !m_store.get(m_inlinks, partKey(h.id, std::uint32_t(number)), &part, &e))
                return fault(error,
                    "inlinks of node " + std::to_string(h.id) + " part " + std::to_string(number)
                        + (e.failed() ? ": " + e.what : ": missing"));
            it = h.parts.emplace(number, std::move(part)).first;
        }
        const std::string &part = it->second;
        const std::uint64_t offset = at - number * kInlinkPartBytes;
        // Every part but the last is whole, and the last reaches as far as the list does.
        if (part.size() > kInlinkPartBytes || offset >= part.size())
            return fault(error, "inlinks of node " + std::to_string(h.id) + ": damaged");
        const std::size_t take = std::size_t(std::min<std::uint64_t>(part.size() - offset, from + size - at));
        out->append(part, std::size_t(offset), take);
        at += take;
    }
    return true;
}

bool LinkIndex::listSize(const Head &h, std::uint64_t *size, ReadError *error) const
{
    if (h.size) {
        *size = *h.size;
        return true;
    }
    // The last segment begins in its part or the next: the list ends in the first part short of whole, or
    // before the first part missing.
    std::string entry;
    // Starting at the last segment spares reading the parts between. Its skip entry is number
    // segments - 2, as segment 0 has none, and the offset lies 4 bytes in, behind the id.
    std::uint64_t lastStart = 0;
    if (h.segments > 1) {
        if (!listBytes(h, h.skipAt + (h.segments - 2) * 12 + 4, 4, &entry, error))
            return false;
        lastStart = readU32(reinterpret_cast<const unsigned char *>(entry.data()));
    }
    // A list of 9000 bytes ends in part 2 with 1000 bytes, giving 2 * 4000 + 1000. One of 8000 has
    // two whole parts and no part 2, giving 2 * 4000. An absent part is therefore an ordinary end
    // here, while a store error is a fault.
    for (std::uint64_t number = (h.dataAt + lastStart) / kInlinkPartBytes;; ++number) {
        auto it = h.parts.find(number);
        if (it == h.parts.end()) {
            std::string part;
            StoreError e;
            const bool found
                = number <= 0xffffffffu && m_store.get(m_inlinks, partKey(h.id, std::uint32_t(number)), &part, &e);
            if (e.failed())
                return fault(error, "inlinks of node " + std::to_string(h.id) + ": " + e.what);
            if (!found) {
                if (number == 0)
                    return fault(error, "inlinks of node " + std::to_string(h.id) + ": missing");
                h.size = number * kInlinkPartBytes;
                break;
            }
            it = h.parts.emplace(number, std::move(part)).first;
        }
        if (it->second.size() > kInlinkPartBytes)
            return fault(error, "inlinks of node " + std::to_string(h.id) + ": damaged");
        if (it->second.size() < kInlinkPartBytes) {
            h.size = number * kInlinkPartBytes + it->second.size();
            break;
        }
    }
    // Callers subtract dataAt from the size to get the length of the data, which would wrap if the
    // list ended before its data began.
    if (*h.size < h.dataAt)
        return fault(error, "inlinks of node " + std::to_string(h.id) + ": damaged");
    *size = *h.size;
    return true;
}

bool LinkIndex::head(quint32 id, std::string bytes, Head *out, ReadError *error) const
{
    const auto where = [id] { return "inlinks of node " + std::to_string(id); };
    const std::size_t size = bytes.size();
    if (size < 6 || size > kInlinkPartBytes)
        return fault(error, where() + ": damaged");
    const auto *begin = reinterpret_cast<const unsigned char *>(bytes.data());
    const unsigned char *end = begin + size;
    const unsigned char *p = begin + 4;
    std::uint64_t count = 0;
    std::uint64_t back = 0;
    // The count is held to the edges of the whole graph before sizes are derived from it, and
    // `back` to the id, so that the subtraction below cannot pass 0. A list of node 120 with back
    // 20 follows the list of node 100.
    if (!readVarint(&p, end, &count) || count == 0 || count > m_edges || !readVarint(&p, end, &back) || back > id)
        return fault(error, where() + ": damaged");
    const std::size_t countSize = std::size_t(p - begin - 4);
    const std::uint64_t segments = (count + kInlinkSegment - 1) / kInlinkSegment;
    out->id = id;
    out->previous = back == 0 ? std::nullopt : std::optional<quint32>(id - quint32(back));
    out->count = count;
    out->segments = segments;
    out->skipAt = std::uint64_t(p - begin);
    out->dataAt = out->skipAt + (segments - 1) * 12;
    out->parts.clear();
    out->size.reset();
    // Copied before `bytes` is moved into the parts: a short string keeps its characters inside
    // itself, so `begin` may no longer point at them after the move.
    const std::string count0(reinterpret_cast<const char *>(begin + 4), countSize);
    const std::uint32_t check = readU32(begin);
    out->parts.emplace(0, std::move(bytes));
    // The first segment ends where the second starts, which is the offset in the first skip entry.
    // A list of one segment has no entry, so its data runs to the end of the list.
    std::uint64_t first = 0;
    std::string entry, data;
    if (segments > 1) {
        if (!listBytes(*out, out->skipAt + 4, 4, &entry, error))
            return false;
        first = readU32(reinterpret_cast<const unsigned char *>(entry.data()));
    } else {
        std::uint64_t total = 0;
        if (!listSize(*out, &total, error))
            return false;
        first = total - out->dataAt;
    }
    // A 32-bit number takes at most 5 bytes as a varint, so a segment has at most 128 * 5 = 640
    // bytes; a larger size is refused before anything is read for it.
    if (first > std::uint64_t(kInlinkSegment) * 5 || !listBytes(*out, out->dataAt, std::size_t(first), &data, error)
        || check
            != inlinkHeadCheck(id, reinterpret_cast<const unsigned char *>(count0.data()), countSize,
                reinterpret_cast<const unsigned char *>(data.data()), data.size()))
        return fault(error, where() + ": checksum mismatch");
    return true;
}

// Appends segment `number`'s sources, verified.
bool LinkIndex::segment(const Head &h, quint32 number, std::vector<quint32> *sources, ReadError *error) const
{
    const auto where
        = [&h, number] { return "inlinks of node " + std::to_string(h.id) + " segment " + std::to_string(number); };
    const auto u32 = [](const std::string &bytes, std::size_t at) {
        return readU32(reinterpret_cast<const unsigned char *>(bytes.data()) + at);
    };
    // The skip entries of this segment and the next: {id before, offset, checksum} each.
    std::string skip;
    // Entry n - 1 belongs to segment n. Of 3 segments, segment 0 needs entry 0 to know its end,
    // segment 1 needs entries 0 and 1, its own and the next, and segment 2 needs entry 1 and takes
    // its end from the list's size.
    const std::uint64_t firstEntry = number > 0 ? number - 1 : 0;
    const std::uint64_t entries = std::min<std::uint64_t>(h.segments - 1 - firstEntry, number > 0 ? 2 : 1);
    if (entries > 0 && !listBytes(h, h.skipAt + firstEntry * 12, std::size_t(entries * 12), &skip, error))
        return false;
    std::uint64_t from = 0, to = 0, previous = 0;
    if (number > 0) {
        previous = u32(skip, 0);
        from = u32(skip, 4);
    }
    if (number + 1 < h.segments) {
        // The next segment's offset is 4 bytes into its entry, which is the second one loaded (12
        // + 4 = 16), or for segment 0 the first.
        to = u32(skip, number > 0 ? 16 : 4);
    } else {
        std::uint64_t total = 0;
        if (!listSize(h, &total, error))
            return false;
        to = total - h.dataAt;
    }
    std::string data;
    if (from > to || to - from > std::uint64_t(kInlinkSegment) * 5
        || !listBytes(h, h.dataAt + from, std::size_t(to - from), &data, error))
        return fault(error, where() + ": damaged");
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
    // Segment 0 has no skip entry and is verified by head(), which must have succeeded before a
    // Head is used here.
    if (number > 0
        && u32(skip, 8)
            != inlinkSegmentCheck(
                h.id, number, reinterpret_cast<const unsigned char *>(skip.data()), bytes, data.size()))
        return fault(error, where() + ": checksum mismatch");
    const unsigned char *p = bytes;
    const unsigned char *end = bytes + data.size();
    // The last segment holds the remainder: of 300 sources, segment 2 has 300 - 256 = 44.
    const std::uint64_t n = std::min<std::uint64_t>(kInlinkSegment, h.count - std::uint64_t(number) * kInlinkSegment);
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t delta = 0;
        // A delta of 0 is valid in one place, the first source of the list, which may be node 0;
        // elsewhere it would repeat a source.
        if (!readVarint(&p, end, &delta) || (delta == 0 && (number > 0 || i > 0)) || previous + delta >= m_nodes)
            return fault(error, where() + ": damaged");
        previous += delta;
        sources->push_back(quint32(previous));
    }
    if (p != end)
        return fault(error, where() + ": damaged");
    return true;
}

// The store has no list for `id`: true when the list after it (or the meta data, past the last) says the one
// before it is below `id`, so that a damaged key, or a page stale or put in the wrong place, is not taken for a
// node without in-links.
bool LinkIndex::noInlinks(quint32 id, ReadError *error) const
{
    const auto where = [id] { return "inlinks of node " + std::to_string(id); };
    auto cursor = m_store.cursor(m_inlinks);
    StoreError e;
    if (!cursor.seek(idKey(id), &e) && e.failed())
        return fault(error, where() + ": " + e.what);
    if (!cursor.valid()) {
        // Past the last key there is no later list to ask, so the meta data answers instead.
        if (m_lastLinked && *m_lastLinked >= id)
            return fault(error, where() + ": missing");
        return true;
    }
    std::uint32_t next = 0;
    Head h;
    // The seek stops at the first key at or after `id`. A part key met here belongs to a list
    // whose head is gone, and readIdKey() refuses it for its 8 bytes.
    if (!readIdKey(cursor.key(), &next) || next <= id || !head(next, std::string(cursor.value()), &h, error))
        return fault(error, where() + ": the keys around it are damaged");
    // Say node 120 is the next with a list. If its back is 20, the list before it is that of node
    // 100, so node 110 has none. If its back is 10, a list was written for node 110 and is now
    // missing.
    if (h.previous && *h.previous >= id)
        return fault(error, where() + ": missing");
    return true;
}

quint64 LinkIndex::inlinks(quint32 id, quint64 start, quint32 max, std::vector<quint32> *out) const
{
    return inlinks(id, start, max, out, nullptr);
}

quint64 LinkIndex::inlinks(quint32 id, quint64 start, quint32 max, std::vector<quint32> *out, ReadError *error) const
{
    if (out)
        out->clear();
    if (!m_open || id >= m_nodes)
        return 0;
    std::string value;
    StoreError e;
    if (!m_store.get(m_inlinks, idKey(id), &value, &e)) {
        if (e.failed())
            return fault(error, "inlinks of node " + std::to_string(id) + ": " + e.what), 0;
        // The result is 0 either way; noInlinks() sets the error when a list ought to be there.
        noInlinks(id, error);
        return 0;
    }
    Head h;
    if (!head(id, std::move(value), &h, error))
        return 0;
    // Returns the total even when no page is wanted or the page starts past the end, so a null
    // `out` or a `max` of 0 serves to count the links.
    if (!out || max == 0 || start >= h.count)
        return h.count;
    const quint64 stop = std::min<quint64>(h.count, start + max);
    out->reserve(stop - start + kInlinkSegment);
    const quint64 firstSegment = start / kInlinkSegment;
    // Whole segments are read, because deltas are decoded from a segment's start. In a list of
    // 1000, start 100 and max 50 read segments 0 and 1, 256 sources; cutting to 150 and dropping
    // the first 100 leaves the 50 asked for.
    for (quint64 s = firstSegment; s * kInlinkSegment < stop; ++s) {
        if (!segment(h, quint32(s), out, error)) {
            // A page comes whole or not at all: sources from segments read before the fault are
            // dropped.
            out->clear();
            return 0;
        }
    }
    // The segments cover whole multiples of kInlinkSegment: keep [start, stop).
    const std::size_t skipFront = std::size_t(start - firstSegment * kInlinkSegment);
    out->resize(std::size_t(stop - firstSegment * kInlinkSegment));
    out->erase(out->begin(), out->begin() + std::ptrdiff_t(skipFront));
    return h.count;
}

quint64 LinkIndex::check(const std::function<void(const std::string &)> &damage, quint64 limit) const
{
    // Counts what is reported even past `limit`, after which `damage` is no longer called.
    quint64 found = 0;
    auto report = [&](const std::string &what) {
        if (found++ < limit)
            damage(what);
    };
    if (!m_open)
        return report("not open"), found;
    // Every block of every table read and verified first; the walks below then check what the blocks hold.
    m_store.check([&](const std::string &what) { report(what); }, limit);

    // Each node's ordinal, from the positions in id order; crossed out as its name is met. A node whose chunk
    // could not be read is not reported again for each name.
    constexpr quint32 kSeen = 0xffffffffu, kUnread = 0xfffffffeu;
    // Takes 4 bytes a node, so the memory for a check grows with the graph.
    std::vector<quint32> positions(m_nodes, kUnread);
    {
        auto cursor = m_store.cursor(m_positions);
        StoreError e;
        quint64 expected = 0;
        const quint64 chunks = (m_nodes + kPositionsPerChunk - 1) / kPositionsPerChunk;
        for (cursor.seek("", &e); cursor.valid() && expected < chunks; cursor.next(&e), ++expected) {
            std::uint32_t chunk = 0;
            if (!readIdKey(cursor.key(), &chunk) || chunk != expected) {
                report("positions chunk " + std::to_string(expected) + ": missing or out of place");
                break;
            }
            const auto *p = reinterpret_cast<const unsigned char *>(cursor.value().data());
            const std::size_t size = cursor.value().size();
            const quint64 count = std::min<quint64>(kPositionsPerChunk, m_nodes - expected * kPositionsPerChunk);
            if (size != 4 + 4 * count || readU32(p) != checksum(Db::Positions, chunk, p + 4, size - 4)) {
                report("positions chunk " + std::to_string(chunk) + ": checksum mismatch");
                // The nodes of this chunk stay at kUnread, and the walk goes on with the next
                // chunk.
                continue;
            }
            for (quint64 k = 0; k < count; ++k) {
                const quint32 position = readU32(p + 4 + 4 * k);
                if (position >= m_nodes)
                    report("positions chunk " + std::to_string(chunk) + ": damaged");
                else
                    positions[std::size_t(expected * kPositionsPerChunk + k)] = position;
            }
        }
        if (e.failed())
            report("positions: " + e.what);
        else if (expected < chunks)
            report("positions chunk " + std::to_string(expected) + ": missing");
        else if (cursor.valid())
            report("positions: more chunks than nodes");
    }

    // Names: every block in order, names ascending across blocks, each id once; the name index beside them.
    {
        auto names = m_store.cursor(m_names);
        auto index = m_store.cursor(m_nameIndex);
        StoreError e, ie;
        std::string last;
        quint64 ordinalNumber = 0;
        names.seek("", &e);
        index.seek("", &ie);
        for (quint64 b = 0; b < m_blocks; ++b) {
            const std::string where = "names block " + std::to_string(b);
            // Worked out afresh for each block, so that a damaged block does not shift the
            // ordinals expected in those after it.
            ordinalNumber = b * kNamesPerBlock;
            if (!names.valid()) {
                report(where + (e.failed() ? ": " + e.what : ": missing"));
                break;
            }
            std::uint32_t key = 0;
            BlockCursor cursor;
            ReadError be;
            if (!readIdKey(names.key(), &key) || key != b) {
                report(where + ": missing or out of place");
            } else if (!parseBlock(quint32(b), std::string(names.value()), &cursor, &be)) {
                report(be.what);
            } else {
                bool broken = false;
                bool first = true;
                while (cursor.next(&broken)) {
                    if (first) {
                        // The index cursor moves one entry for each block, beside the names
                        // cursor, so the entry here must carry this block's first name and number.
                        const auto *iv = reinterpret_cast<const unsigned char *>(index.value().data());
                        const bool indexOk = index.valid() && index.value().size() == 8 && readU32(iv + 4) == b
                            && index.key() == cursor.name
                            && readU32(iv)
                                == checksum(Db::NameIndex, quint32(b), index.key().data(), index.key().size());
                        if (!indexOk)
                            report("nameindex entry of names block " + std::to_string(b) + ": damaged or missing");
                    }
                    // `last` outlives the block, so a block's first name is compared with the last
                    // name read before it.
                    if ((!first || b > 0) && cursor.name <= last)
                        report(where + ": names out of order");
                    if (cursor.id >= m_nodes || positions[std::size_t(cursor.id)] == kSeen) {
                        report(where + ": node id " + std::to_string(cursor.id) + " out of range or twice");
                    } else {
                        const quint32 position = positions[std::size_t(cursor.id)];
                        if (position != kUnread && position != ordinalNumber)
                            report("position of node " + std::to_string(cursor.id) + ": disagrees with its name");
                        // Crossing the id out finds a second use of it, and leaves the ids without
                        // a name for the loop further down.
                        positions[std::size_t(cursor.id)] = kSeen;
                    }
                    last = cursor.name;
                    first = false;
                    ++ordinalNumber;
                }
                if (broken)
                    report(where + ": damaged");
            }
            names.next(&e);
            if (index.valid())
                index.next(&ie);
        }
        if (names.valid())
            report("names: more blocks than nodes");
        if (ie.failed())
            report("nameindex: " + ie.what);
    }
    for (quint64 id = 0; id < m_nodes; ++id) {
        if (positions[std::size_t(id)] != kSeen) {
            report("node " + std::to_string(id) + ": no name");
            // One report is enough: a single lost block would otherwise bring up to 32.
            break;
        }
    }

    // In-links: every list whole, its parts all there and no more, targets ascending, the total the meta data
    // says.
    {
        auto cursor = m_store.cursor(m_inlinks);
        StoreError se;
        std::optional<quint32> previous;
        quint64 edges = 0;
        std::vector<quint32> sources;
        // The parts of the list before: met after its head, and what its size needs.
        std::uint64_t partsMet = 0, partsNeeded = 0;
        const auto partsEnd = [&] {
            if (previous && partsMet != partsNeeded)
                report("inlinks of node " + std::to_string(*previous) + ": " + std::to_string(partsMet)
                    + " parts where its size needs " + std::to_string(partsNeeded));
        };
        for (cursor.seek("", &se); cursor.valid(); cursor.next(&se)) {
            std::uint32_t key = 0, part = 0;
            if (cursor.key().size() == 8 && readIdKey(cursor.key().substr(0, 4), &key)
                && readIdKey(cursor.key().substr(4), &part)) {
                // A part must belong to the list whose head was just met and carry the next
                // number. The head counts as part 0, so the first key of this kind has number 1.
                if (!previous || key != *previous || part != partsMet)
                    report("inlinks: a damaged key after node " + (previous ? std::to_string(*previous) : "-"));
                else
                    ++partsMet;
                continue;
            }
            if (!readIdKey(cursor.key(), &key) || key >= m_nodes || (previous && key <= *previous)) {
                report("inlinks: a damaged key after node " + (previous ? std::to_string(*previous) : "-"));
                continue;
            }
            partsEnd();
            Head h;
            ReadError e;
            const std::optional<quint32> before = previous;
            // Moves on even if this head turns out damaged, so that the list after it is compared
            // with the right id.
            previous = key;
            partsMet = 1;
            partsNeeded = 1;
            if (!head(key, std::string(cursor.value()), &h, &e)) {
                report(e.what);
                continue;
            }
            if (h.previous != before)
                report("inlinks of node " + std::to_string(key) + ": does not follow the list before");
            edges += h.count;
            for (quint64 s = 0; s < h.segments; ++s) {
                // `sources` gathers the whole list, so the last source of the segment before is at
                // segmentStart - 1. The skip entry must repeat it, or a page that starts at this
                // segment would decode to other ids than a walk from the front.
                const std::size_t segmentStart = sources.size();
                if (!segment(h, quint32(s), &sources, &e)) {
                    report(e.what);
                    break;
                }
                std::string entry;
                if (s > 0
                    && (!listBytes(h, h.skipAt + (s - 1) * 12, 4, &entry, &e)
                        || readU32(reinterpret_cast<const unsigned char *>(entry.data())) != sources[segmentStart - 1]))
                    report("inlinks of node " + std::to_string(key) + " segment " + std::to_string(s)
                        + ": does not follow the one before");
            }
            std::uint64_t size = 0;
            // Rounded up: 9000 bytes need 3 parts and 8000 need 2. partsEnd() sets this against
            // the parts the walk meets.
            if (listSize(h, &size, &e) && size > kInlinkPartBytes)
                partsNeeded = (size + kInlinkPartBytes - 1) / kInlinkPartBytes;
            sources.clear();
        }
        // Otherwise called when the next head is met, which does not happen for the last list.
        partsEnd();
        // The last list and the number of links are compared only if the walk came to its end
        // without a store error, which would put both out.
        if (se.failed())
            report("inlinks: " + se.what);
        else if (previous != m_lastLinked)
            report("inlinks: the last list is not the one the meta data names");
        else if (edges != m_edges)
            report("inlinks: " + std::to_string(edges) + " links where the meta data says " + std::to_string(m_edges));
    }
    return found;
}
