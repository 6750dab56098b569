#include "indexer/NodeTables.h"

#include "indexer/GzipLines.h"
#include "indexer/IndexFolder.h"
#include "indexer/RecordSort.h"
#include "store/IndexFormat.h"
#include "store/IndexWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

constexpr std::uint32_t kUnranked = 0xffffffffu;
// A graph id whose name an earlier id has: it takes that id's node once the ids are known.
constexpr std::uint32_t kAlias = 0xfffffffeu;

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

struct VertexPart
{
    QString path;
    QString spool;
    std::uint64_t firstId = 0;
    std::uint64_t count = 0;
    std::string firstName;
    std::string lastName;
    std::uint64_t wwwHosts = 0; // "….www" of three or more labels
    std::uint64_t nameBytes = 0;
    bool sorted = true;
};

bool readVertexPart(VertexPart *part, GraphLevel level, Steps &steps, const Failure &failure)
{
    GzipLines lines;
    if (Result<void> opened = lines.open(part->path); !opened) {
        failure.set(std::move(opened).error());
        return false;
    }
    RecordFileWriter spool;
    if (!spool.create(part->spool)) {
        failure.set(spool.error());
        return false;
    }
    ProgressFeed feed(lines, steps);
    const int wanted = level == GraphLevel::Domain ? 3 : 2;
    std::string_view line, fields[4];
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
                            .arg(QString::number(wanted),
                                level == GraphLevel::Domain ? QStringLiteral("id, name, number of hosts")
                                                            : QStringLiteral("id, name"),
                                quoted(line)));
        std::uint64_t id = 0;
        if (!parseNumber(fields[0], &id))
            return fail(QStringLiteral("vertex id %1 is not a number").arg(quoted(fields[0])));
        if (lines.lineNumber() == 1)
            part->firstId = id;
        else if (id != part->firstId + part->count)
            return fail(QStringLiteral("vertex id %1, expected %2")
                            .arg(QString::number(id), QString::number(part->firstId + part->count)));
        const std::string_view name = fields[1];
        if (name.empty() || name.size() > IndexFormat::kMaxNameBytes)
            return fail(QStringLiteral("a name of %1 bytes (1 to %2 allowed)")
                            .arg(QString::number(name.size()), QString::number(IndexFormat::kMaxNameBytes)));
        std::uint64_t hosts = 0;
        if (level == GraphLevel::Domain && (!parseNumber(fields[2], &hosts) || hosts > 0xffffffffu))
            return fail(QStringLiteral("number of hosts %1 is not a number").arg(quoted(fields[2])));
        if (part->count == 0)
            part->firstName.assign(name);
        else if (part->sorted)
            part->sorted = part->lastName < name;
        if (name.ends_with(".www") && name.find('.') < name.size() - 4)
            ++part->wwwHosts;
        part->lastName.assign(name);
        part->nameBytes += name.size();
        if (!spool.put(Record { name, std::uint32_t(part->firstId + part->count), std::uint32_t(hosts) })) {
            failure.set(spool.error());
            return false;
        }
        ++part->count;
    }
    if (lines.failed()) {
        failure.set(lines.failure());
        return false;
    }
    if (!spool.close()) {
        failure.set(spool.error());
        return false;
    }
    if (part->count == 0) {
        failure.set(QStringLiteral("%1: no vertices").arg(part->path));
        return false;
    }
    return true;
}

} // namespace

NodeTables::NodeTables(const QString &folder, std::uint64_t sortMemory)
    : m_folder(folder)
    , m_memory(sortMemory)
{ }

NodeTables::~NodeTables()
{
    clear();
}

void NodeTables::clear()
{
    m_rankOf = std::vector<std::uint32_t>();
    for (const QString &path : m_spools)
        ::unlink(QFile::encodeName(path).constData());
    for (const QString &path : m_nameFiles)
        ::unlink(QFile::encodeName(path).constData());
    m_spools.clear();
    m_nameFiles.clear();
    // Whatever else is there goes too: the index must hold nothing but its own files.
    if (m_created)
        IndexFolder::removeTree(m_folder);
    m_created = false;
}

QString NodeTables::where(std::uint64_t id) const
{
    auto it = std::upper_bound(
        m_parts.begin(), m_parts.end(), id, [](std::uint64_t value, const auto &part) { return value < part.first; });
    --it;
    return QStringLiteral("%1 line %2").arg(it->second, QString::number(id - it->first + 1));
}

