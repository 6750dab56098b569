#include "crawl/PagesBuild.h"

#include "crawl/HttpSource.h"
#include "crawl/UrlText.h"
#include "crawl/WatPage.h"
#include "indexer/GzipLines.h"
#include "indexer/IndexFolder.h"
#include "net/Listing.h"
#include "pool/Parallel.h"
#include "store/PageIndex.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>
#include <QUrl>
#include <algorithm>
#include <mutex>
#include <queue>
#include <set>
#include <thread>
#include <unistd.h>
#include <xxhash.h>

namespace {

const char *skipName(WarcSkip kind)
{
    switch (kind) {
    case WarcSkip::CutMember:
        return "cut-gzip";
    case WarcSkip::NotGzip:
        return "not-gzip";
    case WarcSkip::TooLarge:
        return "too-large";
    case WarcSkip::BadHeader:
        break;
    }
    return "bad-header";
}

std::string sitesLine(const std::vector<std::string> &sites)
{
    std::string line;
    for (const std::string &s : sites)
        line += (line.empty() ? "" : ",") + s;
    return line;
}

// Adds what a file's source reads to the build's tally.
class TalliedSource final : public ByteSource
{
public:
    TalliedSource(std::unique_ptr<ByteSource> source, ReadTally &tally, bool streamed)
        : m_source(std::move(source))
        , m_tally(tally)
        , m_streamed(streamed)
    { }
    ~TalliedSource() override
    {
        // An answer without a length: the file was as long as what came, as far as the progress is concerned.
        if (m_streamed && !m_sized)
            sized(m_read);
    }
    TalliedSource(const TalliedSource &) = delete;
    TalliedSource &operator=(const TalliedSource &) = delete;

    std::int64_t read(unsigned char *buffer, std::size_t size) override
    {
        const std::int64_t n = m_source->read(buffer, size);
        if (n > 0) {
            m_read += std::uint64_t(n);
            m_tally.bytes += std::uint64_t(n);
        }
        if (m_streamed && !m_sized && m_source->size() > 0)
            sized(m_source->size());
        return n;
    }
    QString error() const override { return m_source->error(); }
    std::uint64_t size() const override { return m_source->size(); }

private:
    void sized(std::uint64_t size)
    {
        m_sized = true;
        m_tally.streamedSizes += size;
        ++m_tally.streamedSized;
    }

    std::unique_ptr<ByteSource> m_source;
    ReadTally &m_tally;
    bool m_streamed;
    bool m_sized = false;
    std::uint64_t m_read = 0;
};

} // namespace

QString runFileName(const QString &key)
{
    const QByteArray bytes = key.toUtf8();
    const std::uint64_t hash = XXH3_64bits(bytes.constData(), std::size_t(bytes.size()));
    QString base = QFileInfo(key).fileName();
    base.truncate(120);
    return base + u'-' + QString::number(hash, 16).rightJustified(16, u'0') + QLatin1String(RunFile::kSuffix);
}

namespace {

// A file named by an http(s) address is read off its host as it arrives.
bool streamed(const WatInput &input)
{
    return input.path.startsWith(QLatin1String("http://")) || input.path.startsWith(QLatin1String("https://"));
}

bool isWatName(const QString &name)
{
    return name.endsWith(QLatin1String(".wat.gz")) || name.endsWith(QLatin1String(".wat"));
}

} // namespace

bool sampleKeeps(const QString &key, double percent)
{
    // The rule fetch and every other command use: a sample fetched is the sample read.
    return inListingSample(key, percent);
}

