#include "platform/Shell.h"

#include <QDesktopServices>
#include <QMimeDatabase>
#include <QProcess>

bool QtShell::OpenUrl(const QUrl &url)
{
    // The desktop's opener starts detached and reports nothing back, so whether any program takes
    // a local file's type is asked first. Where the question cannot be asked, the opener still tries.
    if (url.isLocalFile()) {
        QProcess query;
        query.start(QStringLiteral("xdg-mime"),
            { QStringLiteral("query"), QStringLiteral("default"),
                QMimeDatabase().mimeTypeForFile(url.toLocalFile()).name() });
        if (query.waitForFinished(5000) && query.exitStatus() == QProcess::NormalExit && query.exitCode() == 0
            && query.readAllStandardOutput().trimmed().isEmpty())
            return false;
    }
    return QDesktopServices::openUrl(url);
}
