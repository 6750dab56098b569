#pragma once
// Finds the node names a link graph gives an address: hosts reversed with a leading "www." dropped,
// domains by their registrable part under the public suffix list, IDNA names as punycode.
#include "store/LinkIndex.h"

#include <QString>
#include <string>
#include <string_view>
#include <vector>

struct psl_ctx_st;

class NameMatcher
{
public:
    // With the newest public suffix list on the machine: the system's file, else libpsl's own copy.
    NameMatcher();
    ~NameMatcher();
    NameMatcher(const NameMatcher &) = delete;
    NameMatcher &operator=(const NameMatcher &) = delete;

    // The host of an address in lower-case ASCII with IDNA labels as punycode, without scheme,
    // user, port, path or final dot; "" when the address has no usable host.
    static std::string hostOf(const QString &address);

    // The reversed names to look up for an address, most likely first; empty for no host.
    std::vector<std::string> candidates(const QString &address, GraphLevel level) const;

private:
    std::string icannRegistrable(const std::string &host) const;

    const psl_ctx_st *m_psl = nullptr;
    psl_ctx_st *m_owned = nullptr;
};

// "sub.example.com" <-> "com.example.sub": the graph's notation and back.
std::string reverseLabels(std::string_view name);
