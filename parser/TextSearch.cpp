#include "parser/TextSearch.h"

#include <QVarLengthArray>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QV_WIDE_SCAN 1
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
    __m128i value1, fold1, value2, fold2;
    qsizetype offset1, offset2;
};

// For the eight start positions from pos, all ones where both probes match.
inline __m128i candidateVector(const ProbeVectors &p, const char16_t *t, qsizetype pos)
{
    const __m128i u1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + pos + p.offset1));
    const __m128i u2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + pos + p.offset2));
    return _mm_and_si128(
        _mm_cmpeq_epi16(_mm_or_si128(u1, p.fold1), p.value1), _mm_cmpeq_epi16(_mm_or_si128(u2, p.fold2), p.value2));
}

// The same as a mask of two bits a position.
inline unsigned candidatesAt(const ProbeVectors &p, const char16_t *t, qsizetype pos)
{
    return unsigned(_mm_movemask_epi8(candidateVector(p, t, pos)));
}
#endif

#ifdef QV_WIDE_SCAN
// The probe walks sixteen start positions at a time, where the processor can; each leaves pos
// where the narrower walk carries on.
struct WideScan
{
    static bool available()
    {
        static const bool avx2 = __builtin_cpu_supports("avx2");
        return avx2;
    }

    struct Probes
    {
        __m256i value1, fold1, value2, fold2;
        qsizetype offset1, offset2;
    };

    __attribute__((target("avx2"))) static Probes probesOf(const NoCaseFinder &f)
    {
        return { _mm256_set1_epi16(short(f.m_first.value)), _mm256_set1_epi16(short(f.m_first.fold)),
            _mm256_set1_epi16(short(f.m_second.value)), _mm256_set1_epi16(short(f.m_second.fold)), f.m_first.offset,
            f.m_second.offset };
    }

    __attribute__((target("avx2"))) static __m256i candidates(const Probes &p, const char16_t *t, qsizetype pos)
    {
        const __m256i u1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t + pos + p.offset1));
        const __m256i u2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t + pos + p.offset2));
        return _mm256_and_si256(_mm256_cmpeq_epi16(_mm256_or_si256(u1, p.fold1), p.value1),
            _mm256_cmpeq_epi16(_mm256_or_si256(u2, p.fold2), p.value2));
    }

    // The first match from pos among the starts up to lastStart that the walk covers; -1 when
    // it has none.
    __attribute__((target("avx2"))) static qsizetype index(
        const NoCaseFinder &f, const char16_t *t, qsizetype &pos, qsizetype lastStart)
    {
        const Probes p = probesOf(f);
        for (; pos + 15 <= lastStart; pos += 16) {
            unsigned mask = unsigned(_mm256_movemask_epi8(candidates(p, t, pos)));
            while (mask) {
                const int bit = __builtin_ctz(mask);
                if (f.matchesAt(t, pos + (bit >> 1)))
                    return pos + (bit >> 1);
                mask &= ~(3u << bit);
            }
        }
        return -1;
    }

    // Clears from pending, and sets in found, the needles that occur in the starts the walk
    // covers; every start up to lastStart leaves room for the longest pending needle.
    __attribute__((target("avx2"))) static void occurring(const NoCaseFinder *const *finders, int count,
        const char16_t *t, qsizetype &pos, qsizetype lastStart, unsigned &pending, unsigned &found)
    {
        constexpr int Most = 8;
        while (pending && pos + 15 <= lastStart) {
            Probes probes[Most];
            int which[Most];
            int active = 0;
            for (int k = 0; k < count && active < Most; ++k) {
                if (pending & (1u << k)) {
                    probes[active] = probesOf(*finders[k]);
                    which[active++] = k;
                }
            }
            if (active < std::popcount(pending))
                return; // more than the walk holds: the narrower walk takes them all
            const unsigned before = pending;
            for (; pos + 15 <= lastStart; pos += 16) {
                __m256i any = candidates(probes[0], t, pos);
                for (int a = 1; a < active; ++a)
                    any = _mm256_or_si256(any, candidates(probes[a], t, pos));
                if (_mm256_testz_si256(any, any))
                    continue;
                for (int a = 0; a < active; ++a) {
                    unsigned mask = unsigned(_mm256_movemask_epi8(candidates(probes[a], t, pos)));
                    while (mask) {
                        const int bit = __builtin_ctz(mask);
                        if (finders[which[a]]->matchesAt(t, pos + (bit >> 1))) {
                            found |= 1u << which[a];
                            pending &= ~(1u << which[a]);
                            break;
                        }
                        mask &= ~(3u << bit);
                    }
                }
                if (pending != before) {
                    pos += 16;
                    break;
                }
            }
        }
    }
};
#endif

