#include "indexer/BuildSteps.h"

#include <algorithm>
#include <cstdio>
#include <string>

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
