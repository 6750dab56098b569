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

QStringView TextSearch::between(QStringView text, const NoCaseFinder &start, const NoCaseFinder &end, bool includeStart)
{
    const qsizetype s = start.indexIn(text, 0);
    if (s < 0)
        return {};
    const qsizetype afterStart = s + start.size();
    const qsizetype e = end.indexIn(text, afterStart + 1);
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

namespace {

// The tags StripHTML drops or turns into line breaks, in the order its steps take them.
struct StripSteps
{
    static constexpr int count = 9;
    static constexpr qsizetype longest = 14;
    static constexpr int lineBreak = 5; // "<br>" alone, the only tag that begins another one

    Replacement steps[count] = {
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
};

// Leading and trailing spaces dropped from text, in place.
QString trimmedInPlace(QString text)
{
    const QStringView kept = trimSpaces(text);
    if (!kept.isEmpty() && kept.data() == text.constData()) {
        text.truncate(kept.size());
        return text;
    }
    return kept.toString();
}

// Every tag contains a single "<", at its start, so the tags of a text never overlap, and at
// one "<" only "<br>" and "<br>\r\n" can both match, the longer taken first. As long as no
// removal lets a new tag form, the steps together remove exactly the tags the text holds, so
// they can all be taken in one walk. A new tag needs a "<" left standing close enough before
// a join to reach past it, or a "<br>" directly before a join that "\r\n" then follows; the
// walk gives up (false) at the first join where that could happen.
bool stripInOneWalk(const StripSteps &s, QStringView text, QString &out)
{
    const char16_t *t = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype n = text.size();
    out = QString(n, Qt::Uninitialized);
    char16_t *d = reinterpret_cast<char16_t *>(out.data());
    qsizetype w = 0;
    qsizetype standing = -StripSteps::longest - 1; // where the last "<" kept was written
    qsizetype afterBreak = -3; // where the last lone "<br>" written as "\r\n" ends
    qsizetype r = 0;
    for (;;) {
        const qsizetype lt = text.indexOf(u'<', r);
        const qsizetype upTo = lt < 0 ? n : lt;
        std::copy(t + r, t + upTo, d + w);
        w += upTo - r;
        if (lt < 0)
            break;
        int step = -1;
        if (lt + 1 < n) {
            const char16_t next = lowerUnit(t[lt + 1]);
            for (int i = 0; i < StripSteps::count; ++i) {
                const NoCaseFinder &f = s.steps[i].find;
                if (f.lowered(1) == next && lt + f.size() <= n && f.matchesAt(t, lt)) {
                    step = i;
                    break;
                }
            }
        }
        if (step < 0) {
            standing = w;
            d[w++] = u'<';
            r = lt + 1;
            continue;
        }
        if (w - standing < StripSteps::longest || w - afterBreak <= 1)
            return false;
        const QStringView with = s.steps[step].with;
        std::copy(with.utf16(), with.utf16() + with.size(), d + w);
        w += with.size();
        if (step == StripSteps::lineBreak)
            afterBreak = w;
        r = lt + s.steps[step].find.size();
    }
    out.truncate(w);
    return true;
}

// The steps one after another, each on what the one before left; for texts where a removal
// may let a tag form anew.
QString stripStepByStep(const StripSteps &s, QStringView sText)
{
    // Every tag the steps look for begins with "<" and no replacement holds one, so a tag can
    // only appear anew where a "<" stands just before a join; short of that, a step whose tag
    // the text lacked has nothing to do and its walk over the text is spared.
    QString text = sText.toString();
    unsigned pending = 0;
    const char16_t *t = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype n = text.size();
    for (qsizetype at = 0; at + 1 < n; ++at) {
        if (t[at] != u'<')
            continue;
        const char16_t next = lowerUnit(t[at + 1]);
        for (int i = 0; i < StripSteps::count; ++i) {
            const NoCaseFinder &f = s.steps[i].find;
            if (f.lowered(1) == next && at + f.size() <= n && f.matchesAt(t, at))
                pending |= 1u << i;
        }
    }
    QList<qsizetype> joins;
    for (int i = 0; i < StripSteps::count; ++i) {
        if (!(pending & (1u << i)))
            continue;
        joins.clear();
        if (!replaceAllNoCase(text, s.steps[i].find, s.steps[i].with, &joins))
            continue;
        const QChar *d = text.constData();
        for (qsizetype join : joins) {
            for (qsizetype at = std::max<qsizetype>(0, join - (StripSteps::longest - 1)); at < join; ++at) {
                if (d[at] == u'<')
                    pending = ~0u;
            }
        }
    }
    return trimmedInPlace(std::move(text));
}

} // namespace

QString StripHTML(QStringView sText)
{
    // Prepared once: the fragments of every result pass through here.
    static const StripSteps steps;
    QString out;
    if (stripInOneWalk(steps, sText, out))
        return trimmedInPlace(std::move(out));
    return stripStepByStep(steps, sText);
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
