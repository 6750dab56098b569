/*
 * Finds, splits, replaces and removes text, mostly without regard to letter case, and reads whole
 * numbers. A NoCaseFinder prepares its needle once and can then search many texts, either eight
 * start positions at a time by testing two chosen characters, or with a Horspool shift table. Both
 * ways only propose positions, and matchesAt confirms the whole needle. The splitting and
 * replacing functions are loops around indexIn, while occurring looks for several needles in one
 * walk. Split results are views, so the text they came from has to outlive them.
 */
#include "parser/TextSearch.h"

#include <QVarLengthArray>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

namespace TextSearch {

#ifdef __SSE2__
// The two probes of a needle as vectors, set up once before a scanning loop.
struct ProbeVectors
{
    // A unit matches a probe when (unit | fold) == value. For the letter b, fold 0x20 turns "B"
    // (0x42) into 0x62, which is "b"; other characters have fold 0 and must match exactly.
    __m128i value1, fold1, value2, fold2;
    qsizetype offset1, offset2;
};

// For the eight start positions from pos, two bits a position set where both probes match.
inline unsigned candidatesAt(const ProbeVectors &p, const char16_t *t, qsizetype pos)
{
    // Reads eight units from each probe's offset, so the caller must make sure that pos + 7 is
    // still a valid start for the needle.
    const __m128i u1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + pos + p.offset1));
    const __m128i u2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + pos + p.offset2));
    return unsigned(_mm_movemask_epi8(_mm_and_si128(
        _mm_cmpeq_epi16(_mm_or_si128(u1, p.fold1), p.value1), _mm_cmpeq_epi16(_mm_or_si128(u2, p.fold2), p.value2))));
}
#else
struct ProbeVectors
{
};
#endif

namespace {

// Horspool shift buckets: one per ASCII code, one shared by every other unit.
constexpr int OtherBucket = 128;

inline int bucketOf(char16_t lowered)
{
    // Expects a lower-cased unit, since the shift table is filled from the lower-cased needle.
    return lowered < 0x80 ? int(lowered) : OtherBucket;
}

// How common a character is in markup and page text, for choosing what to test first: 0 for
// the rest, higher for the usual ones.
int commonness(char16_t c)
{
    switch (c) {
    case u' ':
        return 8;
    case u'<':
        return 7;
    case u'>':
        return 6;
    case u'=':
        return 5;
    case u'"':
        return 4;
    case u'/':
        return 3;
    case u'.':
        return 2;
    case u'-':
        return 1;
    default:
        return 0;
    }
}

// Adjacent separators and one at either end give empty pieces, so the list always has at least one
// entry: "a,,b" split at "," gives "a", "" and "b".
QList<QStringView> split(QStringView text, QStringView separator, bool noCase)
{
    QList<QStringView> pieces;
    if (separator.isEmpty()) {
        pieces.append(text);
        return pieces;
    }
    const NoCaseFinder finder(separator);
    qsizetype start = 0;
    for (;;) {
        // An exact match is also one without letter case, so the first exact one is among those.
        qsizetype at = finder.indexIn(text, start);
        // Steps over matches that differ in letter case. Splitting "a<BR>b<br>c" at "<br>" rejects
        // position 1, takes position 6 and gives "a<BR>b" and "c".
        while (!noCase && at >= 0 && text.sliced(at, separator.size()) != separator)
            at = finder.indexIn(text, at + 1);
        if (at < 0)
            break;
        pieces.append(text.sliced(start, at - start));
        start = at + separator.size();
    }
    pieces.append(text.sliced(start));
    return pieces;
}

// The first of the candidates in mask (two bits a position, from pos) where the whole needle
// matches; -1 when none does.
inline qsizetype firstMatch(const NoCaseFinder &f, const char16_t *t, qsizetype pos, unsigned mask)
{
    // Mask 0x30 has its lowest bit at 4, which is position pos + 2; if the needle fails there,
    // both bits are cleared and the next candidate is tried.
    while (mask) {
        const int bit = std::countr_zero(mask);
        if (f.matchesAt(t, pos + (bit >> 1)))
            return pos + (bit >> 1);
        mask &= ~(3u << bit);
    }
    return -1;
}

} // namespace

