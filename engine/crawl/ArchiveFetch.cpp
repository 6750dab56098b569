#include "crawl/ArchiveFetch.h"

#include "net/RangeGet.h"

#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <zlib.h>

namespace {

QString printable(std::string_view text)
{
    return QString::fromStdString(terminalSafe(text.substr(0, 200)));
}

void escapeByte(std::string *out, unsigned char c)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
    *out += buffer;
}

// Characters that reorder or hide what follows them on a terminal that draws Unicode.
bool isTrickCodePoint(std::uint32_t cp)
{
    return (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)
        || cp == 0x200e || cp == 0x200f || cp == 0x061c;
}

// A whole gzip file of one or more members, into at most `limit` bytes.
bool inflateWhole(std::string_view data, std::size_t limit, std::string *out, std::size_t *used)
{
    out->clear();
    *used = 0;
    while (*used < data.size()) {
        z_stream stream {};
        if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
            return false;
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data() + *used));
        stream.avail_in = uInt(std::min<std::size_t>(data.size() - *used, 1U << 30));
        int status = Z_OK;
        while (status == Z_OK) {
            const std::size_t have = out->size();
            if (have >= limit) {
                inflateEnd(&stream);
                return false;
            }
            const std::size_t room = std::min<std::size_t>(1 << 20, limit - have);
            out->resize(have + room);
            stream.next_out = reinterpret_cast<Bytef *>(out->data() + have);
            stream.avail_out = uInt(room);
            status = inflate(&stream, Z_NO_FLUSH);
            out->resize(have + room - stream.avail_out);
            if (status == Z_BUF_ERROR && stream.avail_out == 0)
                status = Z_OK;
        }
        *used += std::size_t(stream.total_in);
        inflateEnd(&stream);
        if (status != Z_STREAM_END)
            return false;
    }
    return true;
}

} // namespace

bool validArchiveHost(const QString &host, QString *error)
{
    const QUrl url(host, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty()) {
        *error = QStringLiteral("the archive host \"%1\" is not an http(s) address").arg(host);
        return false;
    }
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
        *error = QStringLiteral("the archive host \"%1\" has more than a scheme, a host, a port and a path").arg(host);
        return false;
    }
    return true;
}

bool validArchiveKey(std::string_view key, QString *error)
{
    const auto refuse = [&](const char *why) {
        *error = QStringLiteral("the WARC file \"%1\" %2").arg(printable(key), QLatin1String(why));
        return false;
    };
    if (key.empty() || key.size() > 1024)
        return refuse("is no file name");
    if (!std::all_of(key.begin(), key.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
                || c == '_' || c == '/';
        }))
        return refuse("has characters no published file has");
    std::size_t start = 0;
    while (start <= key.size()) {
        const std::size_t slash = std::min(key.find('/', start), key.size());
        const std::string_view part = key.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..")
            return refuse("is not a path inside the data host");
        start = slash + 1;
    }
    return true;
}

FetchedRecord fetchArchivedRecord(
    const ArchiveSettings &settings, const RecordLocation &given, std::string_view pageUrl, const WarcKeys *keys)
{
    FetchedRecord out;
    RecordLocation where = given;
    if (keys) {
        const std::optional<std::string> key = keys->keyOf(where.file, &out.error);
        if (!key)
            return out;
        where.file = *key;
    }
    QString refused;
    if (!validArchiveHost(settings.host, &refused)) {
        out.error = EngineError::make(ErrorKind::Usage, refused);
        return out;
    }
    if (!validArchiveKey(where.file, &refused)) {
        out.error = EngineError::make(ErrorKind::Format, refused);
        return out;
    }
    QString base = settings.host;
    while (base.endsWith(u'/'))
        base.chop(1);
    out.url = base + u'/' + QString::fromStdString(where.file);
    const QString place = QStringLiteral("%1 at %2").arg(out.url, QString::number(where.offset));
    if (where.length == 0 || where.length > settings.maxBytes) {
        out.error = EngineError::ofFile(ErrorKind::Format, place,
            QStringLiteral("a record of %1 bytes is not fetched (at most %2)")
                .arg(QString::number(where.length), QString::number(settings.maxBytes)));
        return out;
    }
    const RangeResult fetched = rangeGet(out.url, where.offset, where.length, settings.maxBytes, settings.limits);
    if (!fetched.ok()) {
        out.error = EngineError::make(
            fetched.error == RangeResult::Error::BadAddress ? ErrorKind::Usage : ErrorKind::Network, fetched.message);
        return out;
    }
    QString why;
    if (!readOneArchivedRecord(
            std::string_view(fetched.bytes.constData(), std::size_t(fetched.bytes.size())), &out.record, &why)) {
        out.error = EngineError::ofFile(ErrorKind::Damaged, place, why);
        return out;
    }
    if (out.record.type != "response") {
        out.error = EngineError::ofFile(
            ErrorKind::Damaged, place, QStringLiteral("a %1 record, not a response").arg(printable(out.record.type)));
        return out;
    }
    if (out.record.targetUri != pageUrl) {
        out.error = EngineError::ofFile(ErrorKind::Damaged, place,
            QStringLiteral("the record of %1, not of %2").arg(printable(out.record.targetUri), printable(pageUrl)));
        return out;
    }
    return out;
}

