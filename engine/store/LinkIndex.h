// Read access to an index built by `quorvane-engine index`; safe to share between threads.
#pragma once

#include <QString>
#include <QtGlobal>
#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct MDB_env;
struct MDB_txn;

enum class GraphLevel
{
    Host,
    Domain
};

class LinkIndex
{
public:
    LinkIndex() = default;
    ~LinkIndex();
    LinkIndex(const LinkIndex &) = delete;
    LinkIndex &operator=(const LinkIndex &) = delete;

    // Fails on a missing folder, a half-built index or one of another format.
    bool open(const QString &folder, QString *error);
    bool isOpen() const { return m_env != nullptr; }

    GraphLevel level() const { return m_level; }
    quint64 nodeCount() const { return m_nodes; }
    quint64 edgeCount() const { return m_edges; }
    QString source() const { return m_source; }
    // A value of the index's meta data ("built", "source", ...); nullopt when the index has none.
    std::optional<std::string> meta(std::string_view key) const;

    std::optional<quint32> find(std::string_view reversedName) const;
    // The reversed name, "" if out of range.
    std::string name(quint32 id) const;
    // Number of hosts of a domain-level node; 0 for the host level or out of range.
    quint64 hostCount(quint32 id) const;
    int rank(quint32 id) const;
    // Total in-link count of `id`; fills `out` with at most `max` in-linking ids from position `start`,
    // best-ranked first.
    quint64 inlinks(quint32 id, quint64 start, quint32 max, std::vector<quint32> *out) const;

private:
    class PooledTxn;
    void close();
    QString readMeta();
    std::string nodeValue(quint32 id) const;

    MDB_env *m_env = nullptr;
    unsigned m_meta = 0;
    unsigned m_names = 0;
    unsigned m_nodesDb = 0;
    unsigned m_inlinks = 0;
    GraphLevel m_level = GraphLevel::Host;
    quint64 m_nodes = 0;
    quint64 m_edges = 0;
    QString m_source;
    // Read transactions kept reset between calls. Beginning a new one takes LMDB's reader-table lock,
    // which serialises concurrent readers; renewing a reset one does not. A thread starts at a slot of
    // its own, so threads do not meet on one lock or one cache line.
    struct alignas(64) TxnSlot
    {
        std::atomic<MDB_txn *> txn { nullptr };
    };
    mutable std::array<TxnSlot, 64> m_txnSlots;
};
