// Addresses and texts as a WAT holds them: links relative to the page or its <base>, HTML character
// references that older producers left in attributes, and the host of an address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace UrlText {

// `reference` resolved against the absolute `base` (RFC 3986, section 5.2), without its fragment; "" when
// base is not absolute or the result has no scheme. Tabs and newlines inside are dropped and backslashes
// read as slashes, as browsers read an href.
std::string resolve(std::string_view base, std::string_view reference);

// The host a reference resolves to against a base of host `baseHost`, where that is plain without resolving:
// an http(s) reference's own host, baseHost for a relative one, "" for another scheme; nullopt when only the
// whole resolution can tell (escapes, references or bytes beyond ASCII where they could change the host,
// control characters or backslashes anywhere).
std::optional<std::string> quickHost(std::string_view reference, std::string_view baseHost);
// The same without allocating: Base for baseHost, Host with it in *host, Other for "", Unknown for nullopt.
enum class QuickHost
{
    Base,
    Host,
    Other,
    Unknown
};
QuickHost quickHostOf(std::string_view reference, std::string *host);

// &amp; &lt; &gt; &quot; &apos; &nbsp; and numeric references decoded; anything else kept as it is.
std::string decodeEntities(std::string_view text);

// Whitespace runs as one space, none at either end.
std::string collapseSpace(std::string_view text);

// The host of an absolute http(s) address in lower case, without user, port or final dot; "" for another
// scheme or no host. Hosts with non-ASCII or escaped characters go through the engine's own address rules.
std::string httpHost(std::string_view url);

} // namespace UrlText
