#include "reports/HtmlReport.h"

#include "core/CodePage.h"
#include "core/RankGroups.h"
#include "core/WebAddress.h"

namespace {

const QByteArray CrLf = QByteArrayLiteral("\r\n");

void line(QByteArray &out, const QString &text)
{
    out += CodePage::encodeLossy(text);
    out += CrLf;
}

void line(QByteArray &out, const char *text)
{
    out += text;
    out += CrLf;
}

// "<a href=...>address</a>" where the address may be followed, its plain escaped text otherwise.
QString link(const QString &address)
{
    const QString text = HtmlReport::escaped(address);
    if (!HtmlReport::isLinkable(address))
        return text;
    return QStringLiteral("<a href=\"") + text + QStringLiteral("\">") + text + QStringLiteral("</a>");
}

void block(QByteArray &out, const QString &tag, const char *headingEnd, const QString &address,
    const LinkRecordList &records, bool yours)
{
    line(out,
        QStringLiteral("<p align=\"center\"><font face=\"Verdana\" size=\"2\">(~") + HtmlReport::escaped(tag)
            + QLatin1String(headingEnd));
    line(out, link(address) + QStringLiteral("</font></p>"));
    line(out, "<div align=\"center\">");
    line(out, "  <center>");
    line(out,
        "  <table border=\"1\" cellpadding=\"2\" style=\"border-collapse: collapse\" bordercolor=\"#111111\" "
        "width=\"640\" id=\"AutoNumber1\">");
    line(out, "    <tr>");
    line(out, "      <td bgcolor=\"#000080\" align=\"center\"><b>");
    line(out, "      <font face=\"Verdana\" color=\"#FFFFFF\">URL</font></b></td>");
    line(out, "      <td bgcolor=\"#000080\" align=\"center\"><b>");
    line(out, "      <font face=\"Verdana\" color=\"#FFFFFF\">PR</font></b></td>");
    line(out, "    </tr>");
    for (size_t i : RankGroups::ordered(records, yours)) {
        const LinkRecord &record = records[i];
        line(out, "<tr>");
        line(out, QStringLiteral("<td>") + link(record.URL) + QStringLiteral("</td>"));
        line(out, "<td>");
        line(out, QStringLiteral("<p align=\"center\">%1</td>").arg(record.PageRank));
        line(out, "   </tr>");
    }
    line(out, "  </table>");
    line(out, "  </center>");
    line(out, "</div>");
}

} // namespace

namespace HtmlReport {

QString escaped(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (QChar c : value) {
        switch (c.unicode()) {
        case u'&':
            out += QLatin1String("&amp;");
            break;
        case u'<':
            out += QLatin1String("&lt;");
            break;
        case u'>':
            out += QLatin1String("&gt;");
            break;
        case u'"':
            out += QLatin1String("&quot;");
            break;
        // A line break inside a value would move the page's later lines.
        case u'\r':
            out += QLatin1String("&#13;");
            break;
        case u'\n':
            out += QLatin1String("&#10;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool isLinkable(const QString &address)
{
    return isOpenableWebAddress(address);
}

QByteArray toBytes(const ReportContents &contents)
{
    QByteArray out;
    line(out, "<html>");
    line(out, "<head>");
    line(out, "<title>Quorvane Report</title>");
    line(out, "</head>");
    line(out, "<body>");
    line(out, "<p align=\"center\"><font face=\"Verdana\"><b>Quorvane Report</b></font></p>");
    block(out, contents.YourTag, ") Links to Your URL:", contents.YourURL, contents.Records, true);
    block(out, contents.CompTag, ") Links to Competitor's URL:", contents.Competitor, contents.Records, false);
    line(out, "");
    line(out, "</body>");
    line(out, "</html>");
    return out;
}

} // namespace HtmlReport
