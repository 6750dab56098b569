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
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

constexpr auto fault = &EngineError::ofFile;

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

// Records written to files of at most `perFile` each: the ranges the join and the names' writing share out
// among threads. Smaller files balance them better; the names' writer holds a few files' names at once.
class FileSeries
{
public:
    FileSeries(QString base, std::uint64_t perFile)
        : m_base(std::move(base))
        , m_perFile(perFile)
    { }
    bool put(const Record &record)
    {
        if (m_writer && m_writer->records() == m_perFile && !endFile())
            return false;
        if (!m_writer) {
            m_files.push_back({ m_base + u'-' + QString::number(m_files.size()), std::string(record.key), 0 });
            m_writer = std::make_unique<RecordFileWriter>();
            if (!m_writer->create(m_files.back().path))
                return fail(m_writer->error());
        }
        return m_writer->put(record) || fail(m_writer->error());
    }
    bool close() { return !m_writer || endFile(); }
    const QString &error() const { return m_error; }
    const std::vector<NodeTables::NameFile> &files() const { return m_files; }

private:
    bool endFile()
    {
        m_files.back().records = m_writer->records();
        const bool closed = m_writer->close() || fail(m_writer->error());
        m_writer.reset();
        return closed;
    }
    bool fail(const QString &error)
    {
        m_error = error;
        return false;
    }

    QString m_base;
    std::uint64_t m_perFile;
    std::unique_ptr<RecordFileWriter> m_writer;
    std::vector<NodeTables::NameFile> m_files;
    QString m_error;
};

struct VertexPart
{
    QString path;
    QString spool;
    std::vector<NodeTables::NameFile> spools;
    std::uint64_t firstId = 0;
    std::uint64_t count = 0;
    std::string firstName;
    std::string lastName;
    std::uint64_t wwwHosts = 0; // "….www" of three or more labels
    std::uint64_t nameBytes = 0;
    bool sorted = true;
};

bool readVertexPart(
    VertexPart *part, GraphLevel level, std::uint64_t namesPerFile, Steps &steps, const Failure &failure)
{
    GzipLines lines;
    if (Result<void> opened = lines.open(part->path); !opened) {
        failure.set(std::move(opened).error());
        return false;
    }
    FileSeries spool(part->spool, namesPerFile);
    ProgressFeed feed(lines, steps);
    const int wanted = level == GraphLevel::Domain ? 3 : 2;
    std::string_view line, fields[4];
    auto fail = [&](const QString &what) {
        failure.set(lines.lineFailure(ErrorKind::Format, what));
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
    part->spools = spool.files();
    if (part->count == 0) {
        failure.set(fault(ErrorKind::Format, part->path, QStringLiteral("no vertices")));
        return false;
    }
    return true;
}

} // namespace

NodeTables::NodeTables(const QString &folder, std::uint64_t sortMemory, std::uint64_t namesPerFile)
    : m_folder(folder)
    , m_memory(sortMemory)
    , m_namesPerFile(namesPerFile > 0 ? namesPerFile : std::uint64_t(1) << 18)
{ }

NodeTables::~NodeTables()
{
    clear();
}

