#include "indexer/IndexBuilder.h"

#include "indexer/BuildSteps.h"
#include "indexer/EdgeReader.h"
#include "indexer/EdgeRuns.h"
#include "indexer/GzipLines.h"
#include "indexer/IndexFolder.h"
#include "indexer/Release.h"
#include "pool/Parallel.h"
#include "store/IndexFormat.h"
#include "store/IndexWriter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

bool parseNumber(std::string_view text, std::uint64_t *value)
{
    if (text.empty())
        return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), *value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Splits at tabs into at most `max` fields; returns the number found (more than max counts as max + 1).
int splitTabs(std::string_view line, std::string_view *fields, int max)
{
    int n = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        if (n == max)
            return max + 1;
        fields[n++] = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (tab == std::string_view::npos)
            return n;
        start = tab + 1;
    }
}

quint64 fileSizes(const QStringList &paths)
{
    quint64 total = 0;
    for (const QString &path : paths)
        total += quint64(QFileInfo(path).size());
    return total;
}

// Adds the compressed bytes a reader has consumed since the last call to the step's progress.
class ProgressFeed
{
public:
    ProgressFeed(const GzipLines &lines, Steps &steps)
        : m_lines(lines)
        , m_steps(steps)
    { }
    ~ProgressFeed() { flush(); }
    void flush()
    {
        const std::uint64_t offset = m_lines.compressedOffset();
        m_steps.done += offset - m_reported;
        m_steps.items += m_lines.lineNumber() - m_lines_reported;
        m_reported = offset;
        m_lines_reported = m_lines.lineNumber();
    }

private:
    const GzipLines &m_lines;
    Steps &m_steps;
    std::uint64_t m_reported = 0;
    std::uint64_t m_lines_reported = 0;
};

struct VertexPart
{
    QString path;
    std::uint64_t firstId = 0;
    std::uint64_t count = 0;
    std::string names;
    std::vector<std::uint32_t> lengths;
    std::vector<std::uint32_t> hosts;
    std::uint64_t wwwHosts = 0; // "….www" of three or more labels
    bool sorted = true;
};

// All vertices by graph id, names packed in one buffer.
struct Vertices
{
    std::string names;
    std::vector<std::uint64_t> offsets; // n + 1
    std::vector<std::uint32_t> hosts; // domain level only
    std::vector<std::pair<std::uint64_t, QString>> parts; // first id, path
    std::uint64_t wwwHosts = 0;
    bool sorted = true;

    std::uint64_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
    std::string_view name(std::uint64_t id) const
    {
        return std::string_view(names.data() + offsets[id], offsets[id + 1] - offsets[id]);
    }
    QString where(std::uint64_t id) const
    {
        auto it = std::upper_bound(
            parts.begin(), parts.end(), id, [](std::uint64_t value, const auto &part) { return value < part.first; });
        --it;
        return QStringLiteral("%1 line %2").arg(it->second).arg(id - it->first + 1);
    }
};

bool readVertexPart(VertexPart *part, GraphLevel level, Steps &steps, const Failure &failure)
{
    GzipLines lines;
    QString error;
    if (!lines.open(part->path, &error)) {
        failure.set(error);
        return false;
    }
    ProgressFeed feed(lines, steps);
    const int wanted = level == GraphLevel::Domain ? 3 : 2;
    std::string_view line, fields[4];
    std::string_view previous;
    std::size_t previousStart = 0;
    auto fail = [&](const QString &what) {
        failure.set(lines.lineError(what));
        return false;
    };
    while (lines.next(&line)) {
        if ((lines.lineNumber() & 0xffff) == 0) {
            feed.flush();
            if (failure.stop())
                return false;
        }
        const int n = splitTabs(line, fields, 3);
        if (n != wanted)
            return fail(QStringLiteral("expected %1 tab-separated fields (%2), found %3")
                            .arg(wanted)
                            .arg(level == GraphLevel::Domain ? QStringLiteral("id, name, number of hosts")
                                                             : QStringLiteral("id, name"))
                            .arg(quoted(line)));
        std::uint64_t id = 0;
        if (!parseNumber(fields[0], &id))
            return fail(QStringLiteral("vertex id %1 is not a number").arg(quoted(fields[0])));
        if (lines.lineNumber() == 1)
            part->firstId = id;
        else if (id != part->firstId + part->count)
            return fail(QStringLiteral("vertex id %1, expected %2").arg(id).arg(part->firstId + part->count));
        const std::string_view name = fields[1];
        if (name.empty() || name.size() > IndexFormat::kMaxNameBytes)
            return fail(QStringLiteral("a name of %1 bytes (1 to %2 allowed)")
                            .arg(name.size())
                            .arg(IndexFormat::kMaxNameBytes));
        if (level == GraphLevel::Domain) {
            std::uint64_t hosts = 0;
            if (!parseNumber(fields[2], &hosts) || hosts > 0xffffffffu)
                return fail(QStringLiteral("number of hosts %1 is not a number").arg(quoted(fields[2])));
            part->hosts.push_back(std::uint32_t(hosts));
        }
        if (part->count > 0 && part->sorted) {
            previous = std::string_view(part->names.data() + previousStart, part->names.size() - previousStart);
            part->sorted = previous < name;
        }
        if (name.ends_with(".www") && name.find('.') < name.size() - 4)
            ++part->wwwHosts;
        previousStart = part->names.size();
        part->names.append(name);
        part->lengths.push_back(std::uint32_t(name.size()));
        ++part->count;
    }
    if (lines.failed()) {
        failure.set(lines.error());
        return false;
    }
    if (part->count == 0) {
        failure.set(QStringLiteral("%1: no vertices").arg(part->path));
        return false;
    }
    return true;
}

