#include "store/NameMatch.h"

#include <QUrl>
#include <libpsl.h>

NameMatcher::NameMatcher()
{
    m_owned = psl_latest(nullptr);
    m_psl = m_owned ? m_owned : psl_builtin();
}

NameMatcher::~NameMatcher()
{
    psl_free(m_owned);
}

std::string NameMatcher::hostOf(const QString &address)
{
    QStringView a = QStringView(address).trimmed();
    // Any scheme, not only http: the graph knows hosts, and the user may paste what the browser shows.
    if (const qsizetype sep = a.indexOf(u"://"); sep > 0) {
        bool scheme = a[0].isLetter() && a[0].unicode() < 0x80;
        for (qsizetype i = 1; i < sep && scheme; ++i) {
            const char16_t c = a[i].unicode();
            scheme = (c < 0x80 && QChar::isLetterOrNumber(c)) || c == u'+' || c == u'-' || c == u'.';
        }
        if (scheme)
            a = a.mid(sep + 3);
    } else if (a.startsWith(u"//")) {
        a = a.mid(2);
    }
    qsizetype end = 0;
    while (end < a.size() && a[end] != u'/' && a[end] != u'?' && a[end] != u'#' && a[end] != u'\\')
        ++end;
    a = a.left(end);
    if (const qsizetype at = a.lastIndexOf(u'@'); at >= 0)
        a = a.mid(at + 1);
    if (a.startsWith(u'[')) {
        const qsizetype close = a.indexOf(u']');
        if (close < 0)
            return {};
        a = a.mid(1, close - 1);
    } else if (const qsizetype colon = a.indexOf(u':'); colon >= 0) {
        a = a.left(colon);
    }
    if (a.endsWith(u'.'))
        a.chop(1);
    if (a.isEmpty())
        return {};

    bool ascii = true;
    for (QChar c : a)
        ascii = ascii && c.unicode() < 0x80;
    QByteArray host;
    if (ascii) {
        host = a.toLatin1().toLower();
    } else {
        // UTS #46 mapping: case folding, full-width dots, punycode per label.
        host = QUrl::toAce(a.toString());
        if (host.isEmpty())
            return {};
        host = host.toLower();
    }
    for (char c : host) {
        if (c <= ' ' || c == '%' || c == '"' || c == '<' || c == '>')
            return {};
    }
    if (host.startsWith('.') || host.contains(".."))
        return {};
    return host.toStdString();
}

std::string NameMatcher::icannRegistrable(const std::string &host) const
{
    // The longest ICANN suffix decides; the registrable domain is one label more.
    std::size_t previous = std::string::npos;
    for (std::size_t pos = 0; pos < host.size();) {
        if (previous != std::string::npos && psl_is_public_suffix2(m_psl, host.c_str() + pos, PSL_TYPE_ICANN))
            return host.substr(previous);
        previous = pos;
        const std::size_t dot = host.find('.', pos);
        if (dot == std::string::npos)
            break;
        pos = dot + 1;
    }
    return {};
}

namespace {

bool isIpAddress(const std::string &host)
{
    if (host.find(':') != std::string::npos)
        return true; // IPv6, from between brackets
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

} // namespace

std::vector<std::string> NameMatcher::candidates(const QString &address, GraphLevel level) const
{
    std::string host = hostOf(address);
    if (host.empty())
        return {};
    if (level == GraphLevel::Host) {
        if (host.size() > 4 && host.compare(0, 4, "www.") == 0)
            host.erase(0, 4);
        return { reverseLabels(host) };
    }
    // Graphs differ in whether private suffixes (github.io, blogspot.com) count: try both readings.
    std::vector<std::string> names;
    auto add = [&names](const std::string &domain) {
        if (domain.empty())
            return;
        const std::string reversed = reverseLabels(domain);
        for (const std::string &n : names) {
            if (n == reversed)
                return;
        }
        names.push_back(reversed);
    };
    if (!isIpAddress(host)) {
        if (const char *any = psl_registrable_domain(m_psl, host.c_str()))
            add(any);
        add(icannRegistrable(host));
    }
    // A host that is a suffix itself, or an IP address, has no registrable part: its own name.
    if (names.empty())
        add(host);
    return names;
}

std::string reverseLabels(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    std::size_t end = name.size();
    for (;;) {
        const std::size_t dot = end == 0 ? std::string_view::npos : name.rfind('.', end - 1);
        if (dot == std::string_view::npos) {
            out.append(name.substr(0, end));
            return out;
        }
        out.append(name.substr(dot + 1, end - dot - 1));
        out.push_back('.');
        end = dot;
    }
}