// Picks the two rarest usable characters of the needle as probes, so that few positions need the
// full comparison. For "<b>" the scores are 7, 6 and 6, which makes "b" the first probe and ">"
// the second.
NoCaseFinder::NoCaseFinder(QStringView needle, Walk walk)
    : m_low(needle.size())
{
    const qsizetype m = needle.size();
    int firstScore = 1000;
    int secondScore = 1000;
    for (qsizetype i = 0; i < m; ++i) {
        const char16_t c = lowerUnit(needle[i].unicode());
        m_low[i] = c;
        // Unicode has characters outside ASCII whose lower case is a plain i or k (U+0130 and
        // U+212A). The fold by 0x20 would miss them, so these two letters cannot be probes, nor
        // can units beyond ASCII.
        if (c >= 0x80 || c == u'i' || c == u'k')
            continue;
        const bool letter = c >= u'a' && c <= u'z';
        const int score = letter ? 6 : commonness(c);
        const Probe probe { i, c, char16_t(letter ? 0x20 : 0) };
        if (score < firstScore) {
            m_second = m_first;
            secondScore = firstScore;
            m_first = probe;
            firstScore = score;
        } else if (score <= secondScore) {
            // On a tie the later character wins, which tends to set the probes further apart.
            m_second = probe;
            secondScore = score;
        }
    }
    // With one usable character both probes are the same; with none, both offsets stay negative
    // and the shift table below is built instead.
    if (m_second.offset < 0)
        m_second = m_first;
#ifdef __SSE2__
    if (walk == Walk::Vector && m_first.offset >= 0)
        return;
#else
    Q_UNUSED(walk);
#endif
    m_shift.resize(OtherBucket + 1);
    std::fill(m_shift.begin(), m_shift.end(), m);
    // The last unit is left out, so every shift is at least 1. Later units overwrite earlier ones,
    // leaving the smallest shift, which also keeps the bucket shared by all non-ASCII units from
    // skipping a match. For "</b>" the shifts are 3 for "<", 2 for "/", 1 for "b" and 4 for the
    // rest.
    for (qsizetype i = 0; i + 1 < m; ++i)
        m_shift[bucketOf(m_low[i])] = m - 1 - i;
}

ProbeVectors NoCaseFinder::vectors() const
{
#ifdef __SSE2__
    return { _mm_set1_epi16(short(m_first.value)), _mm_set1_epi16(short(m_first.fold)),
        _mm_set1_epi16(short(m_second.value)), _mm_set1_epi16(short(m_second.fold)), m_first.offset, m_second.offset };
#else
    return {};
#endif
}

qsizetype NoCaseFinder::indexIn(QStringView text, qsizetype from) const
{
    if (from < 0)
        from = 0;
    const qsizetype n = text.size();
    const qsizetype m = m_low.size();
    // A start beyond the end finds nothing, even for an empty needle, which otherwise matches
    // right at from.
    if (from > n)
        return -1;
    if (m == 0)
        return from;
    if (n - from < m)
        return -1;
    const char16_t *t = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype lastStart = n - m;

#ifdef __SSE2__
    if (walk() == Walk::Vector) {
        const ProbeVectors probes = vectors();
        qsizetype pos = from;
        // All eight starts must be at or before lastStart; this also keeps both loads inside the
        // text. At most seven starts remain for the loop below.
        for (; pos + 7 <= lastStart; pos += 8) {
            if (const qsizetype at = firstMatch(*this, t, pos, candidatesAt(probes, t, pos)); at >= 0)
                return at;
        }
        for (; pos <= lastStart; ++pos) {
            if (matchesAt(t, pos))
                return pos;
        }
        return -1;
    }
#endif

    // Horspool over lower-cased units.
    const char16_t last = m_low[m - 1];
    for (qsizetype pos = from; pos <= lastStart;) {
        const char16_t c = lowerUnit(t[pos + m - 1]);
        if (c == last && matchesAt(t, pos))
            return pos;
        // Moves the needle's previous occurrence of c under this unit, or jumps its whole length
        // when there is none.
        pos += m_shift[bucketOf(c)];
    }
    return -1;
}