bool readVertices(
    const ReleaseFiles &release, int threads, Steps &steps, const Failure &failure, Vertices *vertices, QString *error)
{
    std::vector<VertexPart> parts(std::size_t(release.vertexParts.size()));
    for (std::size_t i = 0; i < parts.size(); ++i)
        parts[i].path = release.vertexParts[qsizetype(i)];
    parallelFor(threads, int(parts.size()), [&](int i) {
        if (!failure.stop())
            readVertexPart(&parts[std::size_t(i)], release.level, steps, failure);
    });
    if (failure.stop()) {
        *error = failure.message();
        return false;
    }
    std::uint64_t total = 0, bytes = 0;
    for (const VertexPart &part : parts) {
        if (part.firstId != total) {
            *error = QStringLiteral("%1 line 1: vertex id %2, expected %3 (the ids run on from the part before)")
                         .arg(part.path)
                         .arg(part.firstId)
                         .arg(total);
            return false;
        }
        total += part.count;
        bytes += part.names.size();
    }
    if (total >= 0xffffffffu) {
        *error = QStringLiteral("%1 vertices: more than this index format holds").arg(total);
        return false;
    }
    vertices->names.reserve(bytes);
    vertices->offsets.reserve(total + 1);
    vertices->offsets.push_back(0);
    vertices->sorted = true;
    for (VertexPart &part : parts) {
        if (!part.sorted
            || (!vertices->names.empty() && part.count > 0
                && vertices->name(vertices->size() - 1) >= std::string_view(part.names.data(), part.lengths[0])))
            vertices->sorted = false;
        vertices->parts.emplace_back(part.firstId, part.path);
        vertices->wwwHosts += part.wwwHosts;
        for (std::uint32_t length : part.lengths)
            vertices->offsets.push_back(vertices->offsets.back() + length);
        vertices->names += part.names;
        vertices->hosts.insert(vertices->hosts.end(), part.hosts.begin(), part.hosts.end());
        part = VertexPart();
    }
    return true;
}

// Name -> graph id, open addressing over ids.
class NameTable
{
public:
    explicit NameTable(const Vertices &vertices)
        : m_vertices(vertices)
    {
        std::size_t capacity = 16;
        while (capacity < vertices.size() * 2)
            capacity <<= 1;
        m_slots.assign(capacity, 0);
        m_mask = capacity - 1;
    }
    // False when the name is there already (then *existing is its id).
    bool insert(std::uint32_t id, std::uint32_t *existing)
    {
        const std::string_view name = m_vertices.name(id);
        for (std::size_t i = hash(name) & m_mask;; i = (i + 1) & m_mask) {
            if (m_slots[i] == 0) {
                m_slots[i] = id + 1;
                return true;
            }
            if (m_vertices.name(m_slots[i] - 1) == name) {
                *existing = m_slots[i] - 1;
                return false;
            }
        }
    }
    std::optional<std::uint32_t> find(std::string_view name) const
    {
        for (std::size_t i = hash(name) & m_mask; m_slots[i] != 0; i = (i + 1) & m_mask) {
            if (m_vertices.name(m_slots[i] - 1) == name)
                return m_slots[i] - 1;
        }
        return std::nullopt;
    }

private:
    static std::size_t hash(std::string_view name) { return std::hash<std::string_view>()(name); }
    const Vertices &m_vertices;
    std::vector<std::uint32_t> m_slots;
    std::size_t m_mask = 0;
};

