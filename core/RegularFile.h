#pragma once
// Opening a file for reading only when it is a regular file: a named pipe would block the open, and a
// device such as /dev/zero never ends.
#include <QString>

class QFile;

namespace RegularFile {

// Checks the kind before opening (opening a device can have effects of its own) and again on the opened
// file, so a file swapped in meanwhile is refused too. Never blocks. On failure error holds a short
// reason such as "it is a named pipe, not a regular file" or the system's.
bool openForReading(const QString &path, QFile &file, QString *error);

// The same reason for a file found larger than a reader's limit.
QString tooLarge(qint64 limit);

} // namespace RegularFile