void NodeTables::clear()
{
    m_rankOf = std::vector<std::uint32_t>();
    m_ordinalOf = std::vector<std::uint32_t>();
    for (const QString &path : m_spools)
        ::unlink(QFile::encodeName(path).constData());
    for (const NameFile &file : m_nameFiles)
        ::unlink(QFile::encodeName(file.path).constData());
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
    const ReleaseFiles &release, int threads, Steps &steps, const Failure &failure, EngineError *error)
{
    // mkdir fails on anything already there, a link included.
    if (!QDir().mkdir(m_folder)) {
        *error = fault(ErrorKind::Io, m_folder, QStringLiteral("cannot create the build folder"));
        return false;
    }
    m_created = true;
    std::vector<VertexPart> parts(std::size_t(release.vertexParts.size()));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        parts[i].path = release.vertexParts[qsizetype(i)];
        parts[i].spool = m_folder + QStringLiteral("/vertices-") + QString::number(i);
    }
    parallelFor(threads, int(parts.size()), [&](int i) {
        if (!failure.stop())
            readVertexPart(&parts[std::size_t(i)], release.level, m_namesPerFile, steps, failure);
    });
    if (failure.stop()) {
        *error = failure.error();
        return false;
    }
    std::uint64_t total = 0;
    for (const VertexPart &part : parts) {
        if (part.firstId != total) {
            *error = fault(ErrorKind::Format, part.path,
                QStringLiteral("vertex id %1, expected %2 (the ids run on from the part before)")
                    .arg(QString::number(part.firstId), QString::number(total)));
            error->atLine(1);
            return false;
        }
        total += part.count;
    }
    if (total >= 0xffffffffu) {
        *error = EngineError::make(
            ErrorKind::Format, QStringLiteral("%1 vertices: more than this index format holds").arg(total));
        return false;
    }
    m_count = m_vertices = total;
    bool sorted = true;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!parts[i].sorted || (i > 0 && parts[i - 1].lastName >= parts[i].firstName))
            sorted = false;
        m_parts.emplace_back(parts[i].firstId, parts[i].path);
        m_nameFiles.insert(m_nameFiles.end(), parts[i].spools.begin(), parts[i].spools.end());
        m_wwwHosts += parts[i].wwwHosts;
        m_nameBytes += parts[i].nameBytes;
    }
    // In name order the parts follow one another, and no name can come twice.
    if (sorted) {
        m_inIdOrder = true;
        numberNameFiles();
        return true;
    }
    for (const NameFile &file : m_nameFiles)
        m_spools.push_back(file.path);
    m_nameFiles.clear();
    return sortNames(threads, failure, error);
}

// The vertices of an unsorted release into one file in name order; equal names meet there.
bool NodeTables::sortNames(int threads, const Failure &failure, EngineError *error)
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
        *error = failure.error();
        return false;
    }
    for (const QString &path : m_spools)
        ::unlink(QFile::encodeName(path).constData());
    m_spools.clear();
    m_runFiles += sort.runFiles();

    auto sorted = sort.read();
    if (!sorted) {
        *error = EngineError::make(ErrorKind::Io, sort.error());
        return false;
    }
    FileSeries names(m_folder + QStringLiteral("/in-name-order"), m_namesPerFile);
    // A name listed again is written once, with the hosts of every listing; the later ids become aliases of
    // the first. Cut out, the later listing's links would be lost; kept apart, the name would answer one of
    // two nodes at random.
    std::string previous;
    Record pending;
    bool havePending = false;
    std::uint64_t records = 0;
    const auto flush = [&]() {
        if (havePending && !names.put(pending)) {
            *error = EngineError::make(ErrorKind::Io, names.error());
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
            *error = failure.error();
            return false;
        }
    }
    if (!flush())
        return false;
    const bool closed = names.close();
    m_nameFiles = names.files();
    if (!sorted->error().isEmpty() || !closed) {
        *error = EngineError::make(ErrorKind::Io, !sorted->error().isEmpty() ? sorted->error() : names.error());
        return false;
    }
    m_count = m_vertices - m_aliases.size();
    numberNameFiles();
    return true;
}

void NodeTables::numberNameFiles()
{
    m_firstOrdinal.clear();
    std::uint64_t ordinal = 0;
    for (const NameFile &file : m_nameFiles) {
        m_firstOrdinal.push_back(ordinal);
        ordinal += file.records;
    }
}

std::size_t NodeTables::batchWindow(int threads)
{
    return std::size_t(std::clamp(threads / 4, 1, 4)) + 1;
}

std::uint64_t NodeTables::namesWriterMemory(int threads) const
{
    // A batch: its names, an end, an id and hosts a name, and the vectors' slack.
    const std::uint64_t perName = (m_vertices > 0 ? m_nameBytes / m_vertices : 0) + 3 * sizeof(std::uint32_t);
    return std::uint64_t(batchWindow(threads)) * std::min(m_namesPerFile, std::max<std::uint64_t>(m_count, 1)) * perName
        * 3 / 2;
}

