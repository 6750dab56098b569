#include "parser/TextFunctions.h"

#include "parser/TextSearch.h"

#include <algorithm>
#include <array>

using namespace TextSearch;

QStringView TextSearch::between(QStringView text, QStringView start, QStringView end, bool includeStart, bool matchCase)
{
    const auto find = matchCase ? &indexOfExact : &indexOfNoCase;
    const qsizetype s = find(text, start, 0);
    if (s < 0)
        return {};
    const qsizetype afterStart = s + start.size();
    const qsizetype e = find(text, end, afterStart + 1);
    if (e < 0)
        return {};
    const qsizetype b = includeStart ? s : afterStart;
    return text.sliced(b, e - b);
}

QString GetBetween(QStringView sText, QStringView sStart, QStringView sEnd, bool bIncludeStart, bool bMatchCase)
{
    return between(sText, sStart, sEnd, bIncludeStart, bMatchCase).toString();
}

namespace {

struct Replacement
{
    NoCaseFinder find;
    QStringView with;
};

QString applyInOrder(QStringView sText, const Replacement *steps, std::size_t count)
{
    QString text = sText.toString();
    for (std::size_t i = 0; i < count; ++i)
        replaceAllNoCase(text, steps[i].find, steps[i].with);
    return trimSpaces(text).toString();
}

} // namespace

QString StripHTML(QStringView sText)
{
    // Prepared once: the fragments of every result pass through here.
    static const Replacement steps[] = {
        { NoCaseFinder(u"<b>"), u"" },
        { NoCaseFinder(u"</b>"), u"" },
        { NoCaseFinder(u"<strong>"), u"" },
        { NoCaseFinder(u"</strong>"), u"" },
        { NoCaseFinder(u"<br>\r\n"), u"\r\n" },
        { NoCaseFinder(u"<br>"), u"\r\n" },
        { NoCaseFinder(u"<font size=-1>"), u"" },
        { NoCaseFinder(u"<font size=+0>"), u"" },
        { NoCaseFinder(u"</font>"), u"" },
    };
    constexpr int count = int(std::size(steps));
    constexpr qsizetype longest = 14;

    // The steps run one after another, each on what the one before left. Every tag they look
    // for begins with "<" and no replacement holds one, so a tag can only appear anew where a
    // "<" stands just before a join; short of that, a step whose tag the text lacked has
    // nothing to do and its walk over the text is spared.
    QString text = sText.toString();
    unsigned pending = 0;
    const char16_t *t = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype n = text.size();
    for (qsizetype at = 0; at + 1 < n; ++at) {
        if (t[at] != u'<')
            continue;
        const char16_t next = lowerUnit(t[at + 1]);
        for (int i = 0; i < count; ++i) {
            const NoCaseFinder &f = steps[i].find;
            if (f.lowered(1) == next && at + f.size() <= n && f.matchesAt(t, at))
                pending |= 1u << i;
        }
    }
    QList<qsizetype> joins;
    for (int i = 0; i < count; ++i) {
        if (!(pending & (1u << i)))
            continue;
        joins.clear();
        if (!replaceAllNoCase(text, steps[i].find, steps[i].with, &joins))
            continue;
        const QChar *d = text.constData();
        for (qsizetype join : joins) {
            for (qsizetype at = std::max<qsizetype>(0, join - (longest - 1)); at < join; ++at) {
                if (d[at] == u'<')
                    pending = ~0u;
            }
        }
    }
    return trimSpaces(text).toString();
}

QString DecodeEntities(QStringView sText)
{
    static const Replacement steps[] = {
        { NoCaseFinder(u"&amp;"), u"&" },
        { NoCaseFinder(u"&#39;"), u"'" },
        { NoCaseFinder(u"&nbsp;"), u" " },
    };
    return applyInOrder(sText, steps, std::size(steps));
}