// Returns a mask in which bit k is set when finders[k] occurs in the text, so count must not
// exceed the bits of an unsigned.
unsigned occurring(QStringView text, const NoCaseFinder *const *finders, int count)
{
    const qsizetype n = text.size();
    const char16_t *t = reinterpret_cast<const char16_t *>(text.utf16());
    unsigned found = 0;
    unsigned pending = 0;
    qsizetype longest = 0;
    for (int k = 0; k < count; ++k) {
        // These finders have no probes to share in the common walk, so each searches the text by
        // itself.
        if (finders[k]->walk() == Walk::Portable) {
            if (finders[k]->indexIn(text) >= 0)
                found |= 1u << k;
        } else {
            pending |= 1u << k;
            longest = std::max(longest, finders[k]->size());
        }
    }
    qsizetype pos = 0;
#ifdef __SSE2__
    // Eight start positions at a time for every pending needle, in one walk over the text.
    QVarLengthArray<ProbeVectors, 8> probes(count);
    for (int k = 0; k < count; ++k) {
        if (pending & (1u << k))
            probes[k] = finders[k]->vectors();
    }
    // The longest needle sets the limit, so the loads stay inside the text for every pending one.
    // A needle leaves the walk at its first match.
    for (; pending && pos + 7 <= n - longest; pos += 8) {
        for (int k = 0; k < count; ++k) {
            if ((pending & (1u << k)) && firstMatch(*finders[k], t, pos, candidatesAt(probes[k], t, pos)) >= 0) {
                found |= 1u << k;
                pending &= ~(1u << k);
            }
        }
    }
#endif
    // What is left near the end of the text.
    for (int k = 0; k < count; ++k) {
        // Earlier starts are already ruled out, so the search resumes at pos; shorter needles may
        // still have more than seven starts left.
        if ((pending & (1u << k)) && finders[k]->indexIn(text, pos) >= 0)
            found |= 1u << k;
    }
    return found;
}

QList<QStringView> splitExact(QStringView text, QStringView separator)
{
    return split(text, separator, false);
}

QList<QStringView> splitNoCase(QStringView text, QStringView separator)
{
    return split(text, separator, true);
}

// Returns whether anything was replaced. Each entry added to joins is the place in the new text
// where a replacement begins; existing entries are kept. Replacements are not searched again, and
// replacement must not be a view into text, which may be overwritten while it is still being read.
bool replaceAllNoCase(QString &text, const NoCaseFinder &find, QStringView replacement, QList<qsizetype> *joins)
{
    if (find.size() == 0)
        return false;
    qsizetype at = find.indexIn(text, 0);
    if (at < 0)
        return false;
    qsizetype start = 0;
    if (replacement.size() > find.size()) {
        QString out;
        out.reserve(text.size());
        while (at >= 0) {
            out.append(QStringView(text).sliced(start, at - start));
            if (joins)
                joins->append(out.size());
            out.append(replacement);
            start = at + find.size();
            at = find.indexIn(text, start);
        }
        out.append(QStringView(text).sliced(start));
        text = out;
        return true;
    }
    // Nothing grows: the text is rewritten in place, the writing never overtaking the search.
    QChar *d = text.data();
    qsizetype w = 0;
    // For "a<br>b" with CR LF as replacement, "a" stays, CR LF goes to 1 and 2, "b" moves to 3 and
    // the text is cut to 4 units; joins receives 1.
    while (at >= 0) {
        std::copy(d + start, d + at, d + w);
        w += at - start;
        if (joins)
            joins->append(w);
        std::copy(replacement.begin(), replacement.end(), d + w);
        w += replacement.size();
        start = at + find.size();
        at = find.indexIn(text, start);
    }
    std::copy(d + start, d + text.size(), d + w);
    w += text.size() - start;
    text.truncate(w);
    return true;
}

// One pass only: removing "ab" from "aabb" leaves "ab", although the join has formed it anew.
QString removeExact(QStringView text, QStringView find)
{
    if (find.isEmpty())
        return text.toString();
    QString out;
    out.reserve(text.size());
    qsizetype start = 0;
    for (;;) {
        const qsizetype at = indexOfExact(text, find, start);
        if (at < 0)
            break;
        out.append(text.sliced(start, at - start));
        start = at + find.size();
    }
    out.append(text.sliced(start));
    return out;
}

// Accepts one optional sign directly followed by digits: " -12 " gives -12, while "1,234", "- 5"
// and a lone sign fail. On failure value keeps what it had.
bool toWholeNumber(QStringView text, double &value)
{
    const QStringView t = trimSpaces(text);
    qsizetype i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
        negative = t[i] == u'-';
        ++i;
    }
    if (i == t.size())
        return false;
    for (qsizetype d = i; d < t.size(); ++d) {
        if (t[d] < u'0' || t[d] > u'9')
            return false;
    }
    // Digits only from here; strtod rounds a long one correctly where summing would not.
    const QByteArray digits = t.sliced(i).toLatin1();
    const double v = std::strtod(digits.constData(), nullptr);
    // A number too long for a double comes back from strtod as infinity and is refused.
    if (!std::isfinite(v))
        return false;
    value = negative ? -v : v;
    return true;
}

} // namespace TextSearch
