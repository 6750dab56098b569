#pragma once
// The HTML report: a title, then for each group a heading with its count and address and a table of its
// pages, highest PageRank first. Windows-1252, CR LF after every line; QtCore only.
#include "reports/ReportFile.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace HtmlReport {

// The whole page for the addresses, counts and records of contents (the box states do not matter).
QByteArray toBytes(const ReportContents &contents);
// The same page handed to sink in pieces of some hundred kilobytes, in order, so it need never be whole
// in memory; stops and returns false as soon as sink does.
bool write(const ReportContents &contents, const std::function<bool(const char *data, qsizetype size)> &sink);

// A value as it may stand in text or in a quoted attribute: "&", "<", ">", the double quote and line
// breaks as references, a character Windows-1252 lacks as its numeric character reference.
QString escaped(const QString &value);
// The same in Windows-1252 bytes at d, which has room for 8 bytes per UTF-16 unit; returns the end.
char *putEscaped(char *d, QStringView value);
// Whether an address becomes a link: exactly when the desktop's open action would open it.
bool isLinkable(const QString &address);

} // namespace HtmlReport