bool findWatFiles(
    const QString &source, std::optional<double> samplePercent, WatSource *out, QString *error, const QString &base)
{
    *out = WatSource {};
    const QFileInfo info(source);
    const bool listing = source.endsWith(QLatin1String(".paths.gz")) || source.endsWith(QLatin1String(".paths"));
    if (!base.isEmpty()
        && (!listing || !(base.startsWith(QLatin1String("http://")) || base.startsWith(QLatin1String("https://"))))) {
        *error = listing ? QStringLiteral("--base takes an http:// or https:// address, not %1").arg(base)
                         : QStringLiteral("--base streams the files of a listing (*.paths.gz); %1 is none").arg(source);
        return false;
    }
    std::vector<WatInput> all;
    if (listing && (source.startsWith(QLatin1String("http://")) || source.startsWith(QLatin1String("https://")))) {
        // The listing on disk is what says which files an index holds, run after run.
        *error = QStringLiteral("%1: pages reads a listing from disk: save the listing and give its path (with "
                                "--base its files are streamed), or keep them all with quorvane-engine fetch %1 FOLDER")
                     .arg(source);
        return false;
    }
    if (info.isDir()) {
        const QDir dir(source);
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
            if (isWatName(name))
                all.push_back({ dir.filePath(name), name });
        }
        if (all.empty()) {
            *error = QStringLiteral("%1: holds no WAT files (*.wat.gz or *.wat)").arg(source);
            return false;
        }
    } else if (listing) {
        GzipLines lines;
        const bool plain = source.endsWith(QLatin1String(".paths"));
        QFile text(source);
        if (plain && !text.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("%1: %2").arg(source, text.errorString());
            return false;
        }
        if (Result<void> opened = plain ? Result<void>() : lines.open(source); !opened) {
            *error = errorText(opened.error());
            return false;
        }
        const QDir dir = info.dir();
        std::uint64_t number = 0;
        // A file listed twice is one file: reading it twice would count its links twice, and its two runs would
        // write one run file at once.
        QSet<QString> seenPaths, seenKeys;
        const auto add = [&](WatInput input) {
            if (seenPaths.contains(input.path) || seenKeys.contains(input.key)) {
                --out->listed;
                return;
            }
            seenPaths.insert(input.path);
            seenKeys.insert(input.key);
            out->files.push_back(std::move(input));
        };
        for (;;) {
            QString listed;
            if (plain) {
                if (text.atEnd())
                    break;
                listed = QString::fromUtf8(text.readLine()).trimmed();
            } else {
                std::string_view line;
                if (!lines.next(&line))
                    break;
                listed = QString::fromUtf8(line.data(), qsizetype(line.size())).trimmed();
            }
            ++number;
            if (listed.isEmpty())
                continue;
            ++out->listed;
            QString key = listed;
            // An address of a file on a data host names it by its path there, the key.
            for (const QLatin1String scheme : { QLatin1String("http://"), QLatin1String("https://") }) {
                if (listed.startsWith(scheme, Qt::CaseInsensitive)) {
                    const qsizetype slash = listed.indexOf(QLatin1Char('/'), scheme.size());
                    key = slash < 0 ? QString() : listed.mid(slash + 1);
                }
            }
            QString why;
            const QString place = listingPlace(key, &why);
            if (place.isEmpty()) {
                out->refused << QStringLiteral("%1 line %2: %3 (%4)")
                                    .arg(source, QString::number(number), listed.left(200), why);
                continue;
            }
            const QStringList parts = place.split(QLatin1Char('/'), Qt::SkipEmptyParts);
            if (out->crawl.isEmpty() && parts.size() > 2 && parts[0] == QLatin1String("crawl-data"))
                out->crawl = parts[1];
            if (samplePercent && !sampleKeeps(key, *samplePercent))
                continue;
            if (!base.isEmpty()) {
                const bool whole = key != listed;
                add({ whole ? listed : base + QString::fromLatin1(QUrl::toPercentEncoding(key, "/")), key });
                continue;
            }
            // Where fetch puts it, then by its last two parts (wat/FILE) and its name, as other downloads keep them.
            QStringList candidates { dir.filePath(place) };
            if (parts.size() >= 2)
                candidates << dir.filePath(parts.mid(parts.size() - 2).join(QLatin1Char('/')));
            candidates << dir.filePath(parts.last());
            QString found;
            for (const QString &candidate : candidates) {
                if (QFileInfo(candidate).isFile()) {
                    found = candidate;
                    break;
                }
            }
            if (found.isEmpty()) {
                out->refused << QStringLiteral("%1 line %2: %3 (no such file under %4)")
                                    .arg(source, QString::number(number), key, dir.path());
                continue;
            }
            add({ found, key });
        }
        if (!plain && lines.failed()) {
            *error = lines.error();
            return false;
        }
        return true;
    } else if (info.isFile()) {
        all.push_back({ source, info.fileName() });
    } else {
        *error = QStringLiteral("%1: no such file or folder").arg(source);
        return false;
    }
    out->listed = all.size();
    for (WatInput &input : all) {
        if (!samplePercent || sampleKeeps(input.key, *samplePercent))
            out->files.push_back(std::move(input));
    }
    return true;
}

