// The findings of a whole-index check, one line a kind of damage: one broken page can make thousands of alike
// findings, and a reader wants the first place of each kind and how many more there are like it.
#pragma once

#include "error/EngineError.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

class Findings
{
public:
    // Alike when of one kind, in one file or part, with one message: only the place differs.
    void add(const EngineError &finding);
    // A finding given as text alone is alike another when only their numbers differ.
    void add(const std::string &finding);

    std::uint64_t count() const { return m_count; }
    // "damaged: FIRST[, and N more like it]" a kind, then how many kinds did not fit.
    void print(std::FILE *out) const;

    static constexpr std::size_t MaxKinds = 100;

private:
    struct Kind
    {
        std::string first;
        std::uint64_t count = 0;
    };
    void add(std::string key, std::string message);

    std::vector<Kind> m_kinds;
    std::map<std::string, std::size_t> m_kindOf;
    std::uint64_t m_otherKinds = 0;
    std::uint64_t m_count = 0;
};
