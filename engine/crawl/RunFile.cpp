/*
 * Writes, reads, checks and merges run files. RunWriter collects encoded rows in a buffer, hashes
 * and writes it in large pieces, and closes the file with a trailer holding the row count and
 * checksum. RunReader checks the trailer's end mark first, then hashes the data as it reads and
 * compares count and checksum only after the last row, so rows it hands out are provisional until
 * next() has returned false without failed(). The RunFile functions build on these two: write()
 * sorts before writing, and mergeRows() relies on that order in each input.
 */
#include "crawl/RunFile.h"

#include "store/IndexFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <queue>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <xxhash.h>

namespace {

constexpr std::string_view kMagic = "QVPAGES-RUN\n1\n";
constexpr std::string_view kEnd = "QVRUNEND";
constexpr std::size_t kTrailer = 16 + 8;
// A header line or a row longer than this is damage: rows hold at most a few records' texts.
constexpr std::uint64_t kMaxRowBytes = 64 << 20;

// Tabs and line breaks are the header's own separators, so they become spaces in values. Otherwise
// a note with a line break in it could split its line or end the header early.
std::string clean(std::string_view s)
{
    std::string out(s);
    for (char &c : out) {
        if (c == '\n' || c == '\t' || c == '\r')
            c = ' ';
    }
    return out;
}

// The empty line at the end marks where rows begin. An empty value still leaves its key and a tab
// on the line, so it cannot be mistaken for that mark.
std::string headerOf(const RunInfo &info)
{
    std::string h;
    const auto line = [&h](std::string_view key, std::string_view value) {
        h.append(key).append("\t").append(clean(value)).append("\n");
    };
    line("source", info.source);
    line("scope", info.scope);
    for (const std::string &site : info.sites)
        line("site", site);
    line("crawl", info.crawl);
    line("records", std::to_string(info.records));
    line("pages", std::to_string(info.pages));
    line("links", std::to_string(info.links));
    line("skipped", std::to_string(info.skipped));
    for (const auto &[kind, count] : info.skippedByKind)
        line("skipped-" + kind, std::to_string(count));
    for (const std::string &note : info.skipNotes)
        line("note", note);
    line("listed", std::to_string(info.listed));
    line("sample", info.sample);
    h.append("\n");
    return h;
}

// Text without leading digits, or a number too large for 64 bits, gives 0; "12x" gives 12. A bad
// count therefore does not make the header fail.
std::uint64_t number(std::string_view text)
{
    std::uint64_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

// Repeated site and note lines add up, and a line such as "skipped-cut-gzip", tab, "3" sets the
// entry cut-gzip to 3. Unknown keys are passed over; only a line without a tab or without its line
// break is an error.
bool parseHeader(std::string_view text, RunInfo *info)
{
    *info = RunInfo {};
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos)
            return false;
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            return false;
        const std::string_view key = line.substr(0, tab), value = line.substr(tab + 1);
        if (key == "source")
            info->source = value;
        else if (key == "scope")
            info->scope = value;
        else if (key == "site")
            info->sites.emplace_back(value);
        else if (key == "crawl")
            info->crawl = value;
        else if (key == "records")
            info->records = number(value);
        else if (key == "pages")
            info->pages = number(value);
        else if (key == "links")
            info->links = number(value);
        else if (key == "skipped")
            info->skipped = number(value);
        else if (key.substr(0, 8) == "skipped-")
            info->skippedByKind[std::string(key.substr(8))] = number(value);
        else if (key == "note")
            info->skipNotes.emplace_back(value);
        else if (key == "listed")
            info->listed = number(value);
        else if (key == "sample")
            info->sample = value;
    }
    return true;
}

// Reads errno, so it must be called before another system call can change it.
QString systemError()
{
    return QString::fromStdString(std::generic_category().message(errno));
}

} // namespace

// Owns one XXH3 state, freed in the destructor; a copy would free it twice, hence the deleted
// copying.
struct StreamHash
{
    XXH3_state_t *state = XXH3_createState();
    StreamHash() { XXH3_64bits_reset(state); }
    ~StreamHash() { XXH3_freeState(state); }
    StreamHash(const StreamHash &) = delete;
    StreamHash &operator=(const StreamHash &) = delete;
};

struct RunReader::Hash : StreamHash
{
};

struct RunWriter::Hash : StreamHash
{
};