// Internal ids: hc position - 1; nodes the ranks file leaves out follow in graph-id order.
// The ranks file is one gzip stream: it is inflated on about half the threads (one alone left the parsers
// waiting) and handed out in blocks of lines to the others, which parse them into (name, position) records
// for the sort of their name's range. The ranges' sorted records are then joined with their names.
bool NodeTables::readRanks(
    const ReleaseFiles &release, int threads, Steps &steps, const Failure &failure, EngineError *error)
{
    GzipLines lines;
    const bool large = QFileInfo(release.ranks).size() >= qint64(GzipLines::kParallelBytes);
    const int inflaters = large && threads >= 4 ? threads / 2 : 1;
    lines.setThreads(inflaters);
    if (Result<void> opened = lines.open(release.ranks); !opened) {
        *error = std::move(opened).error();
        return false;
    }
    m_rankOf.assign(m_vertices, kUnranked);
    for (const auto &alias : m_aliases)
        m_rankOf[alias.first] = kAlias;
    const int wanted = release.level == GraphLevel::Domain ? 6 : 5;

    std::string block;
    std::uint64_t firstLine = 0;
    if (!lines.nextBlock(&block, &firstLine)) {
        *error = lines.failed() ? lines.failure()
                                : fault(ErrorKind::Format, release.ranks, QStringLiteral("empty ranks file"));
        return false;
    }
    const std::string_view header(block.data(), std::min(block.find('\n'), block.size()));
    if (!header.starts_with("#harmonicc_pos")) {
        *error = fault(ErrorKind::Format, release.ranks,
            QStringLiteral("the header line (#harmonicc_pos, #harmonicc_val, #pr_pos, #pr_val, #host_rev) is missing, "
                           "found %1")
                .arg(quoted(header)));
        error->atLine(1);
        return false;
    }
    block.erase(0, std::min(header.size() + 1, block.size()));
    ++firstLine;

    // The first error by line, whichever thread finds it.
    std::mutex errorMutex;
    std::uint64_t errorLine = ~std::uint64_t(0);
    EngineError lineError;
    std::atomic<bool> bad { false };
    auto report = [&](std::uint64_t line, const QString &what) {
        bad = true;
        std::lock_guard lock(errorMutex);
        if (line < errorLine) {
            errorLine = line;
            lineError = fault(ErrorKind::Format, release.ranks, what);
            lineError.atLine(line);
        }
    };
    std::atomic<std::uint64_t> lastLine { firstLine - 1 };
    const int parsers = std::max(1, threads - inflaters);
    // The names are cut into ranges of about equal count, a sort each: the ranges are then joined on all
    // threads, where one merge of every run fed one join. Twice as many ranges as threads even out their
    // sizes, as long as each parser's buffer in each keeps a few MB (smaller ones write runs by the thousand)
    // or, in little memory, a quarter of its share.
    const std::uint64_t minShare = std::clamp<std::uint64_t>(
        m_memory / (4 * std::uint64_t(parsers)), RecordSort::kMaxKeyBytes, std::uint64_t(4) << 20);
    const std::size_t ranges = std::size_t(std::clamp<std::uint64_t>(
        std::min<std::uint64_t>(
            { m_nameFiles.size(), 2 * std::uint64_t(threads), m_memory / (minShare * std::uint64_t(parsers)) }),
        1, std::max<std::size_t>(1, m_nameFiles.size())));
    // Range r holds m_nameFiles[rangeStart[r]] up to the next range's first; splits[r - 1] is its first name.
    std::vector<std::size_t> rangeStart { 0 };
    std::vector<std::string_view> splits;
    {
        std::uint64_t total = 0, sum = 0;
        for (const NameFile &file : m_nameFiles)
            total += file.records;
        for (std::size_t f = 0; f < m_nameFiles.size() && rangeStart.size() < ranges; ++f) {
            if (f > rangeStart.back() && sum >= total * rangeStart.size() / ranges) {
                rangeStart.push_back(f);
                splits.push_back(m_nameFiles[f].first);
            }
            sum += m_nameFiles[f].records;
        }
    }
    std::vector<std::unique_ptr<RecordSort>> sorts;
    for (std::size_t r = 0; r < rangeStart.size(); ++r) {
        sorts.push_back(std::make_unique<RecordSort>(
            m_folder, QStringLiteral("ranks-") + QString::number(r), m_memory / rangeStart.size()));
        // A sound ranks file names each vertex once.
        sorts.back()->setMost(m_vertices, m_nameBytes);
        sorts.back()->setReaders(int(std::min<std::size_t>(rangeStart.size(), std::size_t(threads))));
    }
    const auto sortError = [&] {
        for (const auto &sort : sorts) {
            if (!sort->error().isEmpty())
                return sort->error();
        }
        return QString();
    };
    using Buffers = std::vector<std::unique_ptr<RecordSort::Buffer>>;
    auto parseBlock = [&](const std::string &text, std::uint64_t number, Buffers &buffers) {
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
            const auto range = std::size_t(std::upper_bound(splits.begin(), splits.end(), fields[4]) - splits.begin());
            if (!buffers[range]->add(fields[4], std::uint32_t(position), 0)) {
                failure.set(sortError());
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
    // Blocks parsed go back to the reader: a fresh megabyte a block is mapped, faulted in and unmapped
    // again, and those calls serialize every thread of the process on its address space.
    std::vector<std::string> spares;
    bool done = false;
    const std::size_t maxQueued = 2 * std::size_t(threads);
    ThreadGroup workers([&] {
        std::lock_guard lock(queueMutex);
        bad = true;
        changed.notify_all();
    });
    for (int t = 0; t < parsers; ++t) {
        workers.start([&] {
            Buffers buffers;
            for (const auto &sort : sorts)
                buffers.push_back(std::make_unique<RecordSort::Buffer>(*sort, parsers));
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
                parseBlock(item.first, item.second, buffers);
                std::lock_guard lock(queueMutex);
                spares.push_back(std::move(item.first));
            }
            for (const auto &buffer : buffers) {
                if (!buffer->finish())
                    failure.set(sortError());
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
            block = std::string();
            if (!spares.empty()) {
                block = std::move(spares.back());
                spares.pop_back();
            }
        }
        changed.notify_all();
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
    if (!failure.stop()) {
        // The ranges touch distinct slots of rankOf; the first error by line is kept whichever finds it.
        std::vector<std::vector<std::uint32_t>> unused(sorts.size());
        const std::uint64_t firstError = errorLine;
        parallelFor(threads, int(sorts.size()), [&](int r) {
            const std::size_t end
                = std::size_t(r) + 1 < rangeStart.size() ? rangeStart[std::size_t(r) + 1] : m_nameFiles.size();
            std::vector<QString> files;
            for (std::size_t f = rangeStart[std::size_t(r)]; f < end; ++f)
                files.push_back(m_nameFiles[f].path);
            QString failed;
            if (!failure.stop()
                && !joinRanks(
                    *sorts[std::size_t(r)], files, firstError, report, failure, &unused[std::size_t(r)], &failed))
                failure.set(failed);
            sorts[std::size_t(r)]->clear();
        });
        for (const auto &part : unused)
            m_unused.insert(m_unused.end(), part.begin(), part.end());
    }
    for (const auto &sort : sorts)
        m_runFiles += sort->runFiles();
    if (failure.stop()) {
        *error = failure.error();
        return false;
    }
    if (lineError.failed()) {
        *error = std::move(lineError);
        return false;
    }
    if (!readOk && lines.failed()) {
        *error = lines.failure();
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
    if (m_inIdOrder) {
        // The i-th name is graph id i: each node's ordinal is the inverse of rankOf. Its scattered stores,
        // a cache miss each, are shared out here, where every thread is free, and not left to the names' writing
        // beside the edges step.
        m_ordinalOf.assign(m_count, 0);
        constexpr std::uint64_t kChunk = std::uint64_t(1) << 20;
        parallelFor(threads, int((m_count + kChunk - 1) / kChunk), [&](int chunk) {
            const std::uint64_t end = std::min(m_count, (std::uint64_t(chunk) + 1) * kChunk);
            for (std::uint64_t id = std::uint64_t(chunk) * kChunk; id < end; ++id)
                m_ordinalOf[m_rankOf[id]] = std::uint32_t(id);
        });
    }
    return true;
}

// Both in name order: each ranked name meets its vertex, if it has one. Names ranked twice come together,
// the earlier line first.
bool NodeTables::joinRanks(RecordSort &sort, const std::vector<QString> &files, std::uint64_t errorLine,
    const std::function<void(std::uint64_t, const QString &)> &report, const Failure &failure,
    std::vector<std::uint32_t> *unused, QString *failed)
{
    auto ranks = sort.read();
    if (!ranks) {
        *failed = sort.error();
        return false;
    }
    RecordFileChain names(files);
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
            unused->push_back(rank.first); // the second listing's line, of the node the first has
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

bool NodeTables::readNameBatch(
    std::size_t i, NameBatch *batch, std::vector<std::uint32_t> *ordinalOf, QString *error) const
{
    const NameFile &file = m_nameFiles[i];
    batch->firstOrdinal = m_firstOrdinal[i];
    batch->keys.clear();
    batch->ends.clear();
    batch->ids.clear();
    batch->hosts.clear();
    RecordFileReader names;
    Record record;
    bool ok = names.open(file.path);
    std::uint64_t ordinal = batch->firstOrdinal;
    while (ok && names.next(&record)) {
        if (record.first >= m_rankOf.size() || ordinal >= m_count
            || batch->keys.size() + record.key.size() > std::numeric_limits<std::uint32_t>::max()) {
            ok = false;
            break;
        }
        const std::uint32_t id = m_rankOf[record.first];
        batch->keys.append(record.key);
        batch->ends.push_back(std::uint32_t(batch->keys.size()));
        batch->ids.push_back(id);
        batch->hosts.push_back(record.second);
        if (ordinalOf)
            (*ordinalOf)[id] = std::uint32_t(ordinal);
        ++ordinal;
    }
    if (!names.error().isEmpty()) {
        *error = names.error();
        return false;
    }
    if (!ok || batch->ids.size() != file.records) {
        *error = QStringLiteral("%1: damaged temporary file").arg(file.path);
        return false;
    }
    return true;
}

bool NodeTables::writeNamesAndNodes(IndexWriter &writer, GraphLevel level, int threads, const Failure &failure)
{
    const std::uint32_t n = std::uint32_t(m_count);
    // Each node's place in name order, by node id: known already when the names are in graph-id order, else
    // set as the names are read.
    const bool known = !m_ordinalOf.empty();
    std::vector<std::uint32_t> ordinalOf = std::move(m_ordinalOf);
    m_ordinalOf = std::vector<std::uint32_t>();
    if (!known)
        ordinalOf.assign(n, 0);
    if (ordinalOf.size() != n) {
        failure.set(QStringLiteral("%1: damaged temporary file").arg(m_folder));
        return false;
    }
    if (!writer.beginNames())
        return false;
    // Reading a batch (decoding, the look-ups in rankOf, the scattered stores of ordinals) takes about what
    // writing it does: a few readers keep the writer busy, a few batches ahead, beside the edges step.
    const std::size_t count = nameBatches();
    const std::size_t window = batchWindow(threads);
    std::uint64_t total = 0;
    for (const NameFile &file : m_nameFiles)
        total += file.records;
    if (total != n || m_firstOrdinal.size() != count) {
        failure.set(QStringLiteral("%1: damaged temporary file").arg(m_folder));
        return false;
    }
    std::vector<NameBatch> batches(window);
    std::vector<char> ready(window, 0);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0, written = 0;
    bool stopped = false;
    ThreadGroup readers([&] {
        std::lock_guard lock(mutex);
        stopped = true;
        changed.notify_all();
    });
    const int readerCount = int(std::min(window - 1, count));
    for (int t = 0; t < readerCount; ++t) {
        readers.start([&] {
            for (;;) {
                std::size_t i = 0;
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return stopped || next == count || next < written + window; });
                    if (stopped || next == count)
                        return;
                    i = next++;
                }
                QString error;
                const bool ok
                    = !failure.stop() && readNameBatch(i, &batches[i % window], known ? nullptr : &ordinalOf, &error);
                std::lock_guard lock(mutex);
                if (!ok) {
                    if (!error.isEmpty())
                        failure.set(error);
                    stopped = true;
                } else {
                    ready[i % window] = 1;
                }
                changed.notify_all();
            }
        });
    }
    bool ok = true;
    while (ok && written < count) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return stopped || ready[written % window]; });
            if (!ready[written % window]) {
                ok = false;
                break;
            }
        }
        const NameBatch &batch = batches[written % window];
        for (std::size_t k = 0; ok && k < batch.ids.size(); ++k)
            ok = writer.putName(batch.name(k), batch.ids[k], level == GraphLevel::Domain ? batch.hosts[k] : 0);
        ok = ok && !failure.stop();
        std::lock_guard lock(mutex);
        ready[written % window] = 0;
        if (!ok)
            stopped = true;
        ++written;
        changed.notify_all();
    }
    {
        std::lock_guard lock(mutex);
        stopped = true;
        changed.notify_all();
    }
    readers.join();
    if (!ok || failure.stop())
        return false;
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
