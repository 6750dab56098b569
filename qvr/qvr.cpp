// The companion rank library: turns a page's encoded address into the rank service's query address.
#include <cstddef>
#include <cstring>

#include "BuildSettings.h"

namespace {
constexpr std::size_t BufferSize = 1024;
// "[" + a full IPv6 text + "]:65535" or a 253-character name with its port, and room to spare.
constexpr std::size_t HostSize = 272;

// The host the program chose at start; empty while it chose none, so the built one is used. The
// program sets it from its one event thread before it asks for an address.
char chosenHost[HostSize] = {};

const char *rankHost()
{
    return chosenHost[0] ? chosenHost : BuildSettings::RankHost;
}

// Letters, digits and the punctuation of a name, an IP literal and a port: nothing that could end
// the host part of the address or start its path, query or user part.
bool isHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
        || c == ':' || c == '[' || c == ']';
}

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
    length = append(buffer, length, rankHost());
    length = append(buffer, length, "/tbr?client=navclient-auto&features=Rank&q=info:");
    if (url)
        length = append(buffer, length, url);
    buffer[length] = '\0';
    return static_cast<int>(length);
}

// The rank host for every later GetGoogleRank: "HOST:PORT" chosen when the program starts; a null or
// empty host goes back to the host this library was built with. 1 when taken; 0, keeping the host
// it had, for a text too long or holding anything but host characters.
extern "C" __attribute__((visibility("default"))) int SetRankHost(const char *host)
{
    if (!host || !*host) {
        chosenHost[0] = '\0';
        return 1;
    }
    const std::size_t length = strnlen(host, HostSize);
    if (length == HostSize)
        return 0;
    for (std::size_t i = 0; i < length; ++i)
        if (!isHostCharacter(host[i]))
            return 0;
    std::memcpy(chosenHost, host, length + 1);
    return 1;
}
