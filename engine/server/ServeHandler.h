#pragma once
// The answers of `quorvane-engine serve`, from a request's method and target alone: results pages
// for link: queries, rank answers, and a 4xx for anything it cannot answer. No socket involved,
// so the tests and the fuzz target reach every answer directly.
#include "server/ApiHandler.h"
#include "server/ServeGraph.h"
#include "store/NameMatch.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ServeReply
{
    int status = 200;
    std::string contentType;
    std::string body;
    // Further header fields of the answer, sent as given (the page's security policy, a result's total).
    std::vector<std::pair<std::string, std::string>> headers = {};
};

class ServeHandler
{
public:
    // Longer targets get 414; the HTTP server refuses them before they get here, at the same length.
    static constexpr std::size_t MaxTarget = 8192;
    static constexpr int MaxResultsPerPage = 100;

    ServeHandler(const LinkGraph &graph, const NameMatcher &names, ServeSources sources = {});

    ServeReply handle(std::string_view method, std::string_view target) const;

    // The node an address names in this graph, if any.
    std::optional<quint32> lookup(const QString &address) const;

private:
    ServeReply search(std::string_view query) const;
    ServeReply rankAnswer(std::string_view query) const;

    const LinkGraph &m_graph;
    const NameMatcher &m_names;
    // The page at / and the questions under /api/.
    ApiHandler m_api;
};
