#pragma once
// One results page of the search engine as parsed from its HTML: the search term, the result
// counts, the top-of-page and side ads and the regular results.
#include "BuildSettings.h"
#include "core/ProgramFolder.h"
#include "parser/PageCollections.h"

#include <QString>
#include <memory>

class GoogleSearchPage
{
public:
    // logFolder receives "googleparse.log" when a whole page fails to parse; mapsHost marks
    // map blocks among the results.
    explicit GoogleSearchPage(const QString &logFolder = ProgramFolder(),
        const QString &mapsHost = QString::fromUtf8(BuildSettings::SearchEngineMapsHost));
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

    // true when the page was understood (also when nothing matched); false with the reason in
    // ParseErrorDetails. Never throws. sHost is accepted for the caller's symmetry and not used.
    bool ParseFromHTML(const QString &sHTML, const QString &sHost);

    // The full path of the failure log.
    QString LogPath() const { return m_logPath; }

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

    QString m_logPath;
    QString m_mapsHost;
};
