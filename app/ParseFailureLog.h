#pragma once
// The file that keeps the last whole results page that failed to parse, so that it can be examined
// later. The search owns it and decides where it lies.
#include "parser/GoogleSearchPage.h"

#include <QString>

class ParseFailureLog
{
public:
    // The log is "googleparse.log" in folder.
    explicit ParseFailureLog(const QString &folder);

    QString path() const { return m_path; }

    // Replaces the log with html when the page arrived whole and gives the page its final details:
    // a fault, or a log that could not be written, names this file. Never throws.
    void keep(GoogleSearchPage &page, const QString &html, const ParseFailure &failure) const;

private:
    QString m_path;
};
