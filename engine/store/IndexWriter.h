// Writes the index's LMDB environment in one folder, each database in ascending key order.
#pragma once

#include <QString>
#include <cstdint>
#include <string_view>

struct MDB_env;
struct MDB_txn;

class IndexWriter
{
public:
    IndexWriter() = default;
    ~IndexWriter();
    IndexWriter(const IndexWriter &) = delete;
    IndexWriter &operator=(const IndexWriter &) = delete;

    bool create(const QString &folder, QString *error);
    // Every put goes to the end of its database; keys must come in ascending order. All calls of one
    // writer must come from the thread that began the current database.
    bool putMeta(std::string_view key, std::string_view value);
    bool beginNames();
    bool putName(std::string_view name, std::uint32_t id);
    bool beginNodes();
    bool putNode(std::uint32_t id, std::string_view value);
    bool beginInlinks();
    bool putInlinks(std::uint32_t id, std::string_view value);
    // Ends the current database, so that another thread may begin the next.
    bool commit();
    // Commits what is open and forces it to disk.
    bool finish();
    void close();
    QString errorString() const { return m_error; }

private:
    bool begin(const char *name, unsigned flags);
    bool put(const void *key, std::size_t keySize, std::string_view value);
    bool check(int rc, const char *what);
    void abort();

    MDB_env *m_env = nullptr;
    MDB_txn *m_txn = nullptr;
    unsigned m_dbi = 0;
    unsigned m_meta = 0;
    bool m_metaOpen = false;
    std::uint64_t m_pending = 0;
    QString m_error;
};
