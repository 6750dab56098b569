#pragma once
// Small results pages in the engine's English markup, built in code for the search tests.
#include <QString>
#include <QStringList>

namespace SearchPages {

// The address of result `number` of a page; the same for both phases unless a prefix is given.
inline QString resultUrl(qint64 number, const QString &prefix = QStringLiteral("r"))
{
    return QStringLiteral("http://%1%2.test/").arg(prefix).arg(number);
}

inline QString result(const QString &url, qint64 number)
{
    return QStringLiteral("<li class=g><a class=l href=\"%1\">Result %2</a><table><tr><td class=j><font size=-1>"
                          "About result %2<br><span class=a>%1 - 4k - </span></font></td></tr></table>\n")
        .arg(url)
        .arg(number);
}

// A block the engine shows among the results that is no linking page.
inline QString scoresBlock()
{
    return QStringLiteral("<li class=g><div class=rbt>Final: 3 - 1</div>\n");
}

inline QString page(const QStringList &blocks, qint64 first, const QString &total)
{
    const qint64 last = first + qMax<qint64>(blocks.size(), 1) - 1;
    return QStringLiteral("<html><head><title>link:site - Google Search</title></head><body>\n"
                          "<table><tr><td><font size=-1>Results <b>%1</b> - <b>%2</b> of about <b>%3</b> linking "
                          "to <b>site</b>.</font></td></tr></table>\n<div><ol>\n")
               .arg(first)
               .arg(last)
               .arg(total)
        + blocks.join(QString())
        + QStringLiteral("</ol></div>\n<input type=hidden name=num value=100>\n</body></html>");
}

// `count` ordinary results numbered from `first`, their addresses from resultUrl(number, prefix).
inline QString resultsPage(qint64 first, int count, const QString &total, const QString &prefix = QStringLiteral("r"))
{
    QStringList blocks;
    for (int i = 0; i < count; ++i)
        blocks << result(resultUrl(first + i, prefix), first + i);
    return page(blocks, first, total);
}

inline QString noMatchPage()
{
    return QStringLiteral("<html><head><title>link:site - Google Search</title></head><body>\n"
                          "<p>Your search - <b>link:site</b> - did not match any documents.</p>\n</body></html>");
}

// A whole page that is no results page.
inline QString unreadablePage()
{
    return QStringLiteral("<html><head><title>Sorry...</title></head><body>We're sorry...</body></html>");
}

} // namespace SearchPages