namespace {

std::size_t rowBytes(const LinkRow &row)
{
    return sizeof(LinkRow) + row.from.size() + row.date.size() + row.warcFile.size() + row.title.size()
        + row.target.size() + row.kind.size() + row.anchor.size();
}

bool extractFrom(WarcReader &reader, const SiteFilter &filter, RunInfo *info, std::vector<LinkRow> *rows,
    const std::atomic<bool> *cancel, QString *error, const RowSpill &spill, const std::string &warcFolder)
{
    std::size_t held = 0;
    const auto note = [info](const std::string &kind, std::uint64_t offset, const QString &what) {
        ++info->skipped;
        ++info->skippedByKind[kind];
        if (info->skipNotes.size() < RunFile::kMaxNotes)
            info->skipNotes.push_back("offset " + std::to_string(offset) + ": " + what.toStdString());
    };
    reader.onSkip(
        [&note](WarcSkip kind, std::uint64_t offset, const QString &what) { note(skipName(kind), offset, what); });
    WatParser parser;
    // Every scope matches a host by a key it ends with, so the host's last label is one of the keys' last labels:
    // a cheap refusal for most hosts, before siteOf builds its key.
    std::vector<std::string> lastLabels;
    for (const std::string &key : filter.sites()) {
        std::string label = key.substr(key.rfind('.') + 1);
        if (std::find(lastLabels.begin(), lastLabels.end(), label) == lastLabels.end())
            lastLabels.push_back(std::move(label));
    }
    parser.setHostFilter([&filter, &lastLabels](std::string_view host) {
        const std::string_view label = host.substr(host.rfind('.') + 1);
        return std::find(lastLabels.begin(), lastLabels.end(), label) != lastLabels.end()
            && filter.siteOf(host).has_value();
    });
    WatPage page;
    WarcRecord record;
    std::string crawl;
    QString why;
    while (reader.next(&record)) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            *error = QStringLiteral("cancelled");
            return false;
        }
        ++info->records;
        if (record.type != "metadata")
            continue;
        const WatKind kind = parser.parse(record, &page, &crawl, &why);
        if (kind == WatKind::Info) {
            if (info->crawl.empty())
                info->crawl = crawl;
            continue;
        }
        if (kind == WatKind::Bad) {
            note(why.contains(QLatin1String("UTF-8"))        ? "not-utf8"
                    : why.contains(QLatin1String("address")) ? "bad-url"
                                                             : "bad-json",
                record.offset, why);
            continue;
        }
        if (kind != WatKind::Page)
            continue;
        ++info->pages;
        // A name with a folder is a key already; a bare one lies in the WAT's segment.
        if (!warcFolder.empty() && !page.warcFile.empty() && page.warcFile.find('/') == std::string::npos)
            page.warcFile.insert(0, warcFolder);
        const std::string fromHost = UrlText::httpHost(page.url);
        bool titleChecked = false;
        for (WatLink &link : page.links) {
            const std::string host = UrlText::httpHost(link.url);
            const auto site = filter.siteOf(host);
            if (!site || filter.internal(fromHost, *site))
                continue;
            if (!titleChecked) {
                titleChecked = true;
            }
            LinkRow row;
            row.site = std::uint16_t(*site);
            row.from = page.url;
            row.date = page.date;
            row.warcFile = page.warcFile;
            row.warcOffset = page.warcOffset;
            row.warcLength = page.warcLength;
            row.title = page.title;
            row.status = std::uint16_t(std::clamp(page.status, 0, 999));
            row.target = std::move(link.url);
            row.kind = std::move(link.path);
            row.anchor = std::move(link.text);
            row.rel = link.rel;
            held += rowBytes(row);
            rows->push_back(std::move(row));
            if (spill.bytes > 0 && held > spill.bytes) {
                if (!spill.write(rows))
                    return false;
                held = 0;
            }
        }
    }
    if (!reader.error().isEmpty()) {
        *error = reader.error();
        return false;
    }
    return true;
}

} // namespace

bool extractLinks(ByteSource &source, const SiteFilter &filter, const NameMatcher &names, RunInfo *info,
    std::vector<LinkRow> *rows, const std::atomic<bool> *cancel, QString *error, const RowSpill &spill,
    const std::string &warcFolder)
{
    (void)names;
    WarcReader reader(source);
    return extractFrom(reader, filter, info, rows, cancel, error, spill, warcFolder);
}

std::string warcFolderOf(const WatInput &input)
{
    for (const QString &name : { input.key, input.path }) {
        const QStringList parts = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        const qsizetype n = parts.size();
        if (n >= 6 && parts[n - 6] == QLatin1String("crawl-data") && parts[n - 4] == QLatin1String("segments")
            && parts[n - 2] == QLatin1String("wat"))
            return QStringLiteral("crawl-data/%1/segments/%2/warc/").arg(parts[n - 5], parts[n - 3]).toStdString();
    }
    return {};
}

RunInfo runInfoFor(const WatInput &input, std::uint64_t listed, std::optional<double> samplePercent)
{
    RunInfo info;
    info.listed = listed;
    info.sample = samplePercent ? QString::number(*samplePercent, 'g', 6).toStdString() : "100";
    const QStringList parts = input.key.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() > 2 && parts[0] == QLatin1String("crawl-data"))
        info.crawl = parts[1].toStdString();
    return info;
}

