#pragma once
// Trimming as the program means it everywhere: leading and trailing U+0020 only.
#include <QStringView>

namespace Spaces {

// Tabs, line breaks and no-break spaces stay.
inline QStringView trimSpaces(QStringView text)
{
    qsizetype b = 0;
    qsizetype e = text.size();
    while (b < e && text[b] == u' ')
        ++b;
    while (e > b && text[e - 1] == u' ')
        --e;
    return text.sliced(b, e - b);
}

} // namespace Spaces
