#pragma once
// Searching and replacing in page text without letter case, in place: a page is never copied
// or lower-cased as a whole, so the cost of a cut stays linear in what it scans.
#include "core/Spaces.h"

#include <QList>
#include <QString>
#include <QStringView>
#include <QVarLengthArray>

namespace TextSearch {

// One UTF-16 unit lower-cased on its own, so that lengths and positions never change.
inline char16_t lowerUnit(char16_t c)
{
    if (c < 0x80)
        return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
    const char32_t l = QChar::toLower(char32_t(c));
    return l <= 0xFFFF ? char16_t(l) : c;
}

struct ProbeVectors;

// How a finder walks the text.
enum class Walk
{
    // Eight start positions at a time, tested on two characters of the needle with SSE2, which
    // every x86-64 processor has; only positions that pass both are compared in full. A needle
    // without two such characters, or a build without SSE2, takes the portable walk.
    Vector,
    // Horspool over lower-cased units, on any processor.
    Portable,
};

// Finds one needle, letters compared by their lower case, as often as asked: the needle is
// prepared once.
class NoCaseFinder
{
public:
    explicit NoCaseFinder(QStringView needle, Walk walk = Walk::Vector);

    // First position (0-based) at or after from where the needle occurs; -1 when there is none.
    // An empty needle is found at from while from is inside the text.
    qsizetype indexIn(QStringView text, qsizetype from = 0) const;
    qsizetype size() const { return m_low.size(); }
    char16_t lowered(qsizetype i) const { return m_low[i]; }
    // The walk this finder takes, which is Portable whenever Vector cannot be had.
    Walk walk() const { return m_shift.isEmpty() ? Walk::Vector : Walk::Portable; }

    // Whether the needle starts at pos; the caller keeps pos + size() within the text.
    bool matchesAt(const char16_t *t, qsizetype pos) const;

private:
    friend unsigned occurring(QStringView text, const NoCaseFinder *const *finders, int count);

    ProbeVectors vectors() const;

    // A needle position a vectorised compare can test exactly: a character that is no letter
    // matches only itself; an ASCII letter matches itself and its capital, except "i" and "k",
    // which U+0130 and U+212A lower-case to as well.
    struct Probe
    {
        qsizetype offset = -1;
        char16_t value = 0;
        char16_t fold = 0; // or-ed into the unit before comparing: 0x20 folds ASCII capitals
    };

    QVarLengthArray<char16_t, 32> m_low;
    Probe m_first;
    Probe m_second;
    QVarLengthArray<qsizetype, 129> m_shift; // the portable walk's shifts; empty on the vector walk
};

// Which of the needles (at most 32) occur in text, as bits by their number, in one walk.
unsigned occurring(QStringView text, const NoCaseFinder *const *finders, int count);

inline bool NoCaseFinder::matchesAt(const char16_t *t, qsizetype pos) const
{
    for (qsizetype i = 0; i < m_low.size(); ++i) {
        if (lowerUnit(t[pos + i]) != m_low[i])
            return false;
    }
    return true;
}

inline qsizetype indexOfNoCase(QStringView text, QStringView needle, qsizetype from = 0)
{
    return NoCaseFinder(needle).indexIn(text, from);
}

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

// Every occurrence replaced in place, scanning left to right; inserted text is not searched
// again. false, and text untouched, when there is none. joins, when given, receives the
// position in the new text where each replacement begins.
bool replaceAllNoCase(
    QString &text, const NoCaseFinder &find, QStringView replacement, QList<qsizetype> *joins = nullptr);
inline bool replaceAllNoCase(QString &text, QStringView find, QStringView replacement)
{
    return replaceAllNoCase(text, NoCaseFinder(find), replacement);
}
QString removeExact(QStringView text, QStringView find);

// What GetBetween returns, as a view into text: no copy for a cut that is only read.
QStringView between(QStringView text, QStringView start, QStringView end, bool includeStart, bool matchCase);
// The same without letter case, with markers prepared beforehand.
QStringView between(QStringView text, const NoCaseFinder &start, const NoCaseFinder &end, bool includeStart);

using Spaces::trimSpaces;

// A whole number: optional spaces, an optional sign, decimal digits, optional spaces.
// false for "" and for a value too large for a double.
bool toWholeNumber(QStringView text, double &value);

} // namespace TextSearch
