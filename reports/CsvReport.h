#pragma once
// The spreadsheet export: RFC 4180 CSV in UTF-8, CR LF after every record, a header row, then the
// "You" group and the "Them" group in the order the grid lists them. QtCore only.
#include "reports/ReportFile.h"

#include <QByteArray>
#include <QString>

namespace CsvReport {

// Header and one record per listed page of contents (the box states and counts do not matter).
QByteArray toBytes(const ReportContents &contents);

// One field as it is written: quoted where RFC 4180 needs it, and made inert where a spreadsheet
// would read it as a formula.
QString field(const QString &value);

} // namespace CsvReport