WarcKeys::WarcKeys(ArchiveSettings settings, std::vector<std::string> crawls)
    : m_settings(std::move(settings))
    , m_crawls(std::move(crawls))
{
    m_settings.limits.totalSeconds = std::max(m_settings.limits.totalSeconds, 120);
}

std::optional<std::string> WarcKeys::keyOf(const std::string &file, EngineError *error) const
{
    if (file.find('/') != std::string::npos)
        return file;
    const std::lock_guard lock(m_mutex);
    for (const std::string &crawl : m_crawls) {
        auto found = m_keys.find(crawl);
        if (found == m_keys.end()) {
            // A crawl's name is a path part of the listing's address: only the published form is asked for.
            const std::string listingKey = "crawl-data/" + crawl + "/warc.paths.gz";
            if (QString refused;
                !validArchiveKey(listingKey, &refused) || !validArchiveHost(m_settings.host, &refused)) {
                *error = EngineError::make(ErrorKind::Usage, refused);
                return std::nullopt;
            }
            QString base = m_settings.host;
            while (base.endsWith(u'/'))
                base.chop(1);
            const QString url = base + u'/' + QString::fromStdString(listingKey);
            const RangeResult fetched = rangeGet(url, 0, 0, kMaxListingBytes, m_settings.limits);
            if (!fetched.ok()) {
                *error = EngineError::make(
                    ErrorKind::Network, QStringLiteral("the crawl's list of WARC files: %1").arg(fetched.message));
                return std::nullopt;
            }
            std::string text;
            std::size_t used = 0;
            if (!inflateWhole(std::string_view(fetched.bytes.constData(), std::size_t(fetched.bytes.size())),
                    kMaxListingBytes * 8, &text, &used)) {
                *error
                    = EngineError::make(ErrorKind::Damaged, QStringLiteral("%1 is not a whole gzip listing").arg(url));
                return std::nullopt;
            }
            std::unordered_map<std::string, std::string> keys;
            std::size_t start = 0;
            while (start < text.size()) {
                std::size_t end = text.find('\n', start);
                if (end == std::string::npos)
                    end = text.size();
                std::string_view line = std::string_view(text).substr(start, end - start);
                start = end + 1;
                if (!line.empty() && line.back() == '\r')
                    line.remove_suffix(1);
                QString ignored;
                const std::size_t slash = line.rfind('/');
                if (slash != std::string_view::npos && validArchiveKey(line, &ignored))
                    keys.emplace(std::string(line.substr(slash + 1)), std::string(line));
            }
            found = m_keys.emplace(crawl, std::move(keys)).first;
        }
        const auto key = found->second.find(file);
        if (key != found->second.end())
            return key->second;
    }
    *error = m_crawls.empty()
        ? EngineError::make(ErrorKind::Format,
            QStringLiteral("the index names the WARC file %1 without its folder and no crawl to find it in")
                .arg(printable(file)))
        : EngineError::make(ErrorKind::NotFound,
            QStringLiteral("the WARC file %1 is not in the list of its crawl's files").arg(printable(file)));
    return std::nullopt;
}

std::string terminalSafe(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                // A line end as the format writes it; shown as one.
            } else if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f)) {
                out += char(c);
            } else {
                escapeByte(&out, c);
            }
            ++i;
            continue;
        }
        // One UTF-8 sequence, shortest form and no surrogates; anything else is escaped a byte at a time.
        const int length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        std::uint32_t cp = length == 4 ? c & 0x07u : length == 3 ? c & 0x0fu : c & 0x1fu;
        bool valid = length > 0 && i + std::size_t(length) <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + std::size_t(k)]);
            valid = (next & 0xc0) == 0x80;
            cp = (cp << 6) | (next & 0x3fu);
        }
        valid = valid && !(length == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)))
            && !(length == 4 && (cp < 0x10000 || cp > 0x10ffff));
        if (!valid) {
            escapeByte(&out, c);
            ++i;
            continue;
        }
        if (isTrickCodePoint(cp)) {
            char buffer[12];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", unsigned(cp));
            out += buffer;
        } else {
            out.append(text.substr(i, std::size_t(length)));
        }
        i += std::size_t(length);
    }
    return out;
}

std::string printableRecord(const ArchivedRecord &record)
{
    std::string out = record.version + '\n';
    for (const auto &[name, value] : record.headers) {
        out += name;
        out += ": ";
        out += value;
        out += '\n';
    }
    out += '\n';
    out += record.block;
    if (out.back() != '\n')
        out += '\n';
    return terminalSafe(out);
}

QString checkSummary(const ArchivedRecord &record)
{
    const auto one = [](const char *what, DigestCheck check) {
        switch (check) {
        case DigestCheck::Matched:
            return QStringLiteral("%1 digest matched").arg(QLatin1String(what));
        case DigestCheck::Unchecked:
            return QStringLiteral("%1 digest not checked (an algorithm not known here, or a truncated payload)")
                .arg(QLatin1String(what));
        case DigestCheck::Absent:
            break;
        }
        return QStringLiteral("no %1 digest").arg(QLatin1String(what));
    };
    return one("block", record.blockDigest) + QStringLiteral(", ") + one("payload", record.payloadDigest);
}