namespace {

// Horspool shift buckets: one per ASCII code, one shared by every other unit.
constexpr int OtherBucket = 128;

inline int bucketOf(char16_t lowered)
{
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

} // namespace

NoCaseFinder::NoCaseFinder(QStringView needle)
    : m_low(needle.size())
{
    const qsizetype m = needle.size();
    int firstScore = 1000;
    int secondScore = 1000;
    for (qsizetype i = 0; i < m; ++i) {
        const char16_t c = lowerUnit(needle[i].unicode());
        m_low[i] = c;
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
            m_second = probe;
            secondScore = score;
        }
    }
    if (m_second.offset < 0)
        m_second = m_first;
#ifdef __SSE2__
    if (m_first.offset >= 0)
        return;
#endif
    m_shift.resize(OtherBucket + 1);
    std::fill(m_shift.begin(), m_shift.end(), m);
    for (qsizetype i = 0; i + 1 < m; ++i)
        m_shift[bucketOf(m_low[i])] = m - 1 - i;
}

#ifdef __SSE2__
ProbeVectors NoCaseFinder::vectors() const
{
    return { _mm_set1_epi16(short(m_first.value)), _mm_set1_epi16(short(m_first.fold)),
        _mm_set1_epi16(short(m_second.value)), _mm_set1_epi16(short(m_second.fold)), m_first.offset, m_second.offset };
}
#endif

bool NoCaseFinder::hasProbes() const
{
#ifdef __SSE2__
    return m_first.offset >= 0;
#else
    return false;
#endif
}

qsizetype NoCaseFinder::indexIn(QStringView text, qsizetype from) const
{
    if (from < 0)
        from = 0;
    const qsizetype n = text.size();
    const qsizetype m = m_low.size();
    if (from > n)
        return -1;
    if (m == 0)
        return from;
    if (n - from < m)
        return -1;
    const char16_t *t = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype lastStart = n - m;

#ifdef __SSE2__
    // Eight start positions at a time on two characters of the needle; only the positions that
    // pass both are compared in full.
    if (m_first.offset >= 0) {
        qsizetype pos = from;
#ifdef QV_WIDE_SCAN
        if (WideScan::available()) {
            if (const qsizetype at = WideScan::index(*this, t, pos, lastStart); at >= 0)
                return at;
        }
#endif
        const ProbeVectors probes = vectors();
        for (; pos + 7 <= lastStart; pos += 8) {
            unsigned mask = candidatesAt(probes, t, pos);
            while (mask) {
                const int bit = __builtin_ctz(mask);
                if (matchesAt(t, pos + (bit >> 1)))
                    return pos + (bit >> 1);
                mask &= ~(3u << bit);
            }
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
        pos += m_shift[bucketOf(c)];
    }
    return -1;
}

unsigned occurring(QStringView text, const NoCaseFinder *const *finders, int count)
{
    const qsizetype n = text.size();
    const char16_t *t = reinterpret_cast<const char16_t *>(text.utf16());
    unsigned found = 0;
    unsigned pending = 0;
    qsizetype longest = 0;
    for (int k = 0; k < count; ++k) {
        if (!finders[k]->hasProbes()) {
            if (finders[k]->indexIn(text) >= 0)
                found |= 1u << k;
        } else {
            pending |= 1u << k;
            longest = std::max(longest, finders[k]->size());
        }
    }
    qsizetype pos = 0;
#ifdef QV_WIDE_SCAN
    if (WideScan::available())
        WideScan::occurring(finders, count, t, pos, n - longest, pending, found);
#endif
#ifdef __SSE2__
    // Eight start positions at a time for every pending needle, in one walk over the text.
    QVarLengthArray<ProbeVectors, 8> probes(count);
    for (int k = 0; k < count; ++k) {
        if (pending & (1u << k))
            probes[k] = finders[k]->vectors();
    }
    for (; pending && pos + 7 <= n - longest; pos += 8) {
        // One test for all needles; only a block with a candidate is looked at needle by needle.
        __m128i any = _mm_setzero_si128();
        for (int k = 0; k < count; ++k) {
            if (pending & (1u << k))
                any = _mm_or_si128(any, candidateVector(probes[k], t, pos));
        }
        if (!_mm_movemask_epi8(any))
            continue;
        for (int k = 0; k < count; ++k) {
            if (!(pending & (1u << k)))
                continue;
            unsigned mask = unsigned(_mm_movemask_epi8(candidateVector(probes[k], t, pos)));
            while (mask) {
                const int bit = __builtin_ctz(mask);
                if (finders[k]->matchesAt(t, pos + (bit >> 1))) {
                    found |= 1u << k;
                    pending &= ~(1u << k);
                    break;
                }
                mask &= ~(3u << bit);
            }
        }
    }
#endif
    for (int k = 0; k < count; ++k) {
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
    if (!std::isfinite(v))
        return false;
    value = negative ? -v : v;
    return true;
}

} // namespace TextSearch
