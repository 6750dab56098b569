#pragma once
// How a text value stands in a report line, and the limits every report keeps. One rule for the
// parser, the search, Save and Open, so that whatever Save writes opens again.
#include "core/LinkRecord.h"

#include <QString>
#include <QStringView>
#include <QtGlobal>

namespace ReportText {

// A value is Windows-1252 where the code page has the character. A CR or NUL becomes "%0D" or
// "%00", so the lines stay in place (a lone LF is an ordinary character of a line). Any other
// character, the five codes Windows-1252 leaves undefined included, becomes the %XX of its UTF-8
// bytes, the way RFC 3987 maps an IRI to a URI: the file stays Windows-1252 and an address keeps
// naming the same page. An unpaired surrogate is written as U+FFFD.
inline constexpr qsizetype MaxBytesPerUnit = 9;

// Writes value at d, which has room for MaxBytesPerUnit bytes per UTF-16 unit; returns the end.
char *put(char *d, QStringView value);

// The bytes put() writes for value.
qsizetype length(QStringView value);

} // namespace ReportText

// Limits that keep a hostile file from taking all memory. The reader refuses what breaks them, so an
// address or a record that would is refused where it enters.
namespace ReportLimits {

inline constexpr qint64 MaxLineBytes = 1 << 20;
inline constexpr qint64 MaxFileBytes = qint64(64) << 20;
inline constexpr qsizetype MaxRecords = 1'000'000;
// An address as a report holds it; as long as the longest text the query encoding takes.
inline constexpr qsizetype MaxAddressLength = 32767;
static_assert(MaxAddressLength < MaxLineBytes);

inline bool addressFits(QStringView address)
{
    return address.size() * ReportText::MaxBytesPerUnit <= MaxAddressLength
        || ReportText::length(address) <= MaxAddressLength;
}

// The bytes one record takes in a report: its three lines with their line ends.
qint64 recordBytes(const LinkRecord &record);

// The bytes the six header lines take.
qint64 headerBytes(QStringView yourURL, QStringView competitor, QStringView yourTag, QStringView compTag);

} // namespace ReportLimits
