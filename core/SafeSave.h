#pragma once
// Replaces a file only once its new content is completely on disk, so a failed write keeps the old file.
#include <QByteArray>
#include <QString>

namespace SafeSave {

// Writes bytes to a temporary file beside path and renames it over path. On any failure the temporary
// file is discarded, path is left as it was and error holds a short reason.
bool writeFile(const QString &path, const QByteArray &bytes, QString *error = nullptr);

} // namespace SafeSave
