#pragma once
// A realistic results page for the benchmarks: styles and scripts ahead of the content, ads of both
// kinds and table-layout results, at any number of results (about 150 KB at 100).
#include "tests/parser/PageBuilder.h"

#include <QString>
#include <QStringList>

namespace BenchPages {

using namespace PageBuilder;

// Styles and scripts ahead of the content, as a real results page carries them; a smaller page
// carries less of them, so that every part of it shrinks alike.
inline QString pageHead(int results)
{
    QString head = title(QStringLiteral("link:www.example.com"));
    head.insert(head.indexOf(u"</head>"),
        QStringLiteral("<style>")
            + QStringLiteral(".g{margin:1em 0}.a{color:#008000}.fl{color:#77c}td.j{font-size:small} ")
                  .repeated(2 * results)
            + QStringLiteral("</style><script>function clk(u,a,b,c,d){var e=encodeURIComponent||escape;")
            + QStringLiteral("if(document.images){new Image().src='/url?sa=T&ct='+e(c)+'&cd='+e(d)+'&url='+e(u)};")
                  .repeated(results * 6 / 10)
            + QStringLiteral("return true}</script>"));
    return head + counts(1, results, QStringLiteral("12,400"));
}

inline QString ads()
{
    QString html = QStringLiteral("<div id=tads>");
    for (int k = 1; k <= 2; ++k)
        html += QStringLiteral("<a id=pa%1 href=\"/aclk?sa=l&ai=Bx%1&num=%1&adurl=http://ad%1.example.com/landing "
                               "x\">Top <b>offer</b> %1</a><br><span class=a>ad%1.example.com</span><cite></cite> "
                               "Quality goods &amp; fast shipping, order today<li>")
                    .arg(k);
    html += QStringLiteral("</div><table align=right><tr><td><h2>Sponsored Links</h2>");
    for (int k = 1; k <= 8; ++k)
        html += QStringLiteral("<a id=an%1 href=\"/aclk?sa=l&ai=By%1&adurl=http://side%1.example.net/ x\">"
                               "<font size=+0>Side offer %1</font></a></h3>Great prices on everything<br>"
                               "Free delivery&nbsp;this week<br><cite>www.Side%1-Shop.net</cite><br>Springfield, IL")
                    .arg(k);
    return html + QStringLiteral("<a href=/select>See your message here...</a></td></tr></table>\n");
}

inline QString resultsPage(int results)
{
    QStringList blocks;
    const QString words = QStringLiteral("links and <b>reviews</b> of the best example pages, with news, articles ");
    for (int i = 1; i <= results; ++i) {
        const QString host = QStringLiteral("www.site%1.example.org").arg(i);
        blocks << tableResult(QStringLiteral("http://%1/articles/page%2.html").arg(host).arg(i),
                      QStringLiteral("Example <b>page</b> number %1 - Site %1").arg(i),
                      words.repeated(9) + QStringLiteral("<br>") + words.repeated(3),
                      QStringLiteral("%1/articles/page%2.html - %3k - Jan %4, 2004 - ")
                          .arg(host)
                          .arg(i)
                          .arg(10 + i % 40)
                          .arg(1 + i % 28))
                + QStringLiteral("<nobr><a class=fl href=\"/search?q=related:%1/\">Similar&nbsp;pages</a></nobr>\n")
                      .arg(host);
    }
    return page(pageHead(results), ads(), blocks);
}

} // namespace BenchPages