bool NodeTables::readVertices(
    const ReleaseFiles &release, int threads, Steps &steps, const Failure &failure, QString *error)
{
    // mkdir fails on anything already there, a link included.
    if (!QDir().mkdir(m_folder)) {
        *error = QStringLiteral("%1: cannot create the build folder").arg(m_folder);
        return false;
    }
    m_created = true;
    std::vector<VertexPart> parts(std::size_t(release.vertexParts.size()));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        parts[i].path = release.vertexParts[qsizetype(i)];
        parts[i].spool = m_folder + QStringLiteral("/vertices-") + QString::number(i);
        m_spools.push_back(parts[i].spool);
    }
    parallelFor(threads, int(parts.size()), [&](int i) {
        if (!failure.stop())
            readVertexPart(&parts[std::size_t(i)], release.level, steps, failure);
    });
    if (failure.stop()) {
        *error = failure.message();
        return false;
    }
    std::uint64_t total = 0;
    for (const VertexPart &part : parts) {
        if (part.firstId != total) {
            *error = QStringLiteral("%1 line 1: vertex id %2, expected %3 (the ids run on from the part before)")
                         .arg(part.path, QString::number(part.firstId), QString::number(total));
            return false;
        }
        total += part.count;
    }
    if (total >= 0xffffffffu) {
        *error = QStringLiteral("%1 vertices: more than this index format holds").arg(total);
        return false;
    }
    m_count = m_vertices = total;
    bool sorted = true;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!parts[i].sorted || (i > 0 && parts[i - 1].lastName >= parts[i].firstName))
            sorted = false;
        m_parts.emplace_back(parts[i].firstId, parts[i].path);
        m_wwwHosts += parts[i].wwwHosts;
        m_nameBytes += parts[i].nameBytes;
    }
    // In name order the parts follow one another, and no name can come twice.
    if (sorted) {
        m_nameFiles = std::move(m_spools);
        m_spools.clear();
        return true;
    }
    return sortNames(threads, failure, error);
}

// The vertices of an unsorted release into one file in name order; equal names meet there.
bool NodeTables::sortNames(int threads, const Failure &failure, QString *error)
{
    RecordSort sort(m_folder, QStringLiteral("names"), m_memory);
    sort.setMost(m_count, m_nameBytes);
    const int readers = std::max(1, std::min(threads, int(m_spools.size())));
    std::atomic<std::size_t> nextSpool { 0 };
    {
        ThreadGroup group([&] { failure.set(QStringLiteral("a thread of the build failed")); });
        for (int t = 0; t < readers; ++t) {
            group.start([&] {
                RecordSort::Buffer buffer(sort, readers);
                for (std::size_t i = nextSpool++; i < m_spools.size() && !failure.stop(); i = nextSpool++) {
                    RecordFileReader spool;
                    Record record;
                    bool ok = spool.open(m_spools[i]);
                    while (ok && spool.next(&record))
                        ok = buffer.add(record.key, record.first, record.second);
                    if (!ok || !spool.error().isEmpty())
                        failure.set(!spool.error().isEmpty() ? spool.error() : sort.error());
                }
                if (!buffer.finish())
                    failure.set(sort.error());
            });
        }
        group.join();
    }
    if (failure.stop()) {
        *error = failure.message();
        return false;
    }
    for (const QString &path : m_spools)
        ::unlink(QFile::encodeName(path).constData());
    m_spools.clear();
    m_runFiles += sort.runFiles();

    const QString path = m_folder + QStringLiteral("/names");
    m_nameFiles.push_back(path);
    auto sorted = sort.read();
    RecordFileWriter names;
    if (!sorted || !names.create(path)) {
        *error = !sorted ? sort.error() : names.error();
        return false;
    }
    // A name listed again is written once, with the hosts of every listing; the later ids become aliases of
    // the first. Cut out, the later listing's links would be lost; kept apart, the name would answer one of
    // two nodes at random.
    std::string previous;
    Record pending;
    bool havePending = false;
    std::uint64_t records = 0;
    const auto flush = [&]() {
        if (havePending && !names.put(pending)) {
            *error = names.error();
            return false;
        }
        return true;
    };
    Record record;
    while (sorted->next(&record)) {
        if (havePending && record.key == previous) {
            if (m_repeated.empty() || m_repeated.back() != previous) {
                m_repeated.push_back(previous);
                m_repeatedText << QStringLiteral("%1 is listed again at %2 (first at %3): read as one node, its links "
                                                 "and hosts together")
                                      .arg(quoted(std::string_view(previous)), where(record.first),
                                          where(pending.first));
            }
            m_aliases.emplace_back(record.first, pending.first);
            pending.second = std::uint32_t(std::min<std::uint64_t>(
                std::uint64_t(pending.second) + record.second, std::numeric_limits<std::uint32_t>::max()));
            continue;
        }
        if (!flush())
            return false;
        previous.assign(record.key);
        pending = Record { previous, record.first, record.second };
        havePending = true;
        if ((++records & 0xffff) == 0 && failure.stop()) {
            *error = failure.message();
            return false;
        }
    }
    if (!flush())
        return false;
    if (!sorted->error().isEmpty() || !names.close()) {
        *error = !sorted->error().isEmpty() ? sorted->error() : names.error();
        return false;
    }
    m_count = m_vertices - m_aliases.size();
    return true;
}

