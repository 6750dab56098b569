// A run file: the kept links of one WAT file, sorted, with what they were read from. The unit of work
// that one machine, or one task of a cluster, makes of one file; any set of them merges into a page index.
//
// Layout (version 1), all integers little-endian:
//   "QVPAGES-RUN\n" "1\n"                     magic and version
//   key "\t" value "\n" ... "\n"              the header: source, sites, scope, crawl, counts, skips
//   rows                                       each a varint length and a row (LinkRows::encode), ascending
//   u64 rows, u64 XXH3-64 of every byte before this trailer, "QVRUNEND"
// It is written under a temporary name beside its own and renamed once whole and synced, so a file under
// the final name is always whole; the checksum finds a damaged one.
#pragma once

#include "crawl/LinkRow.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct RunInfo
{
    std::string source; // the WAT file's name or key
    std::string scope;
    std::vector<std::string> sites;
    std::string crawl;
    std::uint64_t records = 0;
    std::uint64_t pages = 0;
    std::uint64_t links = 0; // rows
    std::uint64_t skipped = 0;
    std::map<std::string, std::uint64_t> skippedByKind;
    std::vector<std::string> skipNotes; // the first few, "offset N: what"
    std::uint64_t listed = 0; // files in the listing the file came from, 0 when not from one
    std::string sample; // the share of the listing read, "" for all
};

// Writes a run row by row, rows given in ascending order; the file appears under its name at finish().
class RunWriter
{
public:
    RunWriter();
    ~RunWriter();
    RunWriter(const RunWriter &) = delete;
    RunWriter &operator=(const RunWriter &) = delete;

    bool open(const QString &path, const RunInfo &info, QString *error);
    bool add(const LinkRow &row);
    bool finish(QString *error);
    std::uint64_t rows() const { return m_rows; }

private:
    bool flush(bool last);

    QString m_path;
    QString m_temporary;
    int m_fd = -1;
    struct Hash;
    std::unique_ptr<Hash> m_hash;
    std::string m_buffer;
    std::string m_row;
    std::uint64_t m_rows = 0;
    bool m_ok = true;
};

namespace RunFile {

inline constexpr const char *kSuffix = ".qvrun";
inline constexpr std::size_t kMaxNotes = 20;

// The suffix of this process's temporary files beside a run, ".tmp-HOST-PID": machines sharing one folder
// may well have processes of the same number.
QString temporarySuffix();
// Removes the temporary files in `folder` left by this machine's processes that no longer run, and no others:
// in a folder shared with other machines theirs may be being written. Returns how many it removed.
int removeDeadTemporaries(const QString &folder);

// Sorts the rows and writes them; false (and *error) when the file cannot be written whole.
bool write(const QString &path, const RunInfo &info, std::vector<LinkRow> *rows, QString *error);
// The rows of several runs, in order, equal rows once, into `out`.
bool mergeRows(const QStringList &inputs, RunWriter *out, QString *error);
// Reads the whole file and checks it; fills *info.
bool verify(const QString &path, RunInfo *info, QString *error);

} // namespace RunFile

class RunReader
{
public:
    RunReader();
    ~RunReader();
    RunReader(const RunReader &) = delete;
    RunReader &operator=(const RunReader &) = delete;

    bool open(const QString &path, QString *error);
    const RunInfo &info() const { return m_info; }
    // The next row; false at the end, or on damage (then failed()).
    bool next(LinkRow *row);
    bool failed() const { return !m_error.isEmpty(); }
    QString error() const { return m_error; }

private:
    bool fail(const QString &why);
    bool fill(std::size_t want);

    std::FILE *m_file = nullptr;
    QString m_path;
    RunInfo m_info;
    struct Hash;
    std::unique_ptr<Hash> m_hash;
    std::uint64_t m_dataEnd = 0; // where the trailer starts
    std::uint64_t m_offset = 0; // bytes of the file consumed into m_buffer
    std::uint64_t m_rows = 0;
    std::uint64_t m_expectedRows = 0;
    std::uint64_t m_expectedHash = 0;
    std::string m_buffer;
    std::size_t m_pos = 0;
    QString m_error;
};
