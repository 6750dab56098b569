#include "store/LinkIndex.h"

#include "store/IndexFormat.h"

#include <QDir>
#include <QFileInfo>
#include <cstring>
#include <functional>
#include <lmdb.h>
#include <thread>

namespace {

// A read transaction for one call; MDB_NOTLS lets any thread hold one.
class ReadTxn
{
public:
    explicit ReadTxn(MDB_env *env)
    {
        if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &m_txn) != MDB_SUCCESS)
            m_txn = nullptr;
    }
    ~ReadTxn()
    {
        if (m_txn)
            mdb_txn_abort(m_txn);
    }
    ReadTxn(const ReadTxn &) = delete;
    ReadTxn &operator=(const ReadTxn &) = delete;
    MDB_txn *get() const { return m_txn; }
    bool commit()
    {
        MDB_txn *txn = m_txn;
        m_txn = nullptr;
        return txn && mdb_txn_commit(txn) == MDB_SUCCESS;
    }

private:
    MDB_txn *m_txn = nullptr;
};

} // namespace

// A read transaction for one call, taken from the index's pool and put back reset.
class LinkIndex::PooledTxn
{
public:
    explicit PooledTxn(const LinkIndex &index)
        : m_index(index)
        , m_home(std::hash<std::thread::id>()(std::this_thread::get_id()))
    {
        auto &pool = index.m_txnSlots;
        for (std::size_t k = 0; k < pool.size() && !m_txn; ++k)
            m_txn = pool[(m_home + k) % pool.size()].txn.exchange(nullptr, std::memory_order_acquire);
        if (m_txn && mdb_txn_renew(m_txn) != MDB_SUCCESS) {
            mdb_txn_abort(m_txn);
            m_txn = nullptr;
        }
        if (!m_txn && mdb_txn_begin(index.m_env, nullptr, MDB_RDONLY, &m_txn) != MDB_SUCCESS)
            m_txn = nullptr;
    }
    ~PooledTxn()
    {
        if (!m_txn)
            return;
        mdb_txn_reset(m_txn);
        auto &pool = m_index.m_txnSlots;
        for (std::size_t k = 0; k < pool.size(); ++k) {
            MDB_txn *empty = nullptr;
            if (pool[(m_home + k) % pool.size()].txn.compare_exchange_strong(
                    empty, m_txn, std::memory_order_release, std::memory_order_relaxed))
                return;
        }
        mdb_txn_abort(m_txn); // more threads at once than slots
    }
    PooledTxn(const PooledTxn &) = delete;
    PooledTxn &operator=(const PooledTxn &) = delete;
    MDB_txn *get() const { return m_txn; }

private:
    const LinkIndex &m_index;
    std::size_t m_home;
    MDB_txn *m_txn = nullptr;
};

namespace {

bool getValue(MDB_txn *txn, MDB_dbi dbi, std::string_view key, MDB_val *value)
{
    MDB_val k { key.size(), const_cast<char *>(key.data()) };
    return mdb_get(txn, dbi, &k, value) == MDB_SUCCESS;
}

bool getById(MDB_txn *txn, MDB_dbi dbi, quint32 id, MDB_val *value)
{
    unsigned int key = id;
    MDB_val k { sizeof key, &key };
    return mdb_get(txn, dbi, &k, value) == MDB_SUCCESS;
}

QString lmdbError(int rc)
{
    return QString::fromLocal8Bit(mdb_strerror(rc));
}

} // namespace

LinkIndex::~LinkIndex()
{
    close();
}

void LinkIndex::close()
{
    for (TxnSlot &slot : m_txnSlots) {
        if (MDB_txn *txn = slot.txn.exchange(nullptr))
            mdb_txn_abort(txn);
    }
    if (m_env)
        mdb_env_close(m_env);
    m_env = nullptr;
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
    if (!QFileInfo::exists(QDir(folder).filePath(QStringLiteral("data.mdb"))))
        return fail(QStringLiteral("not an index (no data.mdb)"));
    int rc = mdb_env_create(&m_env);
    if (rc != MDB_SUCCESS) {
        m_env = nullptr;
        return fail(lmdbError(rc));
    }
    mdb_env_set_maxdbs(m_env, IndexFormat::kMaxDbs);
    mdb_env_set_maxreaders(m_env, 1024);
    rc = mdb_env_open(m_env, QFile::encodeName(folder).constData(), MDB_RDONLY | MDB_NOTLS, 0644);
    if (rc != MDB_SUCCESS)
        return fail(lmdbError(rc));

    const QString why = readMeta();
    if (!why.isEmpty())
        return fail(why);
    return true;
}

