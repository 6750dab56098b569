#include "indexer/BuildSteps.h"

#include <QFileInfo>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

bool parseNumber(std::string_view text, std::uint64_t *value)
{
    if (text.empty())
        return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), *value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Splits at tabs into at most `max` fields; returns the number found (more than max counts as max + 1).
int splitTabs(std::string_view line, std::string_view *fields, int max)
{
    int n = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        if (n == max)
            return max + 1;
        fields[n++] = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (tab == std::string_view::npos)
            return n;
        start = tab + 1;
    }
}

// A piece of a line for a message: control characters shown escaped (a CRLF file's \r, a tab), long text cut.
QString quoted(std::string_view text)
{
    constexpr std::size_t kShown = 60;
    std::string shown;
    for (std::size_t i = 0; i < std::min(text.size(), kShown); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r')
            shown += "\\r";
        else if (c == '\t')
            shown += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else
            shown.push_back(char(c));
    }
    QString out = QString::fromUtf8(shown.data(), qsizetype(shown.size()));
    if (text.size() > kShown)
        out += QStringLiteral("...");
    return QLatin1Char('"') + out + QLatin1Char('"');
}

quint64 fileSizes(const QStringList &paths)
{
    quint64 total = 0;
    for (const QString &path : paths)
        total += quint64(QFileInfo(path).size());
    return total;
}
