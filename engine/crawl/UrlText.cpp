/*
 * Turns links as found in HTML attributes into absolute addresses and pulls out host names.
 * resolve() cuts both addresses into views with split() and joins them again by the RFC 3986
 * rules; decodeEntities() and collapseSpace() are separate text steps that a caller applies
 * itself. quickHostOf() answers the host question from the raw reference, without resolving or
 * decoding, and gives Unknown where either could change the answer. It shares hostOfAuthority()
 * with httpHost(), so both read an authority by the same rules. The functions keep no state
 * between calls.
 */
#include "crawl/UrlText.h"

#include "store/NameMatch.h"

#include <QString>
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Views into the string given to split(), which must outlive them. The flags tell an empty part
// from an absent one: "a?" has an empty query, "a" has none, and resolve() treats the two
// differently.
struct Parts
{
    std::string_view scheme, authority, path, query;
    bool hasAuthority = false, hasQuery = false;
};

bool isAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The scheme's length (before ':'), 0 for none.
std::size_t schemeLength(std::string_view s)
{
    // A scheme starts with a letter and ends at the first ':' with nothing but scheme characters
    // before it. So "a/b:c" has none, while "localhost:80" has the scheme "localhost".
    if (s.empty() || !isAlpha(s[0]))
        return 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == ':')
            return i;
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return 0;
    }
    return 0;
}

Parts split(std::string_view s)
{
    Parts p;
    const std::size_t hash = s.find('#');
    s = s.substr(0, hash);
    if (const std::size_t n = schemeLength(s)) {
        p.scheme = s.substr(0, n);
        s.remove_prefix(n + 1);
    }
    if (s.substr(0, 2) == "//") {
        s.remove_prefix(2);
        const std::size_t end = s.find_first_of("/?");
        p.authority = s.substr(0, end);
        p.hasAuthority = true;
        s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    }
    const std::size_t q = s.find('?');
    p.path = s.substr(0, q);
    if (q != std::string_view::npos) {
        p.query = s.substr(q + 1);
        p.hasQuery = true;
    }
    return p;
}

