// Reads the records of a WARC file (a WAT is one) as published: every record its own gzip member
// (`.warc.wat.gz`), or uncompressed. Damage costs only what it touches: a cut or broken member, a record
// over kMaxRecordBytes or a record whose header does not parse is reported with its offset and skipped,
// and reading goes on at the next member or record.
#pragma once

#include "crawl/ByteSource.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct inflate_state;
struct libdeflate_decompressor;

struct WarcRecord
{
    // Where the record starts in the file as stored: its gzip member's first byte, or its own.
    std::uint64_t offset = 0;
    std::string_view type;
    std::string_view targetUri;
    std::string_view date;
    std::string_view contentType;
    std::string_view body;
    // Bytes readable after the body (the reader's buffer goes on): a parser that reads ahead may use them.
    std::size_t slack = 0;
};

enum class WarcSkip
{
    CutMember, // a gzip member that ends early or does not inflate
    NotGzip, // bytes between members that are no gzip member
    TooLarge, // a record over kMaxRecordBytes
    BadHeader, // a record without a WARC header, Content-Length or its whole body
};

class WarcReader
{
public:
    static constexpr std::size_t kMaxRecordBytes = 16 << 20;

    explicit WarcReader(ByteSource &source);
    ~WarcReader();
    WarcReader(const WarcReader &) = delete;
    WarcReader &operator=(const WarcReader &) = delete;

    // Called for every skipped part with its offset in the file and what was wrong.
    void onSkip(std::function<void(WarcSkip, std::uint64_t, const QString &)> skip) { m_skip = std::move(skip); }
    // The next record, valid until the next call; false at the end or when the source fails (error()).
    bool next(WarcRecord *record);
    QString error() const { return m_error; }
    bool gzip() const { return m_gzip; }
    // Bytes of the source read so far.
    std::uint64_t consumed() const { return m_base + m_end; }

    // A part of a gzip file read on its own: the source is at `offset` already, and reading stops before
    // the first member (or bytes that are none) at or after `limit`.
    void setRange(std::uint64_t offset, std::uint64_t limit)
    {
        m_base = offset;
        m_limit = limit;
        // The file's framing was told by its start; here may be bytes that are no member.
        m_detected = true;
        m_gzip = true;
    }
    // Where reading stopped: the offset of what it did not start, or of the end.
    std::uint64_t stoppedAt() const { return m_base + m_pos; }
    // Whether it stopped at the end of the source rather than at the limit.
    bool atEnd() const { return m_eof && m_pos >= m_end; }

    // The first offset in [from, before) of `data` where a gzip member starts that inflates whole (or
    // beyond a megabyte); nullopt when there is none. A guess at a member's start, to be confirmed by the
    // reading that ends there.
    static std::optional<std::size_t> memberStartIn(
        const unsigned char *data, std::size_t size, std::size_t from, std::size_t before);

private:
    bool more(std::size_t keepFrom);
    bool detect();
    bool nextMember();
    bool inflateMember(std::size_t start);
    bool inflateWhole(std::size_t start);
    bool nextPlain(WarcRecord *record);
    void skip(WarcSkip kind, std::uint64_t offset, const QString &what);
    std::size_t findMember(std::size_t from);

    ByteSource &m_source;
    std::function<void(WarcSkip, std::uint64_t, const QString &)> m_skip;
    std::unique_ptr<inflate_state> m_state;
    libdeflate_decompressor *m_deflate = nullptr;
    std::vector<unsigned char> m_in;
    std::size_t m_pos = 0; // next unread byte of m_in
    std::size_t m_end = 0; // bytes of m_in filled
    std::uint64_t m_base = 0; // file offset of m_in[0]
    std::uint64_t m_limit = UINT64_MAX;
    bool m_eof = false;
    bool m_detected = false;
    bool m_gzip = false;
    std::string m_member; // the inflated member being read
    std::string m_scratch;
    std::size_t m_memberSize = 0; // of m_member, which keeps its allocation from member to member
    std::size_t m_memberPos = 0;
    std::uint64_t m_memberOffset = 0;
    QString m_error;
};

// Parses one record's header and body from [*p, end), moving *p past it; false (and *why) when the bytes
// there are no whole record, and then *wholeBytes (if given) is the record's size when only its body is short.
bool parseWarcRecord(const char **p, const char *end, WarcRecord *record, QString *why, std::uint64_t *wholeBytes);
