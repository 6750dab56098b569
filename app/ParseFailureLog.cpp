#include "app/ParseFailureLog.h"

#include "core/CodePage.h"
#include "core/SafeSave.h"

#include <QFileInfo>

namespace {

// All or nothing: a failed write leaves the earlier log as it was.
bool writeLog(const QString &path, QStringView html, QString &error)
{
    QByteArray bytes = CodePage::encodeLossy(html);
    bytes.append("\r\n");
    QString reason;
    if (!SafeSave::writeFile(path, bytes, &reason)) {
        error = QStringLiteral("cannot write the log file (%1)").arg(reason);
        return false;
    }
    return true;
}

} // namespace

ParseFailureLog::ParseFailureLog(const QString &folder)
{
    QString withSlash = folder;
    if (!withSlash.isEmpty() && !withSlash.endsWith(u'/'))
        withSlash += u'/';
    m_path = QFileInfo(withSlash + QStringLiteral("googleparse.log")).absoluteFilePath();
}

void ParseFailureLog::keep(GoogleSearchPage &page, const QString &html, const ParseFailure &failure) const
{
    const auto faultText = [this](const QString &what) {
        return QStringLiteral("ParseGooglePage() Error -> ") + what + QStringLiteral(" -> ") + m_path;
    };
    try {
        // A page cut off in transit is not worth keeping; only a whole one goes to the log.
        if (failure.whole) {
            QString writeError;
            if (!writeLog(m_path, html, writeError)) {
                page.setParseErrorDetails(faultText(writeError));
                return;
            }
        }
        if (failure.fault)
            page.setParseErrorDetails(faultText(failure.message));
    } catch (...) {
        try {
            page.setParseErrorDetails(faultText(QStringLiteral("out of memory")));
        } catch (...) { }
    }
}
