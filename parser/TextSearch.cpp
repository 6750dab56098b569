#include "parser/TextSearch.h"

#include <QVarLengthArray>
#include <cmath>
#include <cstdlib>

namespace TextSearch {

namespace {

// Horspool shift buckets: one per ASCII code, one shared by every other unit.
constexpr int OtherBucket = 128;

inline int bucketOf(char16_t lowered)
{
    return lowered < 0x80 ? int(lowered) : OtherBucket;
}

QList<QStringView> split(QStringView text, QStringView separator, bool noCase)
{
    QList<QStringView> pieces;
    if (separator.isEmpty()) {
        pieces.append(text);
        return pieces;
    }
    qsizetype start = 0;
    for (;;) {
        const qsizetype at = noCase ? indexOfNoCase(text, separator, start) : indexOfExact(text, separator, start);
        if (at < 0)
            break;
        pieces.append(text.sliced(start, at - start));
        start = at + separator.size();
    }
    pieces.append(text.sliced(start));
    return pieces;
}

} // namespace

qsizetype indexOfNoCase(QStringView text, QStringView needle, qsizetype from)
{
    if (from < 0)
        from = 0;
    const qsizetype n = text.size();
    const qsizetype m = needle.size();
    if (from > n)
        return -1;
    if (m == 0)
        return from;
    if (n - from < m)
        return -1;

    QVarLengthArray<char16_t, 64> low(m);
    for (qsizetype i = 0; i < m; ++i)
        low[i] = lowerUnit(needle[i].unicode());
    const char16_t *t = reinterpret_cast<const char16_t *>(text.utf16());

    if (m == 1) {
        const char16_t c = low[0];
        for (qsizetype i = from; i < n; ++i) {
            if (lowerUnit(t[i]) == c)
                return i;
        }
        return -1;
    }

    qsizetype shift[OtherBucket + 1];
    for (qsizetype &s : shift)
        s = m;
    for (qsizetype i = 0; i + 1 < m; ++i)
        shift[bucketOf(low[i])] = m - 1 - i;

    const char16_t last = low[m - 1];
    for (qsizetype pos = from; pos <= n - m;) {
        const char16_t c = lowerUnit(t[pos + m - 1]);
        if (c == last) {
            qsizetype i = 0;
            while (i + 1 < m && lowerUnit(t[pos + i]) == low[i])
                ++i;
            if (i + 1 == m)
                return pos;
        }
        pos += shift[bucketOf(c)];
    }
    return -1;
}

QList<QStringView> splitExact(QStringView text, QStringView separator)
{
    return split(text, separator, false);
}

QList<QStringView> splitNoCase(QStringView text, QStringView separator)
{
    return split(text, separator, true);
}

QString replaceAllNoCase(QStringView text, QStringView find, QStringView replacement)
{
    if (find.isEmpty())
        return text.toString();
    qsizetype at = indexOfNoCase(text, find, 0);
    if (at < 0)
        return text.toString();
    QString out;
    out.reserve(text.size());
    qsizetype start = 0;
    while (at >= 0) {
        out.append(text.sliced(start, at - start));
        out.append(replacement);
        start = at + find.size();
        at = indexOfNoCase(text, find, start);
    }
    out.append(text.sliced(start));
    return out;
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
