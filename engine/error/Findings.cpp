/*
 * Groups findings under a key, keeping the first message of each group and a count. Both public
 * overloads build a key for the private one, which maps it to an index in m_kinds, so print lists
 * groups in the order they first came.
 */
#include "error/Findings.h"

#include <cctype>
#include <utility>

void Findings::add(const EngineError &finding)
{
    std::string key = kindName(finding.kind);
    key += '\0';
    key += finding.file;
    key += '\0';
    key += char('0' + int(finding.at));
    key += finding.what;
    add(std::move(key), errorMessage(finding));
}

void Findings::add(const std::string &finding)
{
    std::string key = "text";
    key += '\0';
    // A run of digits becomes one '#': "page 7" and "page 123" both give "page #".
    for (const char c : finding) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            key += c;
        else if (key.back() != '#')
            key += '#';
    }
    add(std::move(key), finding);
}

void Findings::add(std::string key, std::string message)
{
    ++m_count;
    const auto [at, added] = m_kindOf.try_emplace(std::move(key), m_kinds.size());
    if (added) {
        if (m_kinds.size() == MaxKinds) {
            // Without this the entry would keep an index past the end of m_kinds; later findings
            // alike land here again, so m_otherKinds counts findings.
            m_kindOf.erase(at);
            ++m_otherKinds;
            return;
        }
        m_kinds.push_back({ std::move(message), 0 });
    }
    ++m_kinds[at->second].count;
}

void Findings::print(std::FILE *out) const
{
    for (const Kind &kind : m_kinds) {
        if (kind.count > 1)
            std::fprintf(out, "damaged: %s, and %llu more like it\n", kind.first.c_str(),
                static_cast<unsigned long long>(kind.count - 1));
        else
            std::fprintf(out, "damaged: %s\n", kind.first.c_str());
    }
    if (m_otherKinds > 0)
        std::fprintf(
            out, "and %llu more damaged parts of other kinds\n", static_cast<unsigned long long>(m_otherKinds));
}
