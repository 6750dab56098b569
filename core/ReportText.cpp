/*
 * Turns UTF-16 text into the bytes of a report line, and counts those bytes without writing them.
 * The writing and the counting go through the same cases separately, so a change to one must be
 * made in the other, or the record and header sizes built on the count no longer match what is
 * written.
 */
#include "core/ReportText.h"

#include "core/CodePage.h"

namespace {

// What one code unit below 0x100 costs: 1 byte, 3 for "%0D"/"%00", 6 for a code Windows-1252 leaves
// undefined (its two UTF-8 bytes, percent-encoded).
constexpr bool isUndefined(char16_t c)
{
    return c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
}

// byte must be below 0x100, since its upper half indexes the 16 digits.
char *putHex(char *d, unsigned byte)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    *d++ = '%';
    *d++ = Hex[byte >> 4];
    *d++ = Hex[byte & 0x0F];
    return d;
}

// Needs c of at least 0x80, as there is no one-byte form; put() has dealt with everything lower by
// then. U+0416 gives 0xD0 and 0x96, written "%D0%96".
char *putUtf8(char *d, char32_t c)
{
    if (c < 0x800) {
        d = putHex(d, 0xC0 | (c >> 6));
    } else if (c < 0x10000) {
        d = putHex(d, 0xE0 | (c >> 12));
        d = putHex(d, 0x80 | ((c >> 6) & 0x3F));
    } else {
        d = putHex(d, 0xF0 | (c >> 18));
        d = putHex(d, 0x80 | ((c >> 12) & 0x3F));
        d = putHex(d, 0x80 | ((c >> 6) & 0x3F));
    }
    return putHex(d, 0x80 | (c & 0x3F));
}

} // namespace

namespace ReportText {

char *put(char *d, QStringView value)
{
    const qsizetype n = value.size();
    const char16_t *s = value.utf16();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = s[i];
        if (c >= 0x20 && c < 0x80) { // nearly every character of an address
            *d++ = char(c);
            continue;
        }
        if (c == u'\r' || c == 0) {
            d = putHex(d, c);
            continue;
        }
        if (c < 0x100 && !isUndefined(c) && (c < 0x80 || c >= 0xA0)) {
            *d++ = char(c);
            continue;
        }
        // U+0080 to U+009F are control characters, while the code page uses most of those byte
        // values for other characters, so they skip the lookup: U+0085 becomes "%C2%85".
        const int code = c >= 0x80 && c < 0xA0 ? -1 : CodePage::codeOf(c);
        if (code >= 0) {
            *d++ = char(code);
            continue;
        }
        // A surrogate pair is joined and its second unit skipped: D83D DE00 is U+1F600, written
        // "%F0%9F%98%80".
        char32_t scalar = c;
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(s[i + 1]))
            scalar = QChar::surrogateToUcs4(c, s[++i]);
        else if (QChar::isSurrogate(c))
            scalar = 0xFFFD;
        d = putUtf8(d, scalar);
    }
    return d;
}

qsizetype length(QStringView value)
{
    qsizetype bytes = 0;
    const qsizetype n = value.size();
    const char16_t *s = value.utf16();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = s[i];
        if (c >= 0x20 && c < 0x80) {
            ++bytes;
        } else if (c == u'\r' || c == 0) {
            bytes += 3;
        } else if (c < 0x100 && !isUndefined(c) && (c < 0x80 || c >= 0xA0)) {
            ++bytes;
        } else if (c >= 0xA0 && CodePage::codeOf(c) >= 0) {
            ++bytes;
        } else if (c < 0x800) {
            // Two UTF-8 bytes of three characters each; U+0080 to U+009F end here too.
            bytes += 6;
        } else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(s[i + 1])) {
            bytes += 12;
            ++i;
        } else {
            // Three UTF-8 bytes, which is also what U+FFFD takes for an unpaired surrogate.
            bytes += 9;
        }
    }
    return bytes;
}

} // namespace ReportText

namespace ReportLimits {

qint64 recordBytes(const LinkRecord &record)
{
    qint64 digits = 1;
    // Widened before the sign is dropped, so the lowest int does not overflow. A 20-byte URL with
    // rank 7 and IsYours set comes to 20 + 2 + 1 + 2 + 2 + 4 + 2 = 33.
    for (qint64 v = record.PageRank < 0 ? -qint64(record.PageRank) : record.PageRank; v >= 10; v /= 10)
        ++digits;
    // URL, CR LF; sign, digits, space, CR LF; "True" or "False", CR LF.
    return ReportText::length(record.URL) + 2 + digits + 2 + 2 + (record.IsYours ? 4 : 5) + 2;
}

qint64 headerBytes(QStringView yourURL, QStringView competitor, QStringView yourTag, QStringView compTag)
{
    // The two state lines are " N " and a line end each.
    return ReportText::length(yourURL) + ReportText::length(competitor) + ReportText::length(yourTag)
        + ReportText::length(compTag) + 4 * 2 + 2 * 5;
}

} // namespace ReportLimits
