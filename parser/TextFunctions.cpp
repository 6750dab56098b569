#include "parser/TextFunctions.h"

#include "parser/TextSearch.h"

using namespace TextSearch;

QString GetBetween(QStringView sText, QStringView sStart, QStringView sEnd, bool bIncludeStart, bool bMatchCase)
{
    const auto find = bMatchCase ? &indexOfExact : &indexOfNoCase;
    const qsizetype s = find(sText, sStart, 0);
    if (s < 0)
        return {};
    const qsizetype afterStart = s + sStart.size();
    const qsizetype e = find(sText, sEnd, afterStart + 1);
    if (e < 0)
        return {};
    const qsizetype b = bIncludeStart ? s : afterStart;
    return sText.sliced(b, e - b).toString();
}

QString StripHTML(QStringView sText)
{
    static constexpr QStringView steps[][2] = {
        { u"<b>", u"" },
        { u"</b>", u"" },
        { u"<strong>", u"" },
        { u"</strong>", u"" },
        { u"<br>\r\n", u"\r\n" },
        { u"<br>", u"\r\n" },
        { u"<font size=-1>", u"" },
        { u"<font size=+0>", u"" },
        { u"</font>", u"" },
    };
    QString text = sText.toString();
    for (const auto &step : steps)
        text = replaceAllNoCase(text, step[0], step[1]);
    return trimSpaces(text).toString();
}

QString DecodeEntities(QStringView sText)
{
    static constexpr QStringView steps[][2] = {
        { u"&amp;", u"&" },
        { u"&#39;", u"'" },
        { u"&nbsp;", u" " },
    };
    QString text = sText.toString();
    for (const auto &step : steps)
        text = replaceAllNoCase(text, step[0], step[1]);
    return trimSpaces(text).toString();
}