// Defined here and not in the header because destroying the unique_ptr needs the complete Hash
// type, which only this file has.
RunWriter::RunWriter() = default;

// A descriptor still open means finish() was not reached, so the partial temporary file is
// removed. After finish() m_fd is -1 and nothing happens here.
RunWriter::~RunWriter()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlink(QFile::encodeName(m_temporary).constData());
    }
}

bool RunWriter::open(const QString &path, const RunInfo &info, QString *error)
{
    m_path = path;
    m_temporary = path + RunFile::temporarySuffix();
    m_fd = ::open(QFile::encodeName(m_temporary).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        *error = QStringLiteral("%1: %2").arg(m_temporary, systemError());
        return false;
    }
    m_hash = std::make_unique<Hash>();
    m_buffer.append(kMagic);
    m_buffer.append(headerOf(info));
    return true;
}

// Holds bytes back until 1 MiB has gathered, unless last is set. Once a write fails, m_ok stays
// false and later calls do nothing, so add() and finish() both report the failure.
bool RunWriter::flush(bool last)
{
    if (!m_ok || (!last && m_buffer.size() < (1 << 20)))
        return m_ok;
    XXH3_64bits_update(m_hash->state, m_buffer.data(), m_buffer.size());
    // write() may take only part of the buffer or be interrupted by a signal, so the loop goes on
    // from what was really written.
    std::size_t done = 0;
    while (m_ok && done < m_buffer.size()) {
        const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        m_ok = n > 0;
        done += n > 0 ? std::size_t(n) : 0;
    }
    m_buffer.clear();
    return m_ok;
}

bool RunWriter::add(const LinkRow &row)
{
    m_row.clear();
    LinkRows::encode(row, &m_row);
    IndexFormat::appendVarint(m_buffer, m_row.size());
    m_buffer.append(m_row);
    ++m_rows;
    return flush(false);
}

