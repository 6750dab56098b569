#pragma once
// The one rule for which addresses from a results page may reach a browser: the desktop's open action
// and the HTML report's links both follow it.
#include <QString>
#include <QStringView>
#include <QUrl>

namespace WebAddressDetail {

// True for the shape nearly every listed address has, decided without a parse: "http://" or
// "https://" in any case, a host of letters, digits, "-" and "." without an empty label, an optional
// port, then nothing or "/", "?" or "#" and printable ASCII. A parse costs several times the whole
// export of such an address; everything else goes to QUrl.
inline bool isPlainWebAddress(QStringView s)
{
    auto lower = [](char16_t c) { return char16_t(c >= u'A' && c <= u'Z' ? c + 32 : c); };
    qsizetype i = 0;
    const char16_t *p = s.utf16();
    const qsizetype n = s.size();
    for (const char16_t c : u"http")
        if (c && (i >= n || lower(p[i++]) != c))
            return false;
    if (i < n && lower(p[i]) == u's')
        ++i;
    if (n - i < 3 || p[i] != u':' || p[i + 1] != u'/' || p[i + 2] != u'/')
        return false;
    i += 3;
    bool labelEmpty = true;
    qsizetype hostFrom = i;
    for (; i < n; ++i) {
        const char16_t c = p[i];
        if (c == u'.') {
            if (labelEmpty)
                return false;
            labelEmpty = true;
        } else if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-') {
            labelEmpty = false;
        } else {
            break;
        }
    }
    if (i == hostFrom)
        return false;
    if (i < n && p[i] == u':') {
        qsizetype digits = 0;
        int port = 0;
        for (++i; i < n && p[i] >= u'0' && p[i] <= u'9' && digits < 6; ++i, ++digits)
            port = port * 10 + (p[i] - u'0');
        if (digits == 0 || digits > 5 || port > 65535)
            return false;
    }
    if (i < n && p[i] != u'/' && p[i] != u'?' && p[i] != u'#')
        return false;
    for (; i < n; ++i) {
        if (p[i] <= 0x20 || p[i] >= 0x7F)
            return false;
    }
    return true;
}

} // namespace WebAddressDetail

// Only an http or https address with a host: a results page is outside input, and any other scheme
// ("file:", "javascript:", "smb:"), a scheme-less "//host/path" or plain text ("N/A") could start
// something other than a browser.
inline bool isOpenableWebAddress(const QString &target)
{
    if (WebAddressDetail::isPlainWebAddress(target))
        return true;
    const QUrl url(target, QUrl::TolerantMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme(); // QUrl keeps schemes in lower case
    return (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}
