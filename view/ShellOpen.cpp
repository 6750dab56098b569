#include "view/ShellOpen.h"

#include "platform/Shell.h"

#include <QUrl>

bool isOpenableWebAddress(const QString &target)
{
    const QUrl url(target, QUrl::TolerantMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme(); // QUrl keeps schemes in lower case
    return (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

bool ShellOpen(IShell &shell, QWidget *owner, const QString &target)
{
    // The desktop picks the window to raise; the owner is kept for the callers' sake.
    Q_UNUSED(owner);
    if (!isOpenableWebAddress(target))
        return false;
    shell.OpenUrl(QUrl(target, QUrl::TolerantMode));
    return true;
}
