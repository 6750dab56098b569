#include "platform/Shell.h"

#include <QDesktopServices>

void QtShell::OpenUrl(const QUrl &url)
{
    QDesktopServices::openUrl(url);
}
