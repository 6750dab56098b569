#include "store/IndexWriter.h"

#include "store/IndexFormat.h"

#include <QFile>
#include <lmdb.h>

namespace {
// The map only reserves address space; the file grows with what is written.
constexpr std::size_t kMapSize = std::size_t(1) << 40;
// Committing now and then keeps a write transaction's dirty pages, which LMDB holds in memory, bounded.
constexpr std::uint64_t kCommitBytes = 64u << 20;
} // namespace

IndexWriter::~IndexWriter()
{
    close();
}

void IndexWriter::close()
{
    abort();
    if (m_env)
        mdb_env_close(m_env);
    m_env = nullptr;
}

bool IndexWriter::check(int rc, const char *what)
{
    if (rc == MDB_SUCCESS)
        return true;
    if (m_error.isEmpty())
        m_error = QStringLiteral("writing the index (%1): %2")
                      .arg(QLatin1String(what), QString::fromLocal8Bit(mdb_strerror(rc)));
    return false;
}

void IndexWriter::abort()
{
    if (m_txn)
        mdb_txn_abort(m_txn);
    m_txn = nullptr;
}

bool IndexWriter::create(const QString &folder, QString *error)
{
    auto done = [&](bool ok) {
        if (!ok && error)
            *error = m_error;
        return ok;
    };
    if (!check(mdb_env_create(&m_env), "create")) {
        m_env = nullptr;
        return done(false);
    }
    mdb_env_set_maxdbs(m_env, IndexFormat::kMaxDbs);
    mdb_env_set_mapsize(m_env, kMapSize);
    // The reader table is made by whoever opens the store first; serve may have many threads reading.
    mdb_env_set_maxreaders(m_env, 1024);
    // The build writes into a folder nobody reads yet and syncs once at the end.
    return done(
        check(mdb_env_open(m_env, QFile::encodeName(folder).constData(), MDB_NOSYNC | MDB_NOMETASYNC, 0644), "open"));
}

bool IndexWriter::begin(const char *name, unsigned flags)
{
    if (!commit())
        return false;
    if (!check(mdb_txn_begin(m_env, nullptr, 0, &m_txn), "begin"))
        return false;
    MDB_dbi dbi = 0;
    if (!check(mdb_dbi_open(m_txn, name, MDB_CREATE | flags, &dbi), name))
        return false;
    m_dbi = dbi;
    return true;
}

bool IndexWriter::commit()
{
    if (!m_txn)
        return true;
    MDB_txn *txn = m_txn;
    m_txn = nullptr;
    m_pending = 0;
    return check(mdb_txn_commit(txn), "commit");
}

bool IndexWriter::put(const void *key, std::size_t keySize, std::string_view value)
{
    if (!m_txn)
        return check(EINVAL, "no open database");
    MDB_val k { keySize, const_cast<void *>(key) };
    MDB_val v { value.size(), const_cast<char *>(value.data()) };
    if (!check(mdb_put(m_txn, m_dbi, &k, &v, MDB_APPEND), "put"))
        return false;
    m_pending += keySize + value.size() + 16;
    if (m_pending < kCommitBytes)
        return true;
    // Continue the same database in a fresh transaction.
    const MDB_dbi dbi = m_dbi;
    if (!commit() || !check(mdb_txn_begin(m_env, nullptr, 0, &m_txn), "begin"))
        return false;
    m_dbi = dbi;
    return true;
}

bool IndexWriter::putMeta(std::string_view key, std::string_view value)
{
    // Meta keys come in any order, so no MDB_APPEND here.
    if (!commit() || !check(mdb_txn_begin(m_env, nullptr, 0, &m_txn), "begin"))
        return false;
    MDB_dbi dbi = 0;
    if (!check(mdb_dbi_open(m_txn, IndexFormat::kMetaDb, MDB_CREATE, &dbi), "meta"))
        return false;
    MDB_val k { key.size(), const_cast<char *>(key.data()) };
    MDB_val v { value.size(), const_cast<char *>(value.data()) };
    if (!check(mdb_put(m_txn, dbi, &k, &v, 0), "meta"))
        return false;
    return commit();
}

bool IndexWriter::beginNames()
{
    return begin(IndexFormat::kNamesDb, 0);
}

bool IndexWriter::putName(std::string_view name, std::uint32_t id)
{
    const unsigned char bytes[4] = { static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
        static_cast<unsigned char>(id >> 16), static_cast<unsigned char>(id >> 24) };
    return put(name.data(), name.size(), std::string_view(reinterpret_cast<const char *>(bytes), 4));
}

bool IndexWriter::beginNodes()
{
    return begin(IndexFormat::kNodesDb, MDB_INTEGERKEY);
}

bool IndexWriter::putNode(std::uint32_t id, std::string_view value)
{
    unsigned int key = id;
    return put(&key, sizeof key, value);
}

bool IndexWriter::beginInlinks()
{
    return begin(IndexFormat::kInlinksDb, MDB_INTEGERKEY);
}

bool IndexWriter::putInlinks(std::uint32_t id, std::string_view value)
{
    unsigned int key = id;
    return put(&key, sizeof key, value);
}

bool IndexWriter::finish()
{
    if (!commit())
        return false;
    return check(mdb_env_sync(m_env, 1), "sync");
}
