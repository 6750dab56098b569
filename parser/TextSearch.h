#pragma once
// Searching and replacing in page text without letter case, in place: a page is never copied
// or lower-cased as a whole, so the cost of a cut stays linear in what it scans.
#include <QList>
#include <QString>
#include <QStringView>

namespace TextSearch {

// One UTF-16 unit lower-cased on its own, so that lengths and positions never change.
inline char16_t lowerUnit(char16_t c)
{
    if (c < 0x80)
        return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
    const char32_t l = QChar::toLower(char32_t(c));
    return l <= 0xFFFF ? char16_t(l) : c;
}

// First position (0-based) at or after from where needle occurs, letters compared by their lower
// case; -1 when there is none. An empty needle is found at from while from is inside the text.
qsizetype indexOfNoCase(QStringView text, QStringView needle, qsizetype from = 0);

inline qsizetype indexOfExact(QStringView text, QStringView needle, qsizetype from = 0)
{
    if (from < 0)
        from = 0;
    if (from > text.size())
        return -1;
    if (needle.isEmpty())
        return from;
    return text.indexOf(needle, from, Qt::CaseSensitive);
}

inline bool containsNoCase(QStringView text, QStringView needle)
{
    return indexOfNoCase(text, needle) >= 0;
}

// The pieces between occurrences of the separator, left to right; piece 0 precedes the first one.
// The views point into text.
QList<QStringView> splitExact(QStringView text, QStringView separator);
QList<QStringView> splitNoCase(QStringView text, QStringView separator);

// Every occurrence replaced, scanning left to right; inserted text is not searched again.
QString replaceAllNoCase(QStringView text, QStringView find, QStringView replacement);
QString removeExact(QStringView text, QStringView find);

// Leading and trailing U+0020 only; tabs, line breaks and no-break spaces stay.
inline QStringView trimSpaces(QStringView text)
{
    qsizetype b = 0;
    qsizetype e = text.size();
    while (b < e && text[b] == u' ')
        ++b;
    while (e > b && text[e - 1] == u' ')
        --e;
    return text.sliced(b, e - b);
}

// A whole number: optional spaces, an optional sign, decimal digits, optional spaces.
// false for "" and for a value too large for a double.
bool toWholeNumber(QStringView text, double &value);

} // namespace TextSearch
