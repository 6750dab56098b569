/*
 * Builds the search addresses by plain joining, so the address passed in must already be encoded,
 * and reduces a rank answer to a number from 0 to 10.
 */
#include "core/SearchQuery.h"

namespace SearchQuery {

QString FirstPageAddress(const QString &host, const QString &encodedAddress)
{
    return QStringLiteral("http://") + host + QStringLiteral("/search?num=100&filter=0&q=link%3A") + encodedAddress;
}

QString LaterPageAddress(const QString &host, qint32 offset, const QString &encodedAddress)
{
    return QStringLiteral("http://") + host + QStringLiteral("/search?start=") + QString::number(offset)
        + QStringLiteral("&num=100&filter=0&q=link%3A") + encodedAddress;
}

QString ReadRank(const QString &body)
{
    QString text = body;
    text.remove(u'\n');
    text.remove(u'\r');
    QString rank;
    // Tested before the single digit, or 10 would read as 0. An answer ending in ">" yields no
    // digit and so "0".
    if (text.endsWith(QLatin1String("10")))
        rank = QStringLiteral("10");
    else if (!text.isEmpty())
        rank = text.right(1);
    if (rank.size() == 1 && !(rank[0] >= u'0' && rank[0] <= u'9'))
        rank.clear();
    return rank.isEmpty() ? QStringLiteral("0") : rank;
}

} // namespace SearchQuery