// RFC 3986 5.2.4.
std::string removeDots(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    // Works through the input from the front, dropping dot segments and moving other segments to
    // out. "/a/b/../c" moves "/a" and "/b", then "/../c" takes "/b" back and leaves "/c", which
    // gives "/a/c".
    while (!in.empty()) {
        if (in.substr(0, 3) == "../")
            in.remove_prefix(3);
        else if (in.substr(0, 2) == "./")
            in.remove_prefix(2);
        else if (in.substr(0, 3) == "/./")
            in.remove_prefix(2);
        else if (in == "/.")
            in = "/";
        else if (in.substr(0, 4) == "/../" || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            // Takes the last segment back together with its slash. With nothing left to take back,
            // out stays empty, so ".." cannot climb above the root.
            const std::size_t slash = out.rfind('/');
            out.resize(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..")
            in = {};
        else {
            // The search starts at 1 so that a leading slash moves along with its segment. At
            // least one byte is taken, so the loop moves on even for "//".
            const std::size_t next = in.find('/', 1);
            const std::size_t take = next == std::string_view::npos ? in.size() : next;
            out.append(in.substr(0, take));
            in.remove_prefix(take);
        }
    }
    return out;
}

void appendUtf8(std::string &out, std::uint32_t cp)
{
    // Zero, surrogates and values beyond Unicode become U+FFFD, so that the output stays valid
    // UTF-8 whatever number a character reference held.
    if (cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        cp = 0xfffd;
    if (cp < 0x80)
        out.push_back(char(cp));
    else if (cp < 0x800) {
        // The lead byte carries the high bits and each following byte six more: U+00A0 becomes
        // 0xc2 0xa0, the pair collapseSpace() looks for.
        out.push_back(char(0xc0 | cp >> 6));
        out.push_back(char(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xe0 | cp >> 12));
        out.push_back(char(0x80 | (cp >> 6 & 0x3f)));
        out.push_back(char(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(char(0xf0 | cp >> 18));
        out.push_back(char(0x80 | (cp >> 12 & 0x3f)));
        out.push_back(char(0x80 | (cp >> 6 & 0x3f)));
        out.push_back(char(0x80 | (cp & 0x3f)));
    }
}

// The authority from `start` to the path, query or fragment; no find_first_of, which looks the set up per byte.
std::string_view authorityAt(std::string_view url, std::size_t start)
{
    // start must not lie beyond the end of url, or substr() throws.
    std::size_t end = start;
    while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#')
        ++end;
    return url.substr(start, end - start);
}

bool isHttp(std::string_view scheme)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    // With the length held to 4 or 5, comparing against the front of "https" accepts just "http"
    // and "https", in either case.
    if (scheme.size() != 4 && scheme.size() != 5)
        return false;
    const char *http = "https";
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (lower(scheme[i]) != http[i])
            return false;
    }
    return true;
}

// The host of an authority in lower case into *host; "" for none. `url` goes to the engine's own rules when the
// host is not plain ASCII.
void hostOfAuthority(std::string_view authority, std::string_view url, std::string *host)
{
    host->clear();
    // The last '@' ends the user part, so "a@b@host" names "host".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[')
        return; // an address literal names no site
    // A bracketed address has returned by now, so the first ':' starts the port.
    authority = authority.substr(0, authority.find(':'));
    while (!authority.empty() && authority.back() == '.')
        authority.remove_suffix(1);
    host->reserve(authority.size());
    for (char c : authority) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || c == '%') {
            // The engine's rules need a whole address, so one that starts with "//" gets a scheme
            // in front. The result replaces what was gathered in *host so far.
            const std::string whole = url.substr(0, 2) == "//" ? "http:" + std::string(url) : std::string(url);
            *host = NameMatcher::hostOf(QString::fromUtf8(whole.data(), qsizetype(whole.size())));
            return;
        }
        // These characters cannot stand in a host, so the whole authority counts as having none
        // instead of being cut short.
        if (u <= ' ' || c == '"' || c == '<' || c == '>') {
            host->clear();
            return;
        }
        host->push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    }
    // Empty labels, as in ".a.com" or "a..com", make the host invalid. Final dots were removed
    // above and do no harm.
    if (host->empty() || host->front() == '.' || host->find("..") != std::string::npos)
        host->clear();
}

std::string hostOfAuthority(std::string_view authority, std::string_view url)
{
    std::string host;
    hostOfAuthority(authority, url, &host);
    return host;
}

bool isSchemeChar(char c)
{
    return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

} // namespace

namespace UrlText {

std::string resolve(std::string_view base, std::string_view reference)
{
    std::string ref;
    ref.reserve(reference.size());
    for (char c : reference) {
        if (c == '\t' || c == '\n' || c == '\r')
            continue;
        ref.push_back(c);
    }
    // Spaces and control characters are trimmed at both ends; those inside stay, apart from the
    // tabs and line breaks dropped above.
    std::size_t from = 0, to = ref.size();
    while (from < to && static_cast<unsigned char>(ref[from]) <= ' ')
        ++from;
    while (to > from && static_cast<unsigned char>(ref[to - 1]) <= ' ')
        --to;
    ref = ref.substr(from, to - from);
    const std::size_t refScheme = schemeLength(ref);
    const std::string_view schemeOfRef(ref.data(), refScheme);
    const bool special = schemeOfRef.empty() || schemeOfRef.size() == 4 || schemeOfRef.size() == 5;
    if (special) {
        // Browsers read "\" as "/" in http(s) addresses; only up to the query.
        for (char &c : ref) {
            if (c == '?' || c == '#')
                break;
            if (c == '\\')
                c = '/';
        }
    }
    // The backslashes must be rewritten before this, as split() knows only '/': "\\h\p" has become
    // "//h/p" and so has the authority "h". The parts are views into ref and base, so ref must not
    // change from here on.
    const Parts r = split(ref);
    const Parts b = split(base);
    if (b.scheme.empty() && r.scheme.empty())
        return {};
    std::string scheme, authority, path, query;
    bool hasAuthority = false, hasQuery = false;
    // A reference with its own scheme takes nothing from the base.
    if (!r.scheme.empty()) {
        scheme = r.scheme;
        authority = r.authority;
        hasAuthority = r.hasAuthority;
        path = removeDots(r.path);
        query = r.query;
        hasQuery = r.hasQuery;
    } else {
        scheme = b.scheme;
        if (r.hasAuthority) {
            authority = r.authority;
            hasAuthority = true;
            path = removeDots(r.path);
            query = r.query;
            hasQuery = r.hasQuery;
        } else {
            authority = b.authority;
            hasAuthority = b.hasAuthority;
            if (r.path.empty()) {
                path = b.path;
                query = r.hasQuery ? r.query : b.query;
                hasQuery = r.hasQuery || b.hasQuery;
            } else {
                if (r.path.front() == '/')
                    path = removeDots(r.path);
                else {
                    std::string merged;
                    if (b.hasAuthority && b.path.empty())
                        merged = "/";
                    else {
                        // The base's last segment is replaced: "/d/e" with "../f" merges to
                        // "/d/../f", which removeDots() turns into "/f". A base path without a
                        // slash adds nothing.
                        const std::size_t slash = b.path.rfind('/');
                        if (slash != std::string_view::npos)
                            merged = b.path.substr(0, slash + 1);
                    }
                    merged += r.path;
                    path = removeDots(merged);
                }
                query = r.query;
                hasQuery = r.hasQuery;
            }
        }
    }
    // Must come before the comparison below, which knows the schemes in lower case.
    for (char &c : scheme) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    std::string out = scheme + ':';
    if (hasAuthority) {
        out += "//";
        out += authority;
        if (path.empty() && (scheme == "http" || scheme == "https"))
            path = "/";
    }
    out += path;
    if (hasQuery) {
        out += '?';
        out += query;
    }
    return out;
}

std::string decodeEntities(std::string_view text)
{
    // Text without '&' has nothing to decode and skips the scan.
    if (text.find('&') == std::string_view::npos)
        return std::string(text);
    static constexpr struct
    {
        std::string_view name;
        std::uint32_t cp;
    } kNamed[] = { { "amp", '&' }, { "lt", '<' }, { "gt", '>' }, { "quot", '"' }, { "apos", '\'' }, { "nbsp", 0xa0 } };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '&') {
            out.push_back(c);
            ++i;
            continue;
        }
        const std::size_t semi = text.find(';', i + 1);
        // Without a ';' within ten bytes this is a plain ampersand. The limit leaves nine
        // characters for the name, enough for "#x10ffff".
        if (semi == std::string_view::npos || semi - i > 10) {
            out.push_back(c);
            ++i;
            continue;
        }
        const std::string_view name = text.substr(i + 1, semi - i - 1);
        bool done = false;
        if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            std::uint32_t cp = 0;
            // At least one digit is needed: "&#;" and "&#x;" stay as they are.
            bool ok = name.size() > (hex ? 2u : 1u);
            for (std::size_t k = hex ? 2 : 1; ok && k < name.size(); ++k) {
                const char d = name[k];
                int v = -1;
                if (d >= '0' && d <= '9')
                    v = d - '0';
                else if (hex && d >= 'a' && d <= 'f')
                    v = d - 'a' + 10;
                else if (hex && d >= 'A' && d <= 'F')
                    v = d - 'A' + 10;
                // Testing cp before multiplying keeps it from overflowing: at most 0x10ffff * 16 +
                // 15 fits 32 bits. "&#x110000;" passes this test and becomes U+FFFD in
                // appendUtf8(); one more digit makes it fail, and the text stays as written.
                ok = v >= 0 && cp < 0x110000;
                cp = cp * (hex ? 16 : 10) + std::uint32_t(v < 0 ? 0 : v);
            }
            if (ok) {
                appendUtf8(out, cp);
                done = true;
            }
        } else {
            for (const auto &entity : kNamed) {
                if (entity.name == name) {
                    appendUtf8(out, entity.cp);
                    done = true;
                    break;
                }
            }
        }
        // Decoded characters are not scanned again, so "&amp;lt;" gives "&lt;". After a failure
        // only the '&' is copied, so that a reference starting later in the same stretch is still
        // found: "&x&amp;" gives "&x&".
        if (done)
            i = semi + 1;
        else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

std::string collapseSpace(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // A space is held back until a further character needs it, so one at the end is not written.
    // Before the first character nothing is held back. " a \t b " gives "a b".
    bool space = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A no-break space (U+00A0 in UTF-8) counts as space too.
        const bool nbsp = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xa0;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || nbsp) {
            space = !out.empty();
            // A no-break space is two bytes long; the second must be passed over too.
            i += nbsp ? 1 : 0;
            continue;
        }
        if (space)
            out.push_back(' ');
        space = false;
        out.push_back(char(c));
    }
    return out;
}

