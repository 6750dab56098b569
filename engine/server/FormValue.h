#pragma once
// Reading a query string, shared by the two protocols, the API and /archive: its pairs split in one place,
// each value decoded in one place.
#include <QByteArray>
#include <string_view>

namespace FormValue {

inline int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// "+" is a space, "%XX" a byte; false on a broken escape.
inline bool decode(std::string_view raw, QByteArray *out)
{
    out->clear();
    out->reserve(qsizetype(raw.size()));
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            out->append(' ');
        } else if (c == '%') {
            if (i + 2 >= raw.size())
                return false;
            const int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            out->append(char(hi * 16 + lo));
            i += 2;
        } else {
            out->append(c);
        }
    }
    return true;
}

// Each key=value pair of a query string in order, empty pairs skipped, the value still escaped (empty for a
// key without "="); stops at the first false from visit.
template <typename Visit> void forEachPair(std::string_view query, Visit visit)
{
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty())
            continue;
        const std::size_t eq = pair.find('=');
        if (!visit(pair.substr(0, eq), eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1)))
            return;
    }
}

} // namespace FormValue