bool writeRun(const WatInput &input, const QString &runPath, const PagesOptions &options, RunInfo *info, QString *error,
    ReadTally *tally)
{
    const NameMatcher names;
    SiteFilter filter;
    if (!filter.setSites(options.sites, options.scope, names, error))
        return false;
    std::unique_ptr<ByteSource> source;
    if (options.open) {
        source = options.open(input, error);
        if (!source)
            return false;
    } else if (streamed(input)) {
        source = std::make_unique<HttpSource>(input.path);
    } else {
        auto file = std::make_unique<FileSource>();
        if (!file->open(input.path, error))
            return false;
        source = std::move(file);
    }
    if (tally)
        source = std::make_unique<TalliedSource>(std::move(source), *tally, streamed(input));
    info->source = input.key.toStdString();
    info->scope = scopeName(filter.scope());
    info->sites = filter.sites();
    // Rows beyond this thread's share of --memory go out to sorted parts, merged into the run at the end.
    RowSpill spill;
    spill.bytes = std::max<std::size_t>(std::size_t(options.memory) / std::size_t(threadsOr(options.threads)), 1024);
    QStringList parts;
    const auto removeParts = [&parts] {
        for (const QString &part : parts)
            QFile::remove(part);
    };
    spill.write = [&](std::vector<LinkRow> *rows) {
        const QString part = runPath + QStringLiteral(".part-%1").arg(parts.size()) + RunFile::temporarySuffix();
        parts << part;
        if (!RunFile::write(part, RunInfo {}, rows, error))
            return false;
        rows->clear();
        rows->shrink_to_fit();
        return true;
    };
    std::vector<LinkRow> rows;
    if (!extractLinks(*source, filter, names, info, &rows, options.cancel, error, spill, warcFolderOf(input))) {
        removeParts();
        *error = QStringLiteral("%1: %2").arg(input.path, *error);
        return false;
    }
    if (parts.isEmpty()) {
        const bool ok = RunFile::write(runPath, *info, &rows, error);
        info->links = rows.size();
        return ok;
    }
    RunWriter out;
    const bool ok = spill.write(&rows) && out.open(runPath, *info, error) && RunFile::mergeRows(parts, &out, error)
        && out.finish(error);
    info->links = out.rows();
    removeParts();
    return ok;
}

