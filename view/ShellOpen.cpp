#include "view/ShellOpen.h"

#include "platform/Shell.h"

#include <QUrl>

bool ShellOpen(IShell &shell, QWidget *owner, const QString &target)
{
    // The desktop picks the window to raise; the owner is kept for the callers' sake.
    Q_UNUSED(owner);
    if (!isOpenableWebAddress(target))
        return false;
    (void)shell.OpenUrl(QUrl(target, QUrl::TolerantMode));
    return true;
}
