#pragma once
// The one rule for which addresses from a results page may reach a browser: the desktop's open action
// and the HTML report's links both follow it.
#include <QString>
#include <QUrl>

// Only an http or https address with a host: a results page is outside input, and any other scheme
// ("file:", "javascript:", "smb:"), a scheme-less "//host/path" or plain text ("N/A") could start
// something other than a browser.
inline bool isOpenableWebAddress(const QString &target)
{
    const QUrl url(target, QUrl::TolerantMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme(); // QUrl keeps schemes in lower case
    return (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}
