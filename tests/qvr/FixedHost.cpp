// A rank library of the older kind: GetGoogleRank alone, no way to be given a host.
#include <cstring>

extern "C" __attribute__((visibility("default"))) int GetGoogleRank(const char *url, char *buffer)
{
    const char head[] = "http://fixed.test/tbr?client=navclient-auto&features=Rank&q=info:";
    std::strcpy(buffer, head);
    std::strncat(buffer, url, 1023 - (sizeof head - 1));
    return static_cast<int>(std::strlen(buffer));
}