// Internal ids: hc position - 1; nodes the ranks file leaves out follow in graph-id order.
// The ranks file is one gzip stream: it is inflated on about half the threads (one alone left the parsers
// waiting) and handed out in blocks of lines to the others, which parse them into (name, position) records
// for the sort. The sorted records are then joined with the names.
bool NodeTables::readRanks(
    const ReleaseFiles &release, int threads, Steps &steps, const Failure &failure, QString *error)
{
    GzipLines lines;
    const bool large = QFileInfo(release.ranks).size() >= qint64(GzipLines::kParallelBytes);
    const int inflaters = large && threads >= 4 ? threads / 2 : 1;
    lines.setThreads(inflaters);
    if (Result<void> opened = lines.open(release.ranks); !opened) {
        *error = errorText(opened.error());
        return false;
    }
    m_rankOf.assign(m_vertices, kUnranked);
    for (const auto &alias : m_aliases)
        m_rankOf[alias.first] = kAlias;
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
            errorText = QStringLiteral("%1 line %2: %3").arg(release.ranks, QString::number(line), what);
        }
    };
    std::atomic<std::uint64_t> lastLine { firstLine - 1 };
    RecordSort sort(m_folder, QStringLiteral("ranks"), m_memory);
    // A sound ranks file names each vertex once.
    sort.setMost(m_vertices, m_nameBytes);
    const int parsers = std::max(1, threads - inflaters);
    auto parseBlock = [&](const std::string &text, std::uint64_t number, RecordSort::Buffer &buffer) {
        std::string_view rest(text), fields[7];
        for (; !rest.empty(); ++number) {
            const std::size_t newline = rest.find('\n');
            const std::string_view line = rest.substr(0, newline);
            rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
            const std::uint64_t position = number - 2; // line 2 holds position 1, internal id 0
            if (splitTabs(line, fields, 6) != wanted) {
                report(number,
                    QStringLiteral("expected %1 tab-separated fields, found %2")
                        .arg(QString::number(wanted), quoted(line)));
                return;
            }
            std::uint64_t hc = 0;
            if (!parseNumber(fields[0], &hc)) {
                report(
                    number, QStringLiteral("harmonic-centrality position %1 is not a number").arg(quoted(fields[0])));
                return;
            }
            if (hc != position + 1) {
                report(number,
                    QStringLiteral("harmonic-centrality position %1, expected %2")
                        .arg(QString::number(hc), QString::number(position + 1)));
                return;
            }
            if (position > m_vertices) {
                // More lines than vertices: one of the lines up to here names no vertex or one named before,
                // and the join finds it.
                bad = true;
                return;
            }
            // No vertex has a longer name, and the sort may not take it.
            if (fields[4].size() > IndexFormat::kMaxNameBytes) {
                report(number, QStringLiteral("%1 is not one of the graph's vertices").arg(quoted(fields[4])));
                return;
            }
            if (!buffer.add(fields[4], std::uint32_t(position), 0)) {
                failure.set(sort.error());
                bad = true;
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
    for (int t = 0; t < parsers; ++t) {
        workers.start([&] {
            RecordSort::Buffer buffer(sort, parsers);
            for (;;) {
                std::pair<std::string, std::uint64_t> item;
                {
                    std::unique_lock lock(queueMutex);
                    changed.wait(lock, [&] { return done || !queue.empty(); });
                    if (queue.empty())
                        break;
                    item = std::move(queue.back());
                    queue.pop_back();
                }
                changed.notify_all();
                parseBlock(item.first, item.second, buffer);
            }
            if (!buffer.finish())
                failure.set(sort.error());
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
    m_runFiles += sort.runFiles();
    if (!failure.stop()) {
        QString failed;
        if (!joinRanks(sort, errorLine, report, failure, &failed))
            failure.set(failed);
    }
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
    for (std::uint32_t &rank : m_rankOf) {
        if (rank == kUnranked)
            rank = std::uint32_t(position++);
    }
    // The positions of the lines left out (a repeated name's second) are no node's: the ids close up.
    if (!m_unused.empty()) {
        std::sort(m_unused.begin(), m_unused.end());
        for (std::uint32_t &rank : m_rankOf) {
            if (rank != kAlias)
                rank -= std::uint32_t(std::lower_bound(m_unused.begin(), m_unused.end(), rank) - m_unused.begin());
        }
    }
    for (const auto &[alias, first] : m_aliases)
        m_rankOf[alias] = m_rankOf[first];
    return true;
}

// Both in name order: each ranked name meets its vertex, if it has one. Names ranked twice come together,
// the earlier line first.
bool NodeTables::joinRanks(RecordSort &sort, std::uint64_t errorLine,
    const std::function<void(std::uint64_t, const QString &)> &report, const Failure &failure, QString *failed)
{
    auto ranks = sort.read();
    if (!ranks) {
        *failed = sort.error();
        return false;
    }
    RecordFileChain names(m_nameFiles);
    Record vertex, rank;
    bool haveVertex = names.next(&vertex);
    for (std::uint64_t done = 1; ranks->next(&rank); ++done) {
        if ((done & 0xffff) == 0 && failure.stop())
            return true; // the failure says why
        const std::uint64_t line = std::uint64_t(rank.first) + 2;
        // An error was found on an earlier line already.
        if (line >= errorLine)
            continue;
        while (haveVertex && vertex.key < rank.key)
            haveVertex = names.next(&vertex);
        if (!haveVertex || vertex.key != rank.key) {
            report(line, QStringLiteral("%1 is not one of the graph's vertices").arg(quoted(rank.key)));
            errorLine = line;
            continue;
        }
        std::uint32_t &slot = m_rankOf[vertex.first];
        if (slot != kUnranked && std::binary_search(m_repeated.begin(), m_repeated.end(), rank.key)) {
            m_unused.push_back(rank.first); // the second listing's line, of the node the first has
            continue;
        }
        if (slot != kUnranked) {
            report(line, QStringLiteral("%1 is ranked twice").arg(quoted(rank.key)));
            errorLine = line;
            continue;
        }
        slot = rank.first;
    }
    if (!ranks->error().isEmpty() || !names.error().isEmpty()) {
        *failed = !ranks->error().isEmpty() ? ranks->error() : names.error();
        return false;
    }
    return true;
}

bool NodeTables::writeNamesAndNodes(IndexWriter &writer, GraphLevel level, const Failure &failure) const
{
    const std::uint32_t n = std::uint32_t(m_count);
    // Each node's place in name order, by node id.
    std::vector<std::uint32_t> ordinalOf(n);
    if (!writer.beginNames())
        return false;
    RecordFileChain names(m_nameFiles);
    Record record;
    std::uint32_t i = 0;
    // As published the i-th name is graph id i: then the ordinals are filled after the names, in a loop of
    // their own. Their scattered stores, mixed into the writing of names, would slow it down twofold.
    bool inIdOrder = true;
    for (; names.next(&record); ++i) {
        if (i == n || record.first >= m_rankOf.size()) {
            failure.set(QStringLiteral("%1: damaged temporary file").arg(m_folder));
            return false;
        }
        const std::uint32_t id = m_rankOf[record.first];
        if (!writer.putName(record.key, id, level == GraphLevel::Domain ? record.second : 0))
            return false;
        if (inIdOrder && record.first != i) {
            inIdOrder = false;
            for (std::uint32_t before = 0; before < i; ++before)
                ordinalOf[m_rankOf[before]] = before;
        }
        if (!inIdOrder)
            ordinalOf[id] = i;
        if ((i & 0xffff) == 0 && failure.stop())
            return false;
    }
    if (!names.error().isEmpty() || i != n) {
        failure.set(
            !names.error().isEmpty() ? names.error() : QStringLiteral("%1: damaged temporary file").arg(m_folder));
        return false;
    }
    for (std::uint32_t id = 0; inIdOrder && id < n; ++id)
        ordinalOf[m_rankOf[id]] = id;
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
