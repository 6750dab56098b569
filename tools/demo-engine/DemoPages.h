#pragma once
// What the demo engine knows: its two sites, their linking pages, ads and ranks, written out by
// ResultsPages. Everything follows from the address asked about, so two runs give the same pages
// and the tests can predict them.
#include "resultspages/ResultsPages.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace DemoPages {

// The two sites the engine knows; every other address has no links.
QString knownSite(int site); // 0 or 1
int siteOf(const QString &address); // -1 for an unknown address; scheme, "www.", case and final "/" do not matter

using Kind = ResultsPages::Kind;
using Result = ResultsPages::Result;
using ResultsPages::isSpecial;

// Result `index` (from 0) of the `links` results for `site`. Every third result of the second
// site is a page of the first, so some pages link to both.
Result resultAt(int site, int index);

// One results page: results start..start+count-1 of `links` (count clipped at the end).
// `query` is the query text as asked ("link:..."); `mapsHost` the host a map block points at.
QByteArray resultsPage(int site, const QString &query, int start, int count, int links, const QString &mapsHost);

// -1 for a page without a rank (the service then answers with an empty body).
int rankOf(const QString &address);
QByteArray rankAnswer(const QString &address);

// How many top-of-page and side ads the given page of a site carries.
int pageAdCount(int site, int start);
int sideAdCount(int site, int start);

} // namespace DemoPages