// Internal ids: hc position - 1; nodes the ranks file leaves out follow in graph-id order.
// The ranks file is one gzip stream: this thread inflates it and hands blocks of lines to the others, which
// parse them and look the names up.
bool readRanks(const ReleaseFiles &release, const Vertices &vertices, const NameTable &table, int threads, Steps &steps,
    const Failure &failure, std::vector<std::uint32_t> *rankOf, QString *error)
{
    GzipLines lines;
    if (!lines.open(release.ranks, error))
        return false;
    constexpr std::uint32_t kUnranked = 0xffffffffu;
    rankOf->assign(vertices.size(), kUnranked);
    const int wanted = release.level == GraphLevel::Domain ? 6 : 5;

    std::string block;
    std::uint64_t firstLine = 0;
    if (!lines.nextBlock(&block, &firstLine)) {
        *error = lines.failed() ? lines.error() : QStringLiteral("%1: empty ranks file").arg(release.ranks);
        return false;
    }
    const std::string_view header(block.data(), std::min(block.find('\n'), block.size()));
    if (!header.starts_with("#harmonicc_pos")) {
        *error = QStringLiteral("%1 line 1: the header line (#harmonicc_pos, #harmonicc_val, #pr_pos, #pr_val, "
                                "#host_rev) is missing, found %2")
                     .arg(release.ranks, quoted(header));
        return false;
    }
    block.erase(0, std::min(header.size() + 1, block.size()));
    ++firstLine;

    // The first error by line, whichever thread finds it.
    std::mutex errorMutex;
    std::uint64_t errorLine = ~std::uint64_t(0);
    QString errorText;
    std::atomic<bool> bad { false };
    auto report = [&](std::uint64_t line, const QString &what) {
        bad = true;
        std::lock_guard lock(errorMutex);
        if (line < errorLine) {
            errorLine = line;
            errorText = QStringLiteral("%1 line %2: %3").arg(release.ranks).arg(line).arg(what);
        }
    };
    std::atomic<std::uint64_t> lastLine { firstLine - 1 };
    auto parseBlock = [&](const std::string &text, std::uint64_t number) {
        std::string_view rest(text), fields[7];
        for (; !rest.empty(); ++number) {
            const std::size_t newline = rest.find('\n');
            const std::string_view line = rest.substr(0, newline);
            rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
            const std::uint64_t position = number - 2; // line 2 holds position 1, internal id 0
            if (splitTabs(line, fields, 6) != wanted) {
                report(
                    number, QStringLiteral("expected %1 tab-separated fields, found %2").arg(wanted).arg(quoted(line)));
                return;
            }
            std::uint64_t hc = 0;
            if (!parseNumber(fields[0], &hc)) {
                report(
                    number, QStringLiteral("harmonic-centrality position %1 is not a number").arg(quoted(fields[0])));
                return;
            }
            if (hc != position + 1) {
                report(
                    number, QStringLiteral("harmonic-centrality position %1, expected %2").arg(hc).arg(position + 1));
                return;
            }
            const auto id = table.find(fields[4]);
            if (!id) {
                report(number, QStringLiteral("%1 is not one of the graph's vertices").arg(quoted(fields[4])));
                return;
            }
            // Keep the earlier position; the later line is the one in error.
            std::atomic_ref<std::uint32_t> slot((*rankOf)[*id]);
            std::uint32_t seen = slot.load(std::memory_order_relaxed);
            while (seen > position && !slot.compare_exchange_weak(seen, std::uint32_t(position)))
                ;
            if (seen != kUnranked) {
                report(std::max<std::uint64_t>(seen, position) + 2,
                    QStringLiteral("%1 is ranked twice").arg(quoted(fields[4])));
                return;
            }
        }
        std::uint64_t last = lastLine.load();
        while (number - 1 > last && !lastLine.compare_exchange_weak(last, number - 1))
            ;
    };

    std::mutex queueMutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::uint64_t>> queue;
    bool done = false;
    const std::size_t maxQueued = 2 * std::size_t(threads);
    ThreadGroup workers([&] {
        std::lock_guard lock(queueMutex);
        bad = true;
        changed.notify_all();
    });
    for (int t = 0; t < std::max(1, threads - 1); ++t) {
        workers.start([&] {
            for (;;) {
                std::pair<std::string, std::uint64_t> item;
                {
                    std::unique_lock lock(queueMutex);
                    changed.wait(lock, [&] { return done || !queue.empty(); });
                    if (queue.empty())
                        return;
                    item = std::move(queue.back());
                    queue.pop_back();
                }
                changed.notify_all();
                parseBlock(item.first, item.second);
            }
        });
    }
    std::uint64_t reported = 0, reportedLines = 0;
    bool readOk = true;
    do {
        {
            std::unique_lock lock(queueMutex);
            changed.wait(lock, [&] { return bad || queue.size() < maxQueued; });
            queue.emplace_back(std::move(block), firstLine);
        }
        changed.notify_all();
        block = std::string();
        const std::uint64_t offset = lines.compressedOffset();
        steps.done += offset - reported;
        steps.items += firstLine - reportedLines;
        reported = offset;
        reportedLines = firstLine;
        if (bad || failure.stop())
            break;
    } while ((readOk = lines.nextBlock(&block, &firstLine)));
    {
        std::lock_guard lock(queueMutex);
        done = true;
    }
    changed.notify_all();
    workers.join();
    if (failure.stop()) {
        *error = failure.message();
        return false;
    }
    if (!errorText.isEmpty()) {
        *error = errorText;
        return false;
    }
    if (!readOk && lines.failed()) {
        *error = lines.error();
        return false;
    }
    std::uint64_t position = lastLine.load() >= 2 ? lastLine.load() - 1 : 0;
    for (std::uint32_t &rank : *rankOf) {
        if (rank == kUnranked)
            rank = std::uint32_t(position++);
    }
    return true;
}

