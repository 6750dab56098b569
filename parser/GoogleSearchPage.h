#pragma once
// One results page of the search engine as parsed from its HTML: the search term, the result
// counts, the top-of-page and side ads and the regular results.
#include "parser/PageCollections.h"

#include <QString>
#include <memory>
#include <optional>

// Why a parse failed: what the caller needs to decide whether to keep the page.
struct ParseFailure
{
    QString message; // the failing step's message, or the fault's description
    bool fault = false; // an error no step foresees, rather than a step that did not find what it reads
    bool whole = false; // the page arrived whole: "</html>" after its first character
};

// The outcome of one parse: true when the page was understood (also when nothing matched).
class ParseResult
{
public:
    ParseResult() = default;
    explicit ParseResult(ParseFailure failure)
        : m_failure(std::move(failure))
    { }
    explicit operator bool() const { return !m_failure; }
    const std::optional<ParseFailure> &failure() const { return m_failure; }

private:
    std::optional<ParseFailure> m_failure;
};

class GoogleSearchPage
{
public:
    // mapsHost marks map blocks among the results.
    explicit GoogleSearchPage(const QString &mapsHost);
    ~GoogleSearchPage();
    GoogleSearchPage(const GoogleSearchPage &) = delete;
    GoogleSearchPage &operator=(const GoogleSearchPage &) = delete;

    QString SearchTerm() const { return m_SearchTerm; }
    void setSearchTerm(const QString &sNew) { m_SearchTerm = sNew; }
    double TotalResults() const { return m_TotalResults; }
    void setTotalResults(double dNew) { m_TotalResults = dNew; }
    double StartingResult() const { return m_StartingResult; }
    void setStartingResult(double dNew) { m_StartingResult = dNew; }
    std::shared_ptr<GooglePageAds> PageAds() const { return m_PageAds; }
    void setPageAds(std::shared_ptr<GooglePageAds> oNew) { m_PageAds = std::move(oNew); }
    std::shared_ptr<GoogleAdWords> AdWords() const { return m_AdWords; }
    void setAdWords(std::shared_ptr<GoogleAdWords> oNew) { m_AdWords = std::move(oNew); }
    std::shared_ptr<GoogleResults> Results() const { return m_Results; }
    void setResults(std::shared_ptr<GoogleResults> oNew) { m_Results = std::move(oNew); }
    double DataDate() const { return m_DataDate; }
    void setDataDate(double dNew) { m_DataDate = dNew; }
    QString ParseErrorDetails() const { return m_ParseErrorDetails; }
    // Whoever keeps a failed page completes the details with where it went.
    void setParseErrorDetails(const QString &sNew) { m_ParseErrorDetails = sNew; }

    // Reads the page and writes nothing else: a failure comes back, with ParseErrorDetails set to
    // the step's message, "Incomplete HTML" for a page cut off, or the fault text. Never throws.
    // sHost is accepted for the caller's symmetry and not used.
    ParseResult ParseFromHTML(const QString &sHTML, const QString &sHost);

private:
    friend class PageParser;

    QString m_SearchTerm;
    double m_TotalResults = 0;
    double m_StartingResult = 0;
    std::shared_ptr<GooglePageAds> m_PageAds;
    std::shared_ptr<GoogleAdWords> m_AdWords;
    std::shared_ptr<GoogleResults> m_Results;
    double m_DataDate = 0;
    QString m_ParseErrorDetails;

    QString m_mapsHost;
};
