#pragma once
// Builds results pages in the engine's markup for tests and benchmarks: the head with its
// counts, optional ads, and result blocks of the older table layout or the newer one.
#include <QString>
#include <QStringList>

namespace PageBuilder {

inline QString title(const QString &term)
{
    return QStringLiteral("<html><head><title>%1 - Google Search</title></head><body>\n").arg(term);
}

inline QString counts(qint64 first, qint64 last, const QString &total, bool about = true)
{
    return QStringLiteral("<table width=100%><tr><td><font size=-1>Results <b>%1</b> - <b>%2</b> of %3<b>%4</b>"
                          " linking to <b>www.example.com</b>. (<b>0.21</b> seconds)</font></td></tr></table>\n")
        .arg(first)
        .arg(last)
        .arg(about ? QStringLiteral("about ") : QString())
        .arg(total);
}

// A result of the table layout: the description runs up to the address line in <span class=a>.
inline QString tableResult(
    const QString &url, const QString &linkText, const QString &description, const QString &addressLine)
{
    return QStringLiteral("<li class=g><a href=\"%1\" class=l onmousedown=\"return clk(this.href,'','','res','1','')\">"
                          "%2</a><br><table border=0 cellpadding=0 cellspacing=0><tr><td class=j><font size=-1>%3"
                          "<br><span class=a>%4</span><nobr> - <a class=fl href=\"/search?q=cache:x1:%1\">"
                          "Cached</a></nobr></font></td></tr></table></li>\n")
        .arg(url, linkText, description, addressLine);
}

// A result of the newer layout: the description in <div class="s">, the address in <cite>.
inline QString divResult(const QString &url, const QString &linkText, const QString &description, const QString &cite)
{
    return QStringLiteral("<li class=\"g\"><h3 class=r><a href=\"%1\" class=l onmousedown=\"return rwt(this,'res')\">"
                          "%2</a></h3><div class=\"s\">%3<br><cite>%4</cite> - <span class=gl>"
                          "<a href=\"/search?q=cache:y2:%1\">Cached</a></span></div></li>\n")
        .arg(url, linkText, description, cite);
}

// The whole page around its parts; whole = false cuts it off before "</html>".
inline QString page(const QString &head, const QString &ads, const QStringList &blocks, bool whole = true)
{
    QString html = head + ads + QStringLiteral("<div id=res><div><ol>\n") + blocks.join(QString())
        + QStringLiteral("</ol></div></div>\n<input type=hidden name=num value=100>\n<center>Next</center>\n");
    if (whole)
        html += QStringLiteral("</body></html>");
    return html;
}

// A first page of n ordinary table-layout results.
inline QString ordinaryPage(int n, qint64 first = 1, const QString &total = QStringLiteral("1,230"))
{
    QStringList blocks;
    for (int i = 0; i < n; ++i) {
        const QString host = QStringLiteral("site%1.example.org").arg(first + i);
        blocks << tableResult(QStringLiteral("http://%1/page.html").arg(host),
            QStringLiteral("Page <b>%1</b>").arg(first + i), QStringLiteral("About site %1").arg(i),
            QStringLiteral("%1/page.html - 12k - Jan 5, 2004 - ").arg(host));
    }
    return page(title(QStringLiteral("link:www.example.com")) + counts(first, first + n - 1, total), QString(), blocks);
}

} // namespace PageBuilder