bool writeNamesAndNodes(IndexWriter &writer, const Vertices &vertices, const std::vector<std::uint32_t> &rankOf,
    GraphLevel level, const Failure &failure)
{
    const std::uint32_t n = std::uint32_t(vertices.size());
    std::vector<std::uint32_t> order;
    if (!vertices.sorted) {
        order.resize(n);
        for (std::uint32_t i = 0; i < n; ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return vertices.name(a) < vertices.name(b); });
    }
    if (!writer.beginNames())
        return false;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t id = order.empty() ? i : order[i];
        if (!writer.putName(vertices.name(id), rankOf[id], level == GraphLevel::Domain ? vertices.hosts[id] : 0))
            return false;
        if ((i & 0xffff) == 0 && failure.stop())
            return false;
    }
    // Each node's place in name order, by node id.
    std::vector<std::uint32_t> ordinalOf(n);
    for (std::uint32_t i = 0; i < n; ++i)
        ordinalOf[rankOf[order.empty() ? i : order[i]]] = i;
    order = std::vector<std::uint32_t>();
    if (!writer.beginPositions())
        return false;
    for (std::uint32_t r = 0; r < n; ++r) {
        if (!writer.putPosition(r, ordinalOf[r]))
            return false;
        if ((r & 0xffff) == 0 && failure.stop())
            return false;
    }
    return writer.commit();
}

} // namespace

