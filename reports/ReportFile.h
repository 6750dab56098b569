#pragma once
// The report file: the two addresses, each group's count text and box state, then three lines per record.
// Windows-1252, CR LF after every line. Reader and writer work on any QIODevice and need QtCore only.
#include "core/LinkRecord.h"
#include "core/ReportText.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class QIODevice;

struct ReportContents
{
    // Every member has its initializer, so a designated initializer may name only some of them.
    QString YourURL = {};
    QString Competitor = {};
    QString YourTag = {};
    qint16 YourState = 1;
    QString CompTag = {};
    qint16 CompState = 1;
    LinkRecordList Records = {}; // the found pages alone: no placeholder

    // How many of the six header values were read (all six in a whole file).
    int HeaderValuesRead = 6;
};

namespace ReportFile {

// Reads a whole report. On failure, error holds a short description and contents holds what was read
// before it: HeaderValuesRead counts the header values in place, and a record cut short stays last in
// Records with the fields read so far, as the reading rules leave it.
bool read(QIODevice &device, ReportContents &contents, QString *error = nullptr);

// The bytes Save writes, each text value as ReportText puts it.
QByteArray toBytes(const ReportContents &contents);
// The same bytes, or false with a short reason when they would break a limit the reader keeps: an
// address longer than MaxAddressLength, more than MaxRecords records, a file above MaxFileBytes.
bool encode(const ReportContents &contents, QByteArray &bytes, QString *error = nullptr);
bool write(QIODevice &device, const ReportContents &contents, QString *error = nullptr);

// The line forms of single values, shared with the tests.
QByteArray numberLine(qint64 value); // " 4 ", "-1 "
bool parseNumber(QStringView line, qint64 min, qint64 max, qint64 &value);
bool parseBoolean(QStringView line, bool &value);

} // namespace ReportFile