QuickHost quickHostOf(std::string_view reference, std::string *host)
{
    while (!reference.empty() && static_cast<unsigned char>(reference.front()) <= ' ')
        reference.remove_prefix(1);
    // Up to `plain` the reference is what resolving it reads: character references and the engine's address
    // rules (for escapes and bytes beyond ASCII) change only what comes after. Control characters and
    // backslashes change the address's shape wherever they are.
    const std::size_t size = reference.size();
    // The index of the first byte that decoding or the address rules could change; size stands for
    // no such byte.
    std::size_t plain = size;
    // Goes byte by byte over a stretch that the word test singled out: false for a byte that rules
    // out a quick answer, otherwise it sets plain to the first marked byte and leaves it there.
    const auto look = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const auto u = static_cast<unsigned char>(reference[i]);
            if (u < ' ' || u == '\\')
                return false;
            if (plain == size && (u >= 0x80 || u == '&' || u == '%'))
                plain = i;
        }
        return true;
    };
    // Eight bytes at a time: most words hold none of those bytes (tests without false negatives).
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    const auto hasByte = [](std::uint64_t w, unsigned char c) {
        // The xor turns a byte equal to c into zero, and the next line is non-zero when some byte
        // is zero. A borrow can also flag a neighbouring byte, which is harmless because look()
        // decides.
        const std::uint64_t x = w ^ (kOnes * c);
        return ((x - kOnes) & ~x & kHighs) != 0;
    };
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, reference.data() + at, 8);
        // The subtraction sets the high bit of a byte below 0x20: 0x09 - 0x20 gives 0xe9. ~w takes
        // out bytes that had the bit already.
        const bool refused = (((w - kOnes * ' ') & ~w & kHighs) != 0) || hasByte(w, '\\');
        const bool marked = plain == size && ((w & kHighs) != 0 || hasByte(w, '&') || hasByte(w, '%'));
        if ((refused || marked) && !look(at, at + 8))
            return QuickHost::Unknown;
    }
    // The last bytes, fewer than eight, which the loop could not load as a word.
    if (!look(at, size))
        return QuickHost::Unknown;
    // An authority that ends before `plain` (at its '/', '?' or '#') is read as it is.
    const auto authorityHost = [&](std::size_t start) {
        const std::string_view authority = authorityAt(reference, start);
        if (plain < reference.size() && start + authority.size() >= plain)
            return QuickHost::Unknown;
        hostOfAuthority(authority, reference, host);
        return QuickHost::Host;
    };
    if (reference.substr(0, 2) == "//")
        return authorityHost(2);
    // A scheme found here lies wholly before plain, since a marked byte is no scheme character.
    const std::size_t scheme = schemeLength(reference);
    if (scheme == 0) {
        if (plain == reference.size())
            return QuickHost::Base;
        // Relative whatever follows: the plain part neither starts with "//" nor can become a scheme.
        const std::string_view head = reference.substr(0, plain);
        // The undecoded rest could still complete a "//" or a scheme. "/&#47;h" has the head "/"
        // and "java&#58;x" the head "java", so both are Unknown. "img/a%20b" has the head "img/a",
        // whose '/' rules out a scheme, so it is Base.
        const bool noAuthority = head.size() >= 2 || (head.size() == 1 && head[0] != '/');
        const bool noScheme = !head.empty()
            && (!isAlpha(head[0]) || std::find_if_not(head.begin(), head.end(), isSchemeChar) != head.end());
        return noAuthority && noScheme ? QuickHost::Base : QuickHost::Unknown;
    }
    if (!isHttp(reference.substr(0, scheme)))
        return QuickHost::Other;
    // "http:x" or "http:/x" has no authority to read here, so the full resolution must decide.
    if (reference.substr(scheme + 1, 2) != "//")
        return QuickHost::Unknown;
    return authorityHost(scheme + 3);
}

// Copies the answer into a string of its own. An empty string is an answer, no host, while nullopt
// tells the caller to resolve the reference and ask httpHost().
std::optional<std::string> quickHost(std::string_view reference, std::string_view baseHost)
{
    std::string host;
    switch (quickHostOf(reference, &host)) {
    case QuickHost::Base:
        return std::string(baseHost);
    case QuickHost::Host:
        return host;
    case QuickHost::Other:
        return std::string();
    case QuickHost::Unknown:
        break;
    }
    return std::nullopt;
}

std::string httpHost(std::string_view url)
{
    std::size_t start = 0;
    // Matches the scheme in lower case, the form in which resolve() writes it.
    if (url.substr(0, 7) == "http://")
        start = 7;
    else if (url.substr(0, 8) == "https://")
        start = 8;
    else
        return {};
    return hostOfAuthority(authorityAt(url, start), url);
}

} // namespace UrlText
