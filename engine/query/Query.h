#pragma once
// What the questions over a whole index share: an address matched to its node the way link: queries are,
// and what an index says about itself.
#include "error/EngineError.h"
#include "query/Scope.h"
#include "store/LinkIndex.h"
#include "store/NameMatch.h"

#include <QString>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The release an index was built from, as its meta data records it.
struct IndexInfo
{
    GraphLevel level = GraphLevel::Host;
    QString release; // the release folder's name
    QString built; // ISO date and time of the build, UTC
    quint64 nodes = 0;
    quint64 edges = 0;
    // How the release names www hosts ("kept" or "dropped"); empty where nothing says.
    std::string wwwConvention;
    std::string wwwReason; // what the build saw that decided it
    std::string format; // the index format's version
    qint64 bytes = -1; // the data file's size; -1 when unknown
};

const char *wwwName(WwwNames www);

IndexInfo indexInfo(const LinkIndex &index);
// One "label value" line each: release, level, nodes, links, www rule and reason, format, size, built.
QString indexInfoText(const IndexInfo &info);
const char *levelName(GraphLevel level);

// Why two indexes cannot be compared; "" when they can.
QString comparisonRefusal(const IndexInfo &before, const IndexInfo &after);
// Whether release `a` ends after release `b` by the months their names give; false where a name gives none.
bool newerRelease(const IndexInfo &a, const IndexInfo &b);
// What a comparison's answer says of its releases: swapped (given newest first), and joined by site.
std::vector<std::string> comparisonNotes(const IndexInfo &older, const IndexInfo &newer, bool swapped);

// An index read for one question: every read reports damage, and the first one met is kept (damage() says
// what), so that the question fails as a whole instead of counting a damaged value as absent.
class CheckedIndex
{
public:
    explicit CheckedIndex(const LinkIndex &index)
        : m_index(index)
    { }
    GraphLevel level() const { return m_index.level(); }
    WwwNames www() const { return m_index.www(); }
    quint64 nodeCount() const { return m_index.nodeCount(); }
    quint64 edgeCount() const { return m_index.edgeCount(); }
    std::optional<quint32> find(std::string_view reversedName) const
    {
        ReadError error;
        const auto id = m_index.find(reversedName, &error);
        return keep(error) ? id : std::nullopt;
    }
    quint64 idsUnder(std::string_view reversedName, quint64 max, std::vector<quint32> *out) const
    {
        ReadError error;
        const quint64 count = m_index.idsUnder(reversedName, max, out, &error);
        return keep(error) ? count : 0;
    }
    std::string name(quint32 id) const
    {
        ReadError error;
        std::string name = m_index.name(id, &error);
        return keep(error) ? name : std::string();
    }
    quint64 hostCount(quint32 id) const
    {
        ReadError error;
        const quint64 hosts = m_index.hostCount(id, &error);
        return keep(error) ? hosts : 0;
    }
    int rank(quint32 id) const { return m_index.rank(id); }
    quint64 inlinks(quint32 id, quint64 start, quint32 max, std::vector<quint32> *out) const
    {
        ReadError error;
        const quint64 count = m_index.inlinks(id, start, max, out, &error);
        return keep(error) ? count : 0;
    }
    // The first damaged read; not failed() when none was.
    ReadError failure() const
    {
        std::lock_guard lock(m_mutex);
        return m_failure;
    }
    // Its text; "" when none was.
    std::string damage() const
    {
        const ReadError first = failure();
        return first.failed() ? errorMessage(first) : std::string();
    }

private:
    bool keep(const ReadError &error) const
    {
        if (!error.failed())
            return true;
        std::lock_guard lock(m_mutex);
        if (!m_failure.failed()) {
            m_failure = error;
            // What the store found wrong, whatever it said of its kind: a read that fails is damage.
            if (m_failure.kind == ErrorKind::Internal)
                m_failure.kind = ErrorKind::Damaged;
        }
        return false;
    }

    const LinkIndex &m_index;
    mutable std::mutex m_mutex;
    mutable ReadError m_failure;
};