bool RunWriter::finish(QString *error)
{
    bool ok = flush(true);
    // Taken after the last flush, so it covers the magic, the header and all rows, but not the
    // trailer itself.
    const std::uint64_t sum = XXH3_64bits_digest(m_hash->state);
    char trailer[kTrailer];
    std::memcpy(trailer, &m_rows, 8);
    std::memcpy(trailer + 8, &sum, 8);
    std::memcpy(trailer + 16, kEnd.data(), 8);
    ok = ok && ::write(m_fd, trailer, kTrailer) == ssize_t(kTrailer);
    ok = ok && ::fsync(m_fd) == 0;
    // close() stands first so that it runs even when an earlier step failed. Its own result counts
    // as well, since a write error may only surface there.
    ok = (::close(m_fd) == 0) && ok;
    m_fd = -1;
    const QByteArray temporary = QFile::encodeName(m_temporary);
    if (!ok || ::rename(temporary.constData(), QFile::encodeName(m_path).constData()) != 0) {
        *error = QStringLiteral("%1: %2").arg(m_path, systemError());
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

namespace RunFile {

// This machine's name as temporary files carry it.
static const QString &hostPart()
{
    // Keeps ASCII letters, digits, "-" and "."; the rest become "_", so "Büro PC" turns into
    // "B_ro_PC". That also leaves no wildcard characters for the file pattern in
    // removeDeadTemporaries().
    static const QString host = [] {
        QString name = QSysInfo::machineHostName();
        for (QChar &c : name) {
            if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'-' && c != u'.')
                c = u'_';
        }
        return name.left(64);
    }();
    return host;
}

QString temporarySuffix()
{
    static const QString suffix = QStringLiteral(".tmp-%1-%2").arg(hostPart(), QString::number(::getpid()));
    return suffix;
}

int removeDeadTemporaries(const QString &folder)
{
    const QString mine = QStringLiteral(".tmp-") + hostPart() + QLatin1Char('-');
    int removed = 0;
    const QDir dir(folder);
    for (const QString &name : dir.entryList({ QStringLiteral("*") + mine + QStringLiteral("*") }, QDir::Files)) {
        const QString pidText = name.mid(name.lastIndexOf(mine) + mine.size());
        bool ok = false;
        const qlonglong pid = pidText.toLongLong(&ok);
        // Zero and negative numbers must not reach kill(), where they address process groups. With
        // a host named "a", a file of host "a-b" also matches the pattern, but its rest "b-12" is
        // no number and the file is kept.
        if (!ok || pid <= 0 || pid > std::numeric_limits<pid_t>::max() || !pidText.front().isDigit())
            continue;
        // Only a process of this machine that no longer runs is known to have given its file up.
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;
        if (QFile::remove(dir.filePath(name)))
            ++removed;
    }
    return removed;
}

bool write(const QString &path, const RunInfo &info, std::vector<LinkRow> *rows, QString *error)
{
    // Sorting gives the order mergeRows() needs and puts equal rows side by side, which is what
    // unique() needs to drop them. The caller's vector is changed.
    std::sort(rows->begin(), rows->end());
    rows->erase(std::unique(rows->begin(), rows->end()), rows->end());
    RunWriter writer;
    if (!writer.open(path, info, error))
        return false;
    for (const LinkRow &row : *rows) {
        // Leaving the loop is enough, because finish() sees the failed state, sets the error and
        // removes the temporary file.
        if (!writer.add(row))
            break;
    }
    return writer.finish(error);
}

// Merges by keeping the current row of each input and taking the smallest each time: inputs 1, 3
// and 1, 2 give 1, 2, 3. On failure some rows may already be in `out`, so the caller must not
// finish it.
bool mergeRows(const QStringList &inputs, RunWriter *out, QString *error)
{
    struct Input
    {
        std::unique_ptr<RunReader> reader = std::make_unique<RunReader>();
        LinkRow row;
    };
    std::vector<Input> in(std::size_t(inputs.size()));
    // priority_queue puts the largest element on top, so the comparison is reversed to bring up
    // the smallest row. An input's row may change only while its index is off the heap.
    const auto later = [&in](std::size_t a, std::size_t b) { return in[b].row < in[a].row; };
    std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heap(later);
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (!in[i].reader->open(inputs[qsizetype(i)], error))
            return false;
        if (in[i].reader->next(&in[i].row))
            heap.push(i);
        else if (in[i].reader->failed()) {
            *error = in[i].reader->error();
            return false;
        }
    }
    std::optional<LinkRow> last;
    while (!heap.empty()) {
        const std::size_t i = heap.top();
        heap.pop();
        LinkRow row = std::move(in[i].row);
        if (in[i].reader->next(&in[i].row)) {
            // Equal neighbours are accepted; only a step backwards is damage, as it would break
            // the order of the output.
            if (in[i].row < row) {
                *error = QStringLiteral("%1: damaged (rows out of order)").arg(inputs[qsizetype(i)]);
                return false;
            }
            heap.push(i);
        } else if (in[i].reader->failed()) {
            *error = in[i].reader->error();
            return false;
        }
        // Equal rows leave the heap one after another, so comparing with the last row written
        // finds duplicates within and across inputs.
        if (last && *last == row)
            continue;
        if (!out->add(row)) {
            *error = QStringLiteral("a run cannot be written");
            return false;
        }
        last = std::move(row);
    }
    return true;
}

bool verify(const QString &path, RunInfo *info, QString *error)
{
    RunReader reader;
    if (!reader.open(path, error))
        return false;
    LinkRow row;
    while (reader.next(&row)) { }
    if (reader.failed()) {
        *error = reader.error();
        return false;
    }
    *info = reader.info();
    return true;
}

} // namespace RunFile

RunReader::RunReader() = default;

RunReader::~RunReader()
{
    if (m_file)
        std::fclose(m_file);
}

bool RunReader::fail(const QString &why)
{
    // Keeps the first reason, so a later complaint about a cut row does not hide the read error
    // that caused it.
    if (m_error.isEmpty())
        m_error = QStringLiteral("%1: %2").arg(m_path, why);
    return false;
}

// At least `want` bytes from m_pos in the buffer, within the data; false when the data ends first.
bool RunReader::fill(std::size_t want)
{
    if (m_buffer.size() - m_pos >= want)
        return true;
    // Moves the unread bytes to the front, so pointers into the buffer taken before a call to
    // fill() are no longer valid after it.
    m_buffer.erase(0, m_pos);
    m_pos = 0;
    while (m_buffer.size() < want && m_offset < m_dataEnd) {
        const std::size_t chunk
            = std::size_t(std::min<std::uint64_t>(std::max<std::size_t>(want, 1 << 20), m_dataEnd - m_offset));
        const std::size_t old = m_buffer.size();
        m_buffer.resize(old + chunk);
        const std::size_t got = std::fread(m_buffer.data() + old, 1, chunk, m_file);
        m_buffer.resize(old + got);
        if (got == 0)
            return fail(QStringLiteral("cannot be read (%1)").arg(systemError()));
        XXH3_64bits_update(m_hash->state, m_buffer.data() + old, got);
        m_offset += got;
    }
    return m_buffer.size() >= want;
}

