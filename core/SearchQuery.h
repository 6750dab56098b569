#pragma once
// What the search asks the engine and how it reads the rank service's answer; no window involved.
#include <QString>

namespace SearchQuery {

// "http://" + host + "/search?num=100&filter=0&q=link%3A" + the encoded address.
QString FirstPageAddress(const QString &host, const QString &encodedAddress);
// The same with "start=" + offset in front, for the second page and later.
QString LaterPageAddress(const QString &host, qint32 offset, const QString &encodedAddress);
// The rank carried by a rank answer, "0" to "10": line breaks removed, a final "10" or else the
// last character; "0" when that is not a number.
QString ReadRank(const QString &body);

} // namespace SearchQuery
