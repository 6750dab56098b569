// The companion rank library: turns a page's encoded address into the rank service's query address.
#include <cstddef>
#include <cstring>

#ifndef QVR_RANK_HOST
#include "BuildSettings.h"
#define QVR_RANK_HOST BuildSettings::RankHost
#endif

namespace {
constexpr std::size_t BufferSize = 1024;

// Copies as much of text as fits before the last byte of the buffer; returns the new length.
std::size_t append(char *buffer, std::size_t length, const char *text)
{
    while (*text && length < BufferSize - 1)
        buffer[length++] = *text++;
    return length;
}
} // namespace

// The caller owns a buffer of 1,024 bytes; the address is cut short rather than written past it,
// and always ends in a zero.
extern "C" __attribute__((visibility("default"))) int GetGoogleRank(const char *url, char *buffer)
{
    if (!buffer)
        return 0;
    std::size_t length = 0;
    length = append(buffer, length, "http://");
    length = append(buffer, length, QVR_RANK_HOST);
    length = append(buffer, length, "/tbr?client=navclient-auto&features=Rank&q=info:");
    if (url)
        length = append(buffer, length, url);
    buffer[length] = '\0';
    return static_cast<int>(length);
}