// "" when the meta data and the databases are there.
QString LinkIndex::readMeta()
{
    ReadTxn txn(m_env);
    if (!txn.get())
        return QStringLiteral("cannot start a read transaction");
    MDB_dbi meta = 0;
    if (mdb_dbi_open(txn.get(), IndexFormat::kMetaDb, 0, &meta) != MDB_SUCCESS)
        return QStringLiteral("not an index (no meta)");
    auto metaValue = [&](const char *key) -> std::optional<std::string> {
        MDB_val v;
        if (!getValue(txn.get(), meta, key, &v))
            return std::nullopt;
        return std::string(static_cast<const char *>(v.mv_data), v.mv_size);
    };
    const auto format = metaValue("format");
    if (!format)
        return QStringLiteral("not an index (no format)");
    if (*format != IndexFormat::kFormatVersion)
        return QStringLiteral("index format %1, this program reads format %2")
            .arg(QString::fromStdString(*format), QLatin1String(IndexFormat::kFormatVersion));
    const auto level = metaValue("level");
    if (level == "host")
        m_level = GraphLevel::Host;
    else if (level == "domain")
        m_level = GraphLevel::Domain;
    else
        return QStringLiteral("index without a graph level");
    bool okNodes = false, okEdges = false;
    m_nodes = QByteArray::fromStdString(metaValue("nodes").value_or("")).toULongLong(&okNodes);
    m_edges = QByteArray::fromStdString(metaValue("edges").value_or("")).toULongLong(&okEdges);
    if (!okNodes || !okEdges)
        return QStringLiteral("index without node and edge counts");
    m_source = QString::fromStdString(metaValue("source").value_or(""));
    if (mdb_dbi_open(txn.get(), IndexFormat::kNamesDb, 0, &m_names) != MDB_SUCCESS
        || mdb_dbi_open(txn.get(), IndexFormat::kNodesDb, MDB_INTEGERKEY, &m_nodesDb) != MDB_SUCCESS
        || mdb_dbi_open(txn.get(), IndexFormat::kInlinksDb, MDB_INTEGERKEY, &m_inlinks) != MDB_SUCCESS)
        return QStringLiteral("index is missing a database");
    m_meta = meta;
    // The database handles outlive only a committed transaction.
    if (!txn.commit())
        return QStringLiteral("cannot keep the database handles");
    return QString();
}

std::optional<std::string> LinkIndex::meta(std::string_view key) const
{
    if (!m_env)
        return std::nullopt;
    PooledTxn txn(*this);
    MDB_val v;
    if (!txn.get() || !getValue(txn.get(), m_meta, key, &v))
        return std::nullopt;
    return std::string(static_cast<const char *>(v.mv_data), v.mv_size);
}

std::optional<quint32> LinkIndex::find(std::string_view reversedName) const
{
    if (!m_env || reversedName.empty() || reversedName.size() > IndexFormat::kMaxNameBytes)
        return std::nullopt;
    PooledTxn txn(*this);
    MDB_val v;
    if (!txn.get() || !getValue(txn.get(), m_names, reversedName, &v) || v.mv_size != 4)
        return std::nullopt;
    const auto *b = static_cast<const unsigned char *>(v.mv_data);
    return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
}

std::string LinkIndex::nodeValue(quint32 id) const
{
    if (!m_env || id >= m_nodes)
        return {};
    PooledTxn txn(*this);
    MDB_val v;
    if (!txn.get() || !getById(txn.get(), m_nodesDb, id, &v))
        return {};
    return std::string(static_cast<const char *>(v.mv_data), v.mv_size);
}

std::string LinkIndex::name(quint32 id) const
{
    std::string value = nodeValue(id);
    if (m_level == GraphLevel::Domain) {
        const auto tab = value.find('\t');
        if (tab != std::string::npos)
            value.resize(tab);
    }
    return value;
}

quint64 LinkIndex::hostCount(quint32 id) const
{
    if (m_level != GraphLevel::Domain)
        return 0;
    const std::string value = nodeValue(id);
    const auto tab = value.find('\t');
    return tab == std::string::npos ? 0 : QByteArray::fromStdString(value.substr(tab + 1)).toULongLong();
}

int LinkIndex::rank(quint32 id) const
{
    return IndexFormat::rankOf(id, m_nodes);
}

quint64 LinkIndex::inlinks(quint32 id, quint64 start, quint32 max, std::vector<quint32> *out) const
{
    if (out)
        out->clear();
    if (!m_env)
        return 0;
    PooledTxn txn(*this);
    MDB_val v;
    if (!txn.get() || !getById(txn.get(), m_inlinks, id, &v))
        return 0;
    const auto *p = static_cast<const unsigned char *>(v.mv_data);
    const unsigned char *end = p + v.mv_size;
    std::uint64_t count = 0;
    if (!IndexFormat::readVarint(&p, end, &count))
        return 0;
    if (!out || max == 0 || start >= count)
        return count;
    const quint64 stop = std::min<quint64>(count, start + max);
    out->reserve(stop - start);
    std::uint64_t current = 0;
    for (quint64 i = 0; i < stop; ++i) {
        std::uint64_t delta = 0;
        if (!IndexFormat::readVarint(&p, end, &delta))
            break;
        current += delta;
        if (i >= start)
            out->push_back(quint32(current));
    }
    return count;
}