bool RunReader::open(const QString &path, QString *error)
{
    m_path = path;
    m_file = std::fopen(QFile::encodeName(path).constData(), "rbe");
    struct stat st
    {
    };
    if (!m_file || ::fstat(::fileno(m_file), &st) != 0) {
        *error = QStringLiteral("%1: %2").arg(path, systemError());
        return false;
    }
    const std::uint64_t size = std::uint64_t(st.st_size);
    char trailer[kTrailer];
    // The size is tested first, since subtracting the trailer from a smaller file would wrap
    // around. pread() leaves the file position alone, so fread() still starts at the first byte.
    if (size < kMagic.size() + kTrailer
        || ::pread(::fileno(m_file), trailer, kTrailer, off_t(size - kTrailer)) != ssize_t(kTrailer)
        || std::string_view(trailer + 16, 8) != kEnd) {
        *error = QStringLiteral("%1: not a whole run file").arg(path);
        return false;
    }
    std::memcpy(&m_expectedRows, trailer, 8);
    std::memcpy(&m_expectedHash, trailer + 8, 8);
    m_dataEnd = size - kTrailer;
    m_hash = std::make_unique<Hash>();
    if (!fill(kMagic.size()) || std::string_view(m_buffer).substr(0, kMagic.size()) != kMagic) {
        *error = QStringLiteral("%1: not a run file of this version").arg(path);
        return false;
    }
    m_pos = kMagic.size();
    for (;;) {
        // Starts one byte early, on the line break that ends the magic, so that an empty header is
        // found too.
        const std::size_t end = m_buffer.find("\n\n", m_pos > 0 ? m_pos - 1 : 0);
        if (end != std::string::npos) {
            if (!parseHeader(std::string_view(m_buffer).substr(m_pos, end + 1 - m_pos), &m_info)) {
                *error = QStringLiteral("%1: a damaged header").arg(path);
                return false;
            }
            m_pos = end + 2;
            // The trailer counts the rows; a run written row by row cannot say so in its header.
            m_info.links = m_expectedRows;
            return true;
        }
        if (m_buffer.size() - m_pos > (1 << 20) || !fill(m_buffer.size() - m_pos + 4096)) {
            *error = QStringLiteral("%1: a damaged header").arg(path);
            return false;
        }
    }
}

bool RunReader::next(LinkRow *row)
{
    if (!m_error.isEmpty())
        return false;
    // Reached only when all data is read and used up. A run without rows ends here on the first
    // call and is checked just the same.
    if (m_pos == m_buffer.size() && m_offset == m_dataEnd) {
        if (m_rows != m_expectedRows || XXH3_64bits_digest(m_hash->state) != m_expectedHash)
            return fail(QStringLiteral("damaged (its checksum does not match)"));
        return false;
    }
    // Ten bytes hold the longest varint of a 64-bit number. The result is ignored because fewer
    // may rightly remain before the trailer.
    fill(10);
    const auto *p = reinterpret_cast<const unsigned char *>(m_buffer.data()) + m_pos;
    const auto *end = reinterpret_cast<const unsigned char *>(m_buffer.data()) + m_buffer.size();
    std::uint64_t size = 0;
    if (!IndexFormat::readVarint(&p, end, &size) || size > kMaxRowBytes)
        return fail(QStringLiteral("damaged (a row's length)"));
    const std::size_t head = std::size_t(p - (reinterpret_cast<const unsigned char *>(m_buffer.data()) + m_pos));
    if (!fill(head + std::size_t(size)))
        return fail(QStringLiteral("damaged (a row runs past the end)"));
    // Computed anew because fill() may have moved the buffer. The decoder must then stop exactly
    // at the row's end, or the row counts as damaged.
    p = reinterpret_cast<const unsigned char *>(m_buffer.data()) + m_pos + head;
    const unsigned char *rowEnd = p + size;
    if (!LinkRows::decode(&p, rowEnd, row) || p != rowEnd)
        return fail(QStringLiteral("damaged (a row does not decode)"));
    m_pos += head + std::size_t(size);
    ++m_rows;
    return true;
}
