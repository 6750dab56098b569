#pragma once
// Windows-1252, the 8-bit code page of every text file and query the program writes.
// Own table rather than ICU: a character the code page lacks must be detectable, and
// 0x80-0x9F must not be read as Latin-1.
#include <QByteArray>
#include <QString>
#include <QStringView>

namespace CodePage {

namespace detail {
// Unicode for 0x80-0x9F; the five bytes Windows leaves undefined map to their C1 controls.
inline constexpr char16_t High[32] = { 0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030,
    0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178 };
} // namespace detail

// The code of one character, or -1 when Windows-1252 has no such character.
inline int codeOf(char16_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return c;
    for (int i = 0; i < 32; ++i) {
        if (detail::High[i] == c)
            return 0x80 + i;
    }
    return -1;
}

inline QChar charOf(unsigned char b)
{
    return (b >= 0x80 && b < 0xA0) ? QChar(detail::High[b - 0x80]) : QChar(char16_t(b));
}

// Strict: false when a character (or an unpaired surrogate) has no code.
inline bool encode(QStringView text, QByteArray &out)
{
    out.clear();
    out.reserve(text.size());
    for (QChar c : text) {
        const int code = codeOf(c.unicode());
        if (code < 0)
            return false;
        out.append(char(code));
    }
    return true;
}

// For file writers: a character the code page lacks becomes "?". A surrogate pair is one character.
inline QByteArray encodeLossy(QStringView text)
{
    // Written in place: an append a character costs more than the rest (the link engine writes whole pages).
    QByteArray out(text.size(), Qt::Uninitialized);
    char *d = out.data();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode()))
            ++i;
        const int code = codeOf(c);
        *d++ = code < 0 ? '?' : char(code);
    }
    out.truncate(d - out.constData());
    return out;
}

inline QString decode(QByteArrayView bytes)
{
    QString out;
    out.resize(bytes.size());
    QChar *d = out.data();
    for (qsizetype i = 0; i < bytes.size(); ++i)
        d[i] = charOf(static_cast<unsigned char>(bytes[i]));
    return out;
}

} // namespace CodePage
