// Building a page index: which WAT files a source names, each file read into a run file of its kept links
// (on several threads, one file a thread), and the runs merged into the index. A run under its final name
// is whole, so a build started again reads only the files without one and gives the same index.
#pragma once

#include "crawl/ByteSource.h"
#include "crawl/RunFile.h"
#include "indexer/IndexBuilder.h"
#include "store/SiteFilter.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct WatInput
{
    QString path; // the local file
    QString key; // its name in the listing (or its path), which the run is named after
};

struct WatSource
{
    std::vector<WatInput> files; // those to read, after the sample
    std::uint64_t listed = 0; // files the source names
    QStringList refused; // listing entries not read, each with why
    QString crawl; // the crawl the listing's keys name, if any
};

// A WAT file, a folder of them (*.wat, *.wat.gz, not recursive), or a listing (*.paths.gz, one key a line,
// the files under the listing's folder by their keys). `samplePercent` keeps a fixed share of the files: a
// file is read when the hash of its key falls in the share, the same files every time.
// With `base`, a listing's files are not looked for on disk: each is the address base + key (or the line
// itself, when it is a whole http(s) address), to be streamed.
bool findWatFiles(const QString &source, std::optional<double> samplePercent, WatSource *out, QString *error,
    const QString &base = QString());
// Whether a sample of `percent` keeps the file with this key.
bool sampleKeeps(const QString &key, double percent);

struct PagesOptions
{
    QStringList sites;
    SiteScope scope = SiteScope::Site;
    std::optional<double> samplePercent;
    int threads = 0; // 0: one a processor
    quint64 memory = quint64(1) << 30;
    BuildProgress *progress = nullptr;
    const std::atomic<bool> *cancel = nullptr;
    // Opens a file's bytes; a local file when not set (an HTTP stream can be plugged in here).
    std::function<std::unique_ptr<ByteSource>(const WatInput &, QString *)> open;
    // The data host a listing's keys are read from, ending in "/"; empty: the files under the listing's folder.
    QString base;
    // A local gzip file is read as parts of about this size at once (0: 16 MiB), so that a few files keep
    // every thread busy; the run is the same as from reading it whole.
    std::uint64_t partBytes = 0;
};

struct PagesStats
{
    std::uint64_t files = 0; // files in the index
    std::uint64_t listed = 0;
    std::uint64_t resumed = 0; // files whose run was already whole
    std::uint64_t records = 0;
    std::uint64_t pages = 0;
    std::uint64_t links = 0; // links in the index
    std::uint64_t linkingPages = 0;
    std::uint64_t skipped = 0;
    std::map<std::string, std::uint64_t> skippedByKind;
    QStringList notes; // "FILE offset N: what", the first few
    QStringList refused;
    std::vector<std::string> sites;
};

// Where rows go when more are held than `bytes` (0: never): written out sorted, and the vector emptied.
struct RowSpill
{
    std::size_t bytes = 0;
    std::function<bool(std::vector<LinkRow> *)> write;
};

// Reads one WAT into rows for the chosen sites; false only when the source itself fails (bad records are
// counted in *info and skipped) or the rows cannot be spilled. A WARC file the WAT names alone is kept as
// `warcFolder` + its name when `warcFolder` is given.
bool extractLinks(ByteSource &source, const SiteFilter &filter, const NameMatcher &names, RunInfo *info,
    std::vector<LinkRow> *rows, const std::atomic<bool> *cancel, QString *error, const RowSpill &spill = {},
    const std::string &warcFolder = {});

// Where the data host keeps the WARC files of a WAT whose key (or else path) is laid out as published,
// crawl-data/CRAWL/segments/SEGMENT/wat/FILE: "crawl-data/CRAWL/segments/SEGMENT/warc/"; else empty.
std::string warcFolderOf(const WatInput &input);

// The name a build gives the run of the file with this key.
QString runFileName(const QString &key);

// What a run of this file records of where it came from: the listing's size, the sample and the crawl its key
// names. One machine and a cluster's tasks fill it alike, so their indexes are the same.
RunInfo runInfoFor(const WatInput &input, std::uint64_t listed, std::optional<double> samplePercent);

// What the files under way have read, for the progress: a streamed file's size is known only once its answer
// says it (or, without a Content-Length, once it has been read to its end).
struct ReadTally
{
    std::atomic<std::uint64_t> bytes { 0 };
    std::atomic<std::uint64_t> streamedSizes { 0 }; // of the streamed files whose size is known
    std::atomic<std::uint64_t> streamedSized { 0 }; // how many those are
};

// One WAT file to one run file; the bytes it reads are added to `tally` as they come.
bool writeRun(const WatInput &input, const QString &runPath, const PagesOptions &options, RunInfo *info, QString *error,
    ReadTally *tally = nullptr);

// Any set of run files (of the same sites and scope) to a page index at `indexFolder`, under the index folder
// rules. Files named twice or runs of the same source are read once.
// `fanIn` runs are read at once at most; more are merged in rounds.
bool mergeRuns(
    const QStringList &runs, const QString &indexFolder, PagesStats *stats, QString *error, qsizetype fanIn = 256);

// Whether `path` is a whole run of the file with `key` for these sites and scope, one a build would not redo.
bool runIsDone(const QString &path, const QString &key, const SiteFilter &filter);

// The whole build: source → runs (in INDEX.runs beside the index) → index; the runs are removed after.
bool buildPages(
    const QString &source, const QString &indexFolder, const PagesOptions &options, PagesStats *stats, QString *error);
