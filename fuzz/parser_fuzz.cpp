// ParseFromHTML on arbitrary pages: it must return, keep its result and details consistent,
// and its case-blind cuts must agree with cutting lower-cased copies.
#include "core/CodePage.h"
#include "parser/GoogleSearchPage.h"
#include "parser/TextFunctions.h"
#include "parser/TextSearch.h"

#include <cstdint>
#include <cstdlib>

namespace {

QString lowered(QStringView s)
{
    QString out(s.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < s.size(); ++i)
        out[i] = QChar(TextSearch::lowerUnit(s[i].unicode()));
    return out;
}

QString referenceGetBetween(const QString &text, const QString &start, const QString &end, bool includeStart)
{
    const QString t = lowered(text);
    const qsizetype a = t.indexOf(lowered(start), 0, Qt::CaseSensitive);
    if (a < 0)
        return {};
    const qsizetype from = a + start.size() + 1;
    if (from > t.size())
        return {};
    const qsizetype b = start.isEmpty() && end.isEmpty() ? from : t.indexOf(lowered(end), from, Qt::CaseSensitive);
    if (b < 0)
        return {};
    const qsizetype begin = includeStart ? a : a + start.size();
    return text.mid(begin, b - begin);
}

// StripHTML as defined: each step over the whole text in turn, on lower-cased copies.
QString referenceStripHTML(QString text)
{
    static const char16_t *const find[] = { u"<b>", u"</b>", u"<strong>", u"</strong>", u"<br>\r\n", u"<br>",
        u"<font size=-1>", u"<font size=+0>", u"</font>" };
    static const char16_t *const with[] = { u"", u"", u"", u"", u"\r\n", u"\r\n", u"", u"", u"" };
    for (int step = 0; step < 9; ++step) {
        const QString needle = QString::fromUtf16(find[step]);
        const QString lower = lowered(text);
        QString out;
        qsizetype start = 0;
        for (qsizetype at = lower.indexOf(needle); at >= 0; at = lower.indexOf(needle, start)) {
            out += text.mid(start, at - start) + QString::fromUtf16(with[step]);
            start = at + needle.size();
        }
        text = out + text.mid(start);
    }
    return TextSearch::trimSpaces(text).toString();
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;

    // The first byte chooses how the rest is read: as the code page, or as raw UTF-16 so that
    // surrogates and characters with unusual lower cases reach the search.
    const QByteArrayView rest(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    QString html;
    if (data[0] & 1)
        html = QString(reinterpret_cast<const QChar *>(rest.data()), rest.size() / 2);
    else
        html = CodePage::decode(rest);

    GoogleSearchPage page(QStringLiteral("maps.google.com"));
    const ParseResult result = page.ParseFromHTML(html, QStringLiteral("www.google.com"));
    const bool ok = bool(result);
    check(ok || result.failure()->whole == (TextSearch::indexOfNoCase(html, u"</html>") > 0));
    check(ok == page.ParseErrorDetails().isEmpty());
    for (int i = 1; i <= page.Results()->Count(); ++i)
        check(page.Results()->Items(i) != nullptr);
    if (ok) {
        check(!page.SearchTerm().isEmpty());
        for (int i = 1; i <= page.Results()->Count(); ++i)
            check(!page.Results()->Items(i)->URL().isEmpty() && !page.Results()->Items(i)->Title().isEmpty());
    }

    // Markers taken from the input itself, so that they are found more often than not.
    const qsizetype n = html.size();
    if (n >= 4) {
        const qsizetype a = data[0] % n;
        const qsizetype la = 1 + (size > 1 ? data[1] % 6 : 0);
        const qsizetype b = (size > 2 ? data[2] : 0) % n;
        const qsizetype lb = 1 + (size > 3 ? data[3] % 4 : 0);
        const QString start = html.mid(a, la);
        const QString end = html.mid(b, lb);
        for (bool include : { false, true })
            check(GetBetween(html, start, end, include, false) == referenceGetBetween(html, start, end, include));
        const QString fragment = html.mid(a, 64 + (size > 4 ? data[4] : 0));
        check(StripHTML(fragment) == referenceStripHTML(fragment));
    }
    return 0;
}
