#include "reports/CsvReport.h"

#include "core/RankGroups.h"

#include <QSet>

namespace {

// A field starting with one of these is a formula, or its start, to a spreadsheet (OWASP's list).
bool startsAFormula(const QString &value)
{
    if (value.isEmpty())
        return false;
    switch (value.front().unicode()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
        return true;
    default:
        return false;
    }
}

} // namespace

QString CsvReport::field(const QString &value)
{
    // A leading apostrophe makes a spreadsheet take the cell as text, and shows it as written.
    const bool inert = startsAFormula(value);
    const QString text = inert ? u'\'' + value : value;
    const bool quote
        = inert || text.contains(u',') || text.contains(u'"') || text.contains(u'\r') || text.contains(u'\n');
    if (!quote)
        return text;
    return u'"' + QString(text).replace(u'"', QStringLiteral("\"\"")) + u'"';
}

QByteArray CsvReport::toBytes(const ReportContents &contents)
{
    const LinkRecordList &records = contents.Records;
    QSet<QString> yourUrls; // lower-cased, as the grid's marking compares them
    for (const LinkRecord &r : records) {
        if (r.IsYours)
            yourUrls.insert(r.URL.toLower());
    }
    QString text = QStringLiteral("URL,PR,Links To,Also Links To You\r\n");
    for (const bool yours : { true, false }) {
        for (size_t i : RankGroups::ordered(records, yours)) {
            const LinkRecord &r = records[i];
            const bool alsoYours = yours || yourUrls.contains(r.URL.toLower());
            text += field(r.URL) + u',' + QString::number(r.PageRank) + u','
                + (yours ? QStringLiteral("You") : QStringLiteral("Them")) + u','
                + (alsoYours ? QStringLiteral("Yes") : QStringLiteral("No")) + QStringLiteral("\r\n");
        }
    }
    return text.toUtf8();
}
