#pragma once
// What serve reads of a link graph: the index on disk, or a graph in memory where no index is needed.
#include "store/LinkIndex.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class LinkGraph
{
public:
    virtual ~LinkGraph() = default;
    virtual GraphLevel level() const = 0;
    virtual quint64 nodeCount() const = 0;
    virtual quint64 edgeCount() const = 0;
    virtual std::optional<quint32> find(std::string_view reversedName) const = 0;
    virtual std::string name(quint32 id) const = 0;
    virtual quint64 hostCount(quint32 id) const = 0; // 0 for the host level
    virtual int rank(quint32 id) const = 0;
    virtual quint64 inlinks(quint32 id, quint64 start, quint32 max, std::vector<quint32> *out) const = 0;
    // How the release named hosts; a graph that does not say drops www as the older releases did.
    virtual WwwNames www() const { return WwwNames::Dropped; }
};

class EmptyGraph final : public LinkGraph
{
public:
    GraphLevel level() const override { return GraphLevel::Host; }
    quint64 nodeCount() const override { return 0; }
    quint64 edgeCount() const override { return 0; }
    std::optional<quint32> find(std::string_view) const override { return std::nullopt; }
    std::string name(quint32) const override { return {}; }
    quint64 hostCount(quint32) const override { return 0; }
    int rank(quint32) const override { return 0; }
    quint64 inlinks(quint32, quint64, quint32, std::vector<quint32> *out) const override
    {
        if (out)
            out->clear();
        return 0;
    }
};

// Reads an index, keeping the first fault any read met (damage() says what), so that the request can fail
// as a whole instead of answering as if the value were absent.
class IndexGraph final : public LinkGraph
{
public:
    explicit IndexGraph(const LinkIndex &index)
        : m_index(index)
    { }
    GraphLevel level() const override { return m_index.level(); }
    quint64 nodeCount() const override { return m_index.nodeCount(); }
    quint64 edgeCount() const override { return m_index.edgeCount(); }
    std::optional<quint32> find(std::string_view reversedName) const override
    {
        ReadError error;
        const auto id = m_index.find(reversedName, &error);
        return keep(error) ? id : std::nullopt;
    }
    std::string name(quint32 id) const override
    {
        ReadError error;
        std::string name = m_index.name(id, &error);
        return keep(error) ? name : std::string();
    }
    quint64 hostCount(quint32 id) const override
    {
        ReadError error;
        const quint64 hosts = m_index.hostCount(id, &error);
        return keep(error) ? hosts : 0;
    }
    WwwNames www() const override { return m_index.www(); }
    int rank(quint32 id) const override { return m_index.rank(id); }
    quint64 inlinks(quint32 id, quint64 start, quint32 max, std::vector<quint32> *out) const override
    {
        ReadError error;
        const quint64 count = m_index.inlinks(id, start, max, out, &error);
        return keep(error) ? count : 0;
    }
    // What the first damaged read found; "" when none was.
    std::string damage() const
    {
        std::lock_guard lock(m_mutex);
        return m_damage;
    }

private:
    bool keep(const ReadError &error) const
    {
        if (!error.failed())
            return true;
        std::lock_guard lock(m_mutex);
        if (m_damage.empty())
            m_damage = error.what;
        return false;
    }

    const LinkIndex &m_index;
    mutable std::mutex m_mutex;
    mutable std::string m_damage;
};