bool buildIndex(const QString &releaseFolder, const QString &indexFolder, const IndexBuildOptions &options,
    IndexBuildStats *statsOut, QString *errorOut)
{
    QString error;
    IndexBuildStats stats;
    auto fail = [&](const QString &message) {
        if (errorOut)
            *errorOut = message;
        return false;
    };
    ReleaseFiles release;
    if (!findRelease(releaseFolder, &release, &error))
        return fail(error);

    IndexFolder folder;
    if (!folder.prepare(indexFolder, &error))
        return fail(error);
    const QString work = folder.work();
    if (!QDir().mkdir(work + QStringLiteral("/runs")))
        return fail(QStringLiteral("%1: cannot create the build folder").arg(work));

    const int threads = threadsOr(options.threads);
    Steps steps(options.progress);
    Failure failure(options.cancel);

    steps.begin(QStringLiteral("vertices"), fileSizes(release.vertexParts));
    Vertices vertices;
    if (!readVertices(release, threads, steps, failure, &vertices, &error))
        return fail(error);
    steps.end();
    if (failure.stop())
        return fail(failure.message());
    stats.nodes = vertices.size();
    stats.www = wwwConvention(release, stats.nodes, vertices.wwwHosts, &stats.wwwReason);

    steps.begin(QStringLiteral("ranks"), fileSizes({ release.ranks }));
    std::vector<std::uint32_t> rankOf;
    {
        NameTable table(vertices);
        for (std::uint32_t id = 0; id < vertices.size(); ++id) {
            std::uint32_t existing = 0;
            if (!table.insert(id, &existing))
                return fail(QStringLiteral("%1: the name %2 again (first at %3)")
                                .arg(vertices.where(id), quoted(vertices.name(id)), vertices.where(existing)));
        }
        if (!readRanks(release, vertices, table, threads, steps, failure, &rankOf, &error))
            return fail(error);
    }
    steps.end();

    IndexWriter writer;
    if (!writer.create(work, &error))
        return fail(error);
    // The names and nodes are written while the edges are read. Whatever a thread throws stops the others
    // and comes out of join().
    EdgeRuns runs(work + QStringLiteral("/runs"));
    const EdgeThreads split = edgeThreads(threads, int(release.edgeParts.size()));
    const int inflaters = split.inflaters, parsers = split.parsers;
    BlockQueue queue(std::size_t(2 * threads + inflaters), inflaters);
    EdgeReader reader(vertices.size(), rankOf, release.edgeParts, runs, steps, failure);
    ThreadGroup group([&] {
        failure.set(QStringLiteral("a thread of the build failed"));
        queue.close();
    });
    group.start([&] {
        if (!writeNamesAndNodes(writer, vertices, rankOf, release.level, failure))
            failure.set(writer.errorString().isEmpty() ? failure.message() : writer.errorString());
    });

    steps.begin(QStringLiteral("edges"), fileSizes(release.edgeParts));
    // Every parsing thread sorts what it parsed in a buffer of its own; the budget is the parsers', however
    // few the files. A key takes its place in the buffer and in the sort's scratch space.
    const std::uint64_t perThread
        = std::max<std::uint64_t>(1, options.sortMemory / (2 * sizeof(std::uint64_t)) / unsigned(parsers));
    unsigned idBits = 1;
    while (idBits < 32 && (std::uint64_t(1) << idBits) < vertices.size())
        ++idBits;
    std::atomic<int> nextPart { 0 };
    for (int t = 0; t < inflaters; ++t) {
        group.start([&] {
            for (int i = nextPart++; i < release.edgeParts.size() && !failure.stop(); i = nextPart++)
                reader.inflate(std::size_t(i), queue);
            queue.producerDone();
        });
    }
    for (int t = 0; t < parsers; ++t) {
        group.start([&] {
            EdgeRuns::Buffer buffer(runs, perThread, idBits);
            EdgeBlock block;
            while (queue.pop(&block)) {
                if (!failure.stop())
                    reader.parse(block, buffer);
                queue.recycle(std::move(block.text));
            }
            if (!failure.stop())
                buffer.finish();
        });
    }
    group.join();
    if (failure.stop())
        return fail(failure.message());
    if (!runs.error().isEmpty())
        return fail(runs.error());
    stats.selfLinks = reader.selfLinks();
    stats.inputEdges = steps.items.load();
    steps.end();
    vertices = Vertices();
    rankOf = std::vector<std::uint32_t>();

    steps.begin(QStringLiteral("merge"), runs.edgeCount());
    stats.runFiles = runs.fileCount();
    std::uint64_t merged = 0;
    const bool mergedOk = writer.beginInlinks()
        && runs.merge(threads, options.sortMemory,
            [&](std::uint32_t linked, std::string_view value, std::uint64_t count) {
                stats.edges += count;
                merged += count;
                steps.done = merged;
                steps.items = merged;
                return writer.putStoredInlinks(linked, value) && !failure.stop();
            })
        && writer.commit();
    if (!mergedOk)
        return fail(!writer.errorString().isEmpty() ? writer.errorString()
                : !runs.error().isEmpty()           ? runs.error()
                                                    : failure.message());
    steps.end();
    stats.duplicates = stats.inputEdges - stats.selfLinks - stats.edges;

    const QString built = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    if (!writer.putMeta("level", release.level == GraphLevel::Domain ? "domain" : "host")
        || !writer.putMeta("nodes", std::to_string(stats.nodes))
        || !writer.putMeta("edges", std::to_string(stats.edges))
        || !writer.putMeta("source", release.name.toStdString())
        || !writer.putMeta("wwwreason", stats.wwwReason.toStdString()) || !writer.putMeta("built", built.toStdString())
        || !writer.putMeta(
            IndexFormat::kMetaWww, stats.www == WwwNames::Kept ? IndexFormat::kWwwKept : IndexFormat::kWwwDropped)
        || !writer.putMeta("format", IndexFormat::kFormatVersion) || !writer.finish())
        return fail(writer.errorString());
    writer.close();
    runs.clear();
    QDir(work + QStringLiteral("/runs")).removeRecursively();
    if (!folder.commit(&error))
        return fail(error);
    if (statsOut)
        *statsOut = stats;
    return true;
}
