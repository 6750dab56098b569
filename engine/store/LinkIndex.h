// Read access to an index built by `quorvane-engine index`; safe to share between threads.
//
// Every value read is verified against its checksum. The calls that take a ReadError report a damaged value or
// a failed read there, naming what was read; the calls without one answer as if the value were absent.
#pragma once

#include "error/EngineError.h"
#include "store/Segment.h"

#include <QString>
#include <QtGlobal>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class SegmentStore;

enum class GraphLevel
{
    Host,
    Domain
};

// Whether a release kept the leading "www." of host names (from cc-main-2025-26-nov-dec-jan on) or dropped it
// from hosts of three or more labels (before).
enum class WwwNames
{
    Dropped,
    Kept
};

class LinkIndex
{
public:
    LinkIndex();
    ~LinkIndex();
    LinkIndex(const LinkIndex &) = delete;
    LinkIndex &operator=(const LinkIndex &) = delete;

    // Fails on a missing folder, a half-built or truncated index or one of another format.
    bool open(const QString &folder, QString *error);
    bool isOpen() const { return m_open; }

    GraphLevel level() const { return m_level; }
    quint64 nodeCount() const { return m_nodes; }
    quint64 edgeCount() const { return m_edges; }
    QString source() const { return m_source; }
    // As the build learnt it; an index built before that was known goes by its release's name.
    WwwNames www() const { return m_www; }
    // A value of the index's meta data ("built", "source", ...); nullopt when the index has none.
    std::optional<std::string> meta(std::string_view key) const;

    std::optional<quint32> find(std::string_view reversedName) const;
    std::optional<quint32> find(std::string_view reversedName, ReadError *error) const;
    // The node named `reversedName` and those whose names begin with it and a dot (a domain's hosts): at most `max`
    // of them in `out`; the count found, which stops past `max`.
    quint64 idsUnder(std::string_view reversedName, quint64 max, std::vector<quint32> *out) const;
    quint64 idsUnder(std::string_view reversedName, quint64 max, std::vector<quint32> *out, ReadError *error) const;
    // The reversed name, "" if out of range.
    std::string name(quint32 id) const;
    std::string name(quint32 id, ReadError *error) const;
    // Number of hosts of a domain-level node; 0 for the host level or out of range.
    quint64 hostCount(quint32 id) const;
    quint64 hostCount(quint32 id, ReadError *error) const;
    int rank(quint32 id) const;
    // Total in-link count of `id`; fills `out` with at most `max` in-linking ids from position `start`,
    // best-ranked first. Costs the page, not its offset.
    quint64 inlinks(quint32 id, quint64 start, quint32 max, std::vector<quint32> *out) const;
    quint64 inlinks(quint32 id, quint64 start, quint32 max, std::vector<quint32> *out, ReadError *error) const;

    // Reads the whole index and calls `damage` once for each damaged thing found (at most `limit` times; the
    // rest are only counted). Returns the number found.
    quint64 check(const std::function<void(const std::string &)> &damage, quint64 limit = 100) const;

private:
    class Cache;
    struct Head;
    struct BlockCursor;
    void close();
    QString readMeta();
    bool fault(ReadError *error, std::string what) const;
    bool blockOf(std::string_view reversedName, quint32 *number, ReadError *error) const;
    bool block(quint32 number, BlockCursor *out, ReadError *error) const;
    // `out` takes the bytes of the block as stored under its key.
    bool parseBlock(quint32 number, std::string bytes, BlockCursor *out, ReadError *error) const;
    bool ordinal(quint32 id, quint32 *out, ReadError *error) const;
    bool entry(quint32 id, std::string *name, quint64 *hosts, ReadError *error) const;
    // `out` takes the bytes of the list as stored.
    bool head(quint32 id, std::string bytes, Head *out, ReadError *error) const;
    bool segment(const Head &head, quint32 number, std::vector<quint32> *sources, ReadError *error) const;
    // Bytes [from, from + size) of a list as stored, from the parts they lie in.
    bool listBytes(const Head &head, std::uint64_t from, std::size_t size, std::string *out, ReadError *error) const;
    // The stored list's size in bytes, from its last parts.
    bool listSize(const Head &head, std::uint64_t *size, ReadError *error) const;
    bool noInlinks(quint32 id, ReadError *error) const;
    bool read(int table, std::string_view key, std::string *value, const char *what, ReadError *error) const;

    SegmentStore m_store;
    bool m_open = false;
    int m_names = -1;
    int m_nameIndex = -1;
    int m_positions = -1;
    int m_inlinks = -1;
    GraphLevel m_level = GraphLevel::Host;
    quint64 m_nodes = 0;
    quint64 m_edges = 0;
    quint64 m_blocks = 0;
    std::optional<quint32> m_lastLinked;
    QString m_source;
    WwwNames m_www = WwwNames::Dropped;
    std::map<std::string, std::string, std::less<>> m_metaValues;
    // Names blocks and positions chunks read before: a results page reads a hundred of each, and the
    // best-linked nodes recur across pages.
    std::unique_ptr<Cache> m_cache;
};
