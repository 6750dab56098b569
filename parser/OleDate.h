#pragma once
// Dates shown with results, read in their English written forms whatever the user's locale, and
// held as OLE Automation dates (days since 30 December 1899; 0 means not set).
#include <QDate>
#include <QStringView>
#include <optional>

namespace OleDate {

double fromDate(QDate date);

// "Jan 5, 2004", "January 5, 2004", "5 Jan 2004" and the like; nothing for anything else,
// including a day the month does not have.
std::optional<double> parseEnglish(QStringView text);

} // namespace OleDate