namespace {

// A share of one file read on its own thread: what it found, and where it started and stopped, which the
// shares before and after it must agree with.
struct FilePart
{
    RunInfo info;
    std::vector<LinkRow> rows;
    QStringList spilled; // sorted files of rows
    bool empty = false; // no member starts in the share
    std::uint64_t start = 0;
    std::uint64_t stop = 0;
    bool atEnd = false;
    bool ok = false;
    QString error;
};

// One file of the build, read whole or in parts.
struct FileJob
{
    std::size_t file = 0; // in the source's files
    std::uint64_t size = 0;
    int parts = 1;
    std::vector<FilePart> done;
    std::atomic<int> left { 0 };
};

constexpr std::uint64_t kPartBytes = 16 << 20;
// Rows a finished part holds in memory while the other parts of its file are read; more go to disk.
constexpr std::size_t kHeldPartBytes = 256 << 10;
// How much is read at once to find a member's start, and how much of its end is left to the next read (a
// member there may be cut by it).
constexpr std::size_t kLookBytes = 4 << 20;
constexpr std::size_t kLookMargin = 1 << 20;

bool startsAsGzip(const QString &path)
{
    FileSource file;
    QString error;
    unsigned char magic[2] = {};
    return file.open(path, &error) && file.readAt(0, magic, 2) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

void readRange(const WatInput &input, const QString &runPath, const PagesOptions &options, const SiteFilter &filter,
    std::uint64_t start, std::uint64_t limit, int tag, FilePart *out, ReadTally *tally);

// Reads part k: from the first member that starts in its share (one that inflates) up to the first member
// that starts at or after the share's end. The last part reads to the end of the file.
void readPart(const WatInput &input, const QString &runPath, const PagesOptions &options, const SiteFilter &filter,
    FileJob &job, int k, ReadTally *tally)
{
    FilePart &part = job.done[std::size_t(k)];
    const std::uint64_t from = job.size * std::uint64_t(k) / std::uint64_t(job.parts);
    const bool last = k + 1 == job.parts;
    const std::uint64_t limit = last ? UINT64_MAX : job.size * std::uint64_t(k + 1) / std::uint64_t(job.parts);
    std::uint64_t start = 0;
    if (k > 0) {
        FileSource source;
        if (!source.open(input.path, &part.error))
            return;
        std::vector<unsigned char> look;
        std::optional<std::uint64_t> found;
        for (std::uint64_t at = from; at < std::min(limit, job.size) && !found;) {
            const std::size_t want = std::size_t(std::min<std::uint64_t>(kLookBytes, job.size - at));
            look.resize(want);
            const std::int64_t got = source.readAt(at, look.data(), want);
            if (got < 0) {
                part.error = source.error();
                return;
            }
            const bool toTheEnd = at + std::uint64_t(got) >= job.size;
            if (!toTheEnd && std::size_t(got) <= kLookMargin)
                break;
            const std::size_t before = std::size_t(std::min<std::uint64_t>(
                std::min(limit, job.size) - at, toTheEnd ? std::uint64_t(got) : std::uint64_t(got) - kLookMargin));
            if (const auto i = WarcReader::memberStartIn(look.data(), std::size_t(got), 0, before))
                found = at + *i;
            if (toTheEnd)
                break;
            at += before;
        }
        if (!found) {
            part.empty = true;
            part.ok = true;
            return;
        }
        start = *found;
    }
    readRange(input, runPath, options, filter, start, limit, k, &part, tally);
}

// Reads the members that start in [start, limit), from `start` on, into *part; `tag` names its spilled rows.
void readRange(const WatInput &input, const QString &runPath, const PagesOptions &options, const SiteFilter &filter,
    std::uint64_t start, std::uint64_t limit, int tag, FilePart *out, ReadTally *tally)
{
    FilePart &part = *out;
    FileSource source;
    if (!source.open(input.path, &part.error) || !source.seek(start)) {
        part.error = source.error().isEmpty() ? part.error : source.error();
        return;
    }
    WarcReader reader(source);
    reader.setRange(start, limit);
    RowSpill spill;
    spill.bytes = std::max<std::size_t>(std::size_t(options.memory) / std::size_t(threadsOr(options.threads)), 1024);
    spill.write = [&](std::vector<LinkRow> *rows) {
        const QString file = runPath
            + QStringLiteral(".part-%1-%2").arg(QString::number(tag), QString::number(part.spilled.size()))
            + RunFile::temporarySuffix();
        part.spilled << file;
        if (!RunFile::write(file, RunInfo {}, rows, &part.error))
            return false;
        rows->clear();
        rows->shrink_to_fit();
        return true;
    };
    part.ok
        = extractFrom(reader, filter, &part.info, &part.rows, options.cancel, &part.error, spill, warcFolderOf(input));
    part.start = start;
    part.stop = reader.stoppedAt();
    part.atEnd = reader.atEnd();
    if (tally)
        tally->bytes += part.stop - part.start;
    std::size_t held = 0;
    for (const LinkRow &row : part.rows)
        held += rowBytes(row);
    if (part.ok && held > kHeldPartBytes)
        part.ok = spill.write(&part.rows);
}

// The parts of a file into its run, once all are read.
bool finishParts(const WatInput &input, const QString &runPath, const PagesOptions &options, FileJob &job,
    const SiteFilter &filter, RunInfo *info, QString *error, ReadTally *tally)
{
    QStringList written; // every part's spilled rows, to be removed at the end
    for (const FilePart &part : job.done)
        written << part.spilled;
    const auto removeSpilled = [&written] {
        for (const QString &file : written)
            QFile::remove(file);
    };
    for (const FilePart &part : job.done) {
        if (!part.ok) {
            removeSpilled();
            *error = QStringLiteral("%1: %2").arg(input.path, part.error);
            return false;
        }
    }
    // The parts are the file read once where each starts at the offset the one before stopped at. Where they
    // do not meet (a damaged member or bytes that are none across a seam, bytes inside a member that look like
    // one), what lies between is read on from where the reading stopped, as a reading of the whole file would.
    std::vector<FilePart> pieces;
    std::uint64_t at = 0;
    bool ended = false;
    int repairs = 0;
    const auto readOn = [&](std::uint64_t limit) {
        FilePart piece;
        readRange(input, runPath, options, filter, at, limit, job.parts + repairs++, &piece, tally);
        written << piece.spilled;
        if (!piece.ok) {
            *error = QStringLiteral("%1: %2").arg(input.path, piece.error);
            return false;
        }
        at = piece.stop;
        ended = piece.atEnd || piece.stop >= job.size;
        pieces.push_back(std::move(piece));
        return true;
    };
    for (FilePart &part : job.done) {
        // A part that starts within what was read already took bytes inside a member for one.
        if (part.empty || ended || part.start < at)
            continue;
        if (part.start > at) {
            if (!readOn(part.start)) {
                removeSpilled();
                return false;
            }
            if (ended || at != part.start)
                continue; // the reading between went past the part's start
        }
        at = part.stop;
        ended = part.atEnd || part.stop >= job.size;
        pieces.push_back(std::move(part));
    }
    if (!ended && !readOn(UINT64_MAX)) {
        removeSpilled();
        return false;
    }
    info->source = input.key.toStdString();
    info->scope = scopeName(filter.scope());
    info->sites = filter.sites();
    std::vector<LinkRow> rows;
    QStringList spilled; // of the pieces kept
    for (FilePart &part : pieces) {
        spilled << part.spilled;
        info->records += part.info.records;
        info->pages += part.info.pages;
        info->skipped += part.info.skipped;
        for (const auto &[kind, count] : part.info.skippedByKind)
            info->skippedByKind[kind] += count;
        for (const std::string &note : part.info.skipNotes) {
            if (info->skipNotes.size() < RunFile::kMaxNotes)
                info->skipNotes.push_back(note);
        }
        if (info->crawl.empty())
            info->crawl = part.info.crawl;
        rows.insert(rows.end(), std::make_move_iterator(part.rows.begin()), std::make_move_iterator(part.rows.end()));
    }
    job.done.clear();
    if (spilled.isEmpty()) {
        const bool ok = RunFile::write(runPath, *info, &rows, error);
        info->links = rows.size();
        return ok;
    }
    const QString rest = runPath + QStringLiteral(".part-rest") + RunFile::temporarySuffix();
    if (!rows.empty()) {
        spilled << rest;
        written << rest;
    }
    RunWriter out;
    const bool ok = (rows.empty() || RunFile::write(rest, RunInfo {}, &rows, error)) && out.open(runPath, *info, error)
        && RunFile::mergeRows(spilled, &out, error) && out.finish(error);
    info->links = out.rows();
    removeSpilled();
    return ok;
}

struct Cursor
{
    std::unique_ptr<RunReader> reader;
    LinkRow row;
};

struct Later
{
    const std::vector<Cursor> *cursors;
    bool operator()(std::size_t a, std::size_t b) const { return (*cursors)[b].row < (*cursors)[a].row; }
};

// The runs merged into a new index in `folder`.
bool mergeInto(
    const QStringList &runPaths, const QString &folder, PagesStats *stats, QString *error, qsizetype fanIn = 256)
{
    // The headers first, one file open at a time: a whole crawl has a hundred thousand runs.
    QStringList kept;
    std::set<std::string> sources;
    std::set<std::string> crawls;
    std::string sample;
    RunInfo first;
    for (const QString &path : runPaths) {
        RunReader reader;
        if (!reader.open(path, error))
            return false;
        const RunInfo &info = reader.info();
        if (kept.isEmpty() && sources.empty())
            first = info;
        else if (info.sites != first.sites || info.scope != first.scope) {
            *error = QStringLiteral("%1: made for other sites or another scope than %2").arg(path, runPaths.first());
            return false;
        }
        // The same file's run twice (copied, or named twice) is read once.
        if (!sources.insert(info.source).second)
            continue;
        if (!info.crawl.empty())
            crawls.insert(info.crawl);
        stats->listed = std::max(stats->listed, info.listed);
        if (!info.sample.empty())
            sample = info.sample;
        stats->records += info.records;
        stats->pages += info.pages;
        stats->skipped += info.skipped;
        for (const auto &[kind, count] : info.skippedByKind)
            stats->skippedByKind[kind] += count;
        for (const std::string &note : info.skipNotes) {
            if (stats->notes.size() < qsizetype(RunFile::kMaxNotes))
                stats->notes << QString::fromStdString(info.source + " " + note);
        }
        kept << path;
    }
    if (kept.isEmpty()) {
        *error = QStringLiteral("no run files to merge");
        return false;
    }
    stats->files = std::uint64_t(kept.size());
    stats->sites = first.sites;
    // More runs than can be open at once are merged in rounds, into runs in the work folder, gone before the commit.
    QStringList temporaries;
    for (int round = 0; kept.size() > fanIn; ++round) {
        QStringList next;
        for (qsizetype at = 0; at < kept.size(); at += fanIn) {
            const QString path = QDir(folder).filePath(
                QStringLiteral("merge-%1-%2.qvrun").arg(QString::number(round), QString::number(at / fanIn)));
            RunInfo info;
            info.source = path.toStdString();
            info.sites = first.sites;
            info.scope = first.scope;
            RunWriter out;
            if (!out.open(path, info, error) || !RunFile::mergeRows(kept.mid(at, fanIn), &out, error)
                || !out.finish(error))
                return false;
            next << path;
            temporaries << path;
        }
        kept = next;
    }
    std::vector<Cursor> cursors;
    for (const QString &path : kept) {
        Cursor c { std::make_unique<RunReader>(), {} };
        if (!c.reader->open(path, error))
            return false;
        cursors.push_back(std::move(c));
    }

    PageIndexWriter writer;
    if (!writer.create(folder, error))
        return false;
    std::priority_queue<std::size_t, std::vector<std::size_t>, Later> heap(Later { &cursors });
    for (std::size_t i = 0; i < cursors.size(); ++i) {
        if (cursors[i].reader->next(&cursors[i].row))
            heap.push(i);
        else if (cursors[i].reader->failed()) {
            *error = cursors[i].reader->error();
            return false;
        }
    }
    std::vector<PageSite> sites(first.sites.size());
    for (std::size_t i = 0; i < sites.size(); ++i)
        sites[i].key = first.sites[i];
    std::optional<LinkRow> capture; // the capture of the page being gathered
    PageEntry entry;
    std::uint32_t ordinal = 0;
    const auto flush = [&]() {
        if (!capture)
            return true;
        PageSite &site = sites[capture->site];
        site.links += entry.links.size();
        stats->links += entry.links.size();
        ++stats->linkingPages;
        return writer.addPage(capture->site, std::uint32_t(site.pages++), entry, error);
    };
    (void)ordinal;
    while (!heap.empty()) {
        const std::size_t i = heap.top();
        heap.pop();
        LinkRow row = std::move(cursors[i].row);
        if (cursors[i].reader->next(&cursors[i].row)) {
            if (cursors[i].row < row) {
                *error = QStringLiteral("%1: damaged (rows out of order)").arg(kept[qsizetype(i)]);
                return false;
            }
            heap.push(i);
        } else if (cursors[i].reader->failed()) {
            *error = cursors[i].reader->error();
            return false;
        }
        if (row.site >= sites.size()) {
            *error = QStringLiteral("a run names site %1 of %2")
                         .arg(QString::number(row.site), QString::number(sites.size()));
            return false;
        }
        if (capture && capture->site == row.site && capture->from == row.from) {
            // A later capture of a page already kept (the page crawled twice) adds nothing.
            if (!capture->sameCapture(row))
                continue;
            PageLink link { row.target, row.kind, row.anchor, row.rel };
            if (entry.links.empty() || !(entry.links.back() == link))
                entry.links.push_back(std::move(link));
            continue;
        }
        if (!flush())
            return false;
        entry = PageEntry { row.from, row.title, row.date, row.warcFile, row.warcOffset, row.warcLength, row.status,
            { PageLink { row.target, row.kind, row.anchor, row.rel } } };
        capture = std::move(row);
    }
    if (!flush())
        return false;
    std::string crawlLine;
    for (const std::string &c : crawls)
        crawlLine += (crawlLine.empty() ? "" : ",") + c;
    const auto meta = [&](std::string_view key, const std::string &value) { return writer.setMeta(key, value, error); };
    bool ok = meta("kind", "pages") && meta("scope", first.scope) && meta("sites", std::to_string(sites.size()))
        && meta("crawl", crawlLine) && meta("files", std::to_string(stats->files))
        && meta("listed", std::to_string(std::max(stats->listed, stats->files)))
        && meta("sample", sample.empty() ? "100" : sample) && meta("records", std::to_string(stats->records))
        && meta("pages", std::to_string(stats->pages)) && meta("links", std::to_string(stats->links))
        && meta("linkingpages", std::to_string(stats->linkingPages)) && meta("skipped", std::to_string(stats->skipped))
        && meta("sitelist", sitesLine(first.sites));
    for (std::size_t i = 0; ok && i < sites.size(); ++i)
        ok = meta("site." + std::to_string(i),
            sites[i].key + '\t' + std::to_string(sites[i].pages) + '\t' + std::to_string(sites[i].links));
    for (const auto &[kind, count] : stats->skippedByKind) {
        if (ok)
            ok = meta("skipped." + kind, std::to_string(count));
    }
    cursors.clear();
    for (const QString &path : temporaries)
        QFile::remove(path);
    return ok && writer.finish(error);
}

QString sampleText(std::optional<double> percent)
{
    return percent ? QString::number(*percent, 'g', 6) : QStringLiteral("100");
}

} // namespace

bool mergeRuns(const QStringList &runs, const QString &indexFolder, PagesStats *stats, QString *error, qsizetype fanIn)
{
    QStringList files;
    for (const QString &run : runs) {
        if (QFileInfo(run).isDir()) {
            const QDir dir(run);
            for (const QString &name :
                dir.entryList({ QStringLiteral("*") + QLatin1String(RunFile::kSuffix) }, QDir::Files, QDir::Name))
                files << dir.filePath(name);
        } else {
            files << run;
        }
    }
    IndexFolder folder;
    if (!folder.prepare(indexFolder, error))
        return false;
    return mergeInto(files, folder.work(), stats, error, std::max<qsizetype>(fanIn, 2)) && folder.commit(error);
}

bool runIsDone(const QString &path, const QString &key, const SiteFilter &filter)
{
    RunInfo info;
    QString why;
    return QFileInfo::exists(path) && RunFile::verify(path, &info, &why) && info.sites == filter.sites()
        && info.scope == scopeName(filter.scope()) && info.source == key.toStdString();
}

bool buildPages(
    const QString &source, const QString &indexFolder, const PagesOptions &options, PagesStats *stats, QString *error)
{
    const NameMatcher names;
    SiteFilter filter;
    if (!filter.setSites(options.sites, options.scope, names, error))
        return false;
    WatSource found;
    if (!findWatFiles(source, options.samplePercent, &found, error, options.base))
        return false;
    stats->refused = found.refused;
    if (found.files.empty()) {
        *error = QStringLiteral("%1: no WAT file to read%2")
                     .arg(source,
                         options.samplePercent
                             ? QStringLiteral(" in a sample of %1%").arg(sampleText(options.samplePercent))
                             : QString());
        return false;
    }
    IndexFolder folder;
    if (!folder.prepare(indexFolder, error))
        return false;
    // The runs live beside the index, not in the work folder: a build that dies leaves them for the next.
    const QString runDir = QFileInfo(indexFolder).absoluteFilePath() + QStringLiteral(".runs");
    if (!QDir().mkpath(runDir)) {
        *error = QStringLiteral("%1: cannot be made").arg(runDir);
        return false;
    }
    // The folder may be shared with a cluster's machines, whose temporary runs are theirs to clear.
    RunFile::removeDeadTemporaries(runDir);

    std::vector<QString> runPaths;
    std::vector<std::size_t> todo;
    std::uint64_t localBytes = 0, streamedFiles = 0;
    for (std::size_t i = 0; i < found.files.size(); ++i) {
        const QString path = QDir(runDir).filePath(runFileName(found.files[i].key));
        runPaths.push_back(path);
        if (runIsDone(path, found.files[i].key, filter)) {
            ++stats->resumed;
            continue;
        }
        todo.push_back(i);
        if (streamed(found.files[i]))
            ++streamedFiles;
        else
            localBytes += std::uint64_t(QFileInfo(found.files[i].path).size());
    }

    // A local gzip file of more than a part is read in parts at once: a few large files keep every thread busy.
    const std::uint64_t partBytes = options.partBytes > 0 ? options.partBytes : kPartBytes;
    std::vector<std::unique_ptr<FileJob>> jobs;
    std::vector<std::pair<std::size_t, int>> tasks; // job, part
    for (const std::size_t file : todo) {
        auto job = std::make_unique<FileJob>();
        job->file = file;
        const WatInput &input = found.files[file];
        if (!options.open && !streamed(input) && startsAsGzip(input.path)) {
            job->size = std::uint64_t(QFileInfo(input.path).size());
            job->parts = int(std::clamp<std::uint64_t>((job->size + partBytes / 2) / partBytes, 1, 4096));
        }
        job->done.resize(std::size_t(job->parts));
        job->left = job->parts;
        for (int k = 0; k < job->parts; ++k)
            tasks.emplace_back(jobs.size(), k);
        jobs.push_back(std::move(job));
    }

    PagesOptions runOptions = options;
    std::atomic<std::size_t> next { 0 };
    ReadTally tally;
    std::atomic<std::uint64_t> kept { 0 };
    // The streamed files not yet answered are taken to be as large as those answered so far.
    const auto totalBytes = [&] {
        const std::uint64_t sized = tally.streamedSized.load(), sizes = tally.streamedSizes.load();
        const std::uint64_t unsized = streamedFiles - std::min(sized, streamedFiles);
        const std::uint64_t total = localBytes + sizes + unsized * (sized > 0 ? sizes / sized : 1);
        return std::max<std::uint64_t>({ total, tally.bytes.load(), 1 });
    };
    std::mutex failMutex;
    QString failure;
    const int threads = std::min<int>(threadsOr(options.threads), int(std::max<std::size_t>(tasks.size(), 1)));
    QElapsedTimer timer;
    timer.start();
    std::atomic<bool> working { true };
    std::thread reporter;
    if (options.progress) {
        reporter = std::thread([&] {
            while (working.load()) {
                options.progress->update(QStringLiteral("pages"), tally.bytes.load(), totalBytes(), kept.load());
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
    }
    parallelFor(threads, threads, [&](int) {
        for (;;) {
            const std::size_t at = next.fetch_add(1);
            if (at >= tasks.size())
                return;
            {
                std::lock_guard lock(failMutex);
                if (!failure.isEmpty())
                    return;
            }
            FileJob &job = *jobs[tasks[at].first];
            const WatInput &input = found.files[job.file];
            const QString &runPath = runPaths[job.file];
            RunInfo info = runInfoFor(input, found.listed, options.samplePercent);
            QString why;
            bool ok = true;
            if (job.parts == 1) {
                ok = writeRun(input, runPath, runOptions, &info, &why, &tally);
            } else {
                readPart(input, runPath, runOptions, filter, job, tasks[at].second, &tally);
                // The last part of a file to end makes its run.
                if (job.left.fetch_sub(1) != 1)
                    continue;
                ok = finishParts(input, runPath, runOptions, job, filter, &info, &why, &tally);
            }
            if (!ok) {
                std::lock_guard lock(failMutex);
                if (failure.isEmpty())
                    failure = why;
                return;
            }
            kept += info.links;
        }
    });
    working = false;
    if (reporter.joinable())
        reporter.join();
    if (options.progress) {
        // The bar's last figure is the whole: the sizes of the streamed files are all known now.
        options.progress->update(QStringLiteral("pages"), tally.bytes.load(), totalBytes(), kept.load());
        options.progress->finished(QStringLiteral("pages"), kept.load(), double(timer.elapsed()) / 1000.0);
    }
    if (!failure.isEmpty()) {
        *error = failure;
        return false;
    }
    if (options.cancel && options.cancel->load()) {
        *error = QStringLiteral("cancelled");
        return false;
    }
    QStringList runs;
    for (const QString &path : runPaths)
        runs << path;
    if (!mergeInto(runs, folder.work(), stats, error) || !folder.commit(error))
        return false;
    stats->listed = std::max<std::uint64_t>(stats->listed, found.listed);
    // The index holds everything now; the runs were only the way there.
    QDir(runDir).removeRecursively();
    return true;
}
