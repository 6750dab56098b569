// A linking page as Common Crawl archived it: its one record fetched by HTTP Range off the data host, read
// and checked (its digests, and that it is the response for the very page asked for), and put into text a
// terminal shows as text.
#pragma once

#include "crawl/ArchivedRecord.h"
#include "error/EngineError.h"
#include "net/Curl.h"

#include <QString>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Where the published WARC files are fetched from unless told otherwise.
inline constexpr const char *kDefaultArchiveHost = "https://data.commoncrawl.org";

// Where a record lies: the WARC file by its key under the data host, its gzip member's offset and length.
struct RecordLocation
{
    std::string file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct ArchiveSettings
{
    QString host = QString::fromLatin1(kDefaultArchiveHost);
    // A member is at most its record's bound; a range claiming more is refused before anything is sent.
    std::uint64_t maxBytes = 16 << 20;
    TransferLimits limits = [] {
        TransferLimits l;
        l.connectSeconds = 10;
        l.lowSpeedSeconds = 15;
        l.totalSeconds = 30;
        l.maxRedirects = 0;
        return l;
    }();
};

struct FetchedRecord
{
    ArchivedRecord record;
    QString url; // what was fetched
    // Not failed() when the record is there and checked: a fetch that failed is Network, a record that is not
    // the page's or does not verify Damaged, a location the data host could not hold Format.
    EngineError error;

    bool ok() const { return !error.failed(); }
};

// False with the reason for a host that is not an http(s) origin (scheme, host, optional port, nothing more).
bool validArchiveHost(const QString &host, QString *error);
// False with the reason for a file key that could leave the data host's tree: "..", an absolute path, a
// scheme, characters beyond those of published keys.
bool validArchiveKey(std::string_view key, QString *error);

// Where WARC files named by their names alone lie under the archive host: a WAT names its WARC file so, and the
// data host keeps it under its crawl's segment folder. Found in the crawl's published listing of its WARC files
// (crawl-data/CRAWL/warc.paths.gz on the same host), fetched once and kept.
class WarcKeys
{
public:
    // Listings are at most this large; Common Crawl's are a few MB.
    static constexpr std::uint64_t kMaxListingBytes = 64 << 20;

    WarcKeys(ArchiveSettings settings, std::vector<std::string> crawls);
    // `file` itself when it is a path already, else its key from the crawls' listings; nullopt with *error.
    std::optional<std::string> keyOf(const std::string &file, EngineError *error) const;

private:
    ArchiveSettings m_settings;
    std::vector<std::string> m_crawls;
    mutable std::mutex m_mutex;
    mutable std::map<std::string, std::unordered_map<std::string, std::string>, std::less<>> m_keys; // by crawl
};

// The record at `where`, which must be the response for `pageUrl`; a file named alone is looked up in `keys`.
FetchedRecord fetchArchivedRecord(const ArchiveSettings &settings, const RecordLocation &where,
    std::string_view pageUrl, const WarcKeys *keys = nullptr);

// Text as a terminal shows it, never as it acts on it: control characters (escape, carriage return, the C1
// range, …) and bytes that are not UTF-8 become visible escapes; line feeds and tabs stay.
std::string terminalSafe(std::string_view text);

// The whole record as `show` prints it: the version line, the record header, then the block, all terminal-safe.
std::string printableRecord(const ArchivedRecord &record);

// One line on what was checked: "block digest matched, payload digest matched".
QString checkSummary(const ArchivedRecord &record);
