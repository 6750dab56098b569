#pragma once
// The demo engine's pages: results pages in the English format the parser reads, the no-match
// page, a page no parser understands, and rank answers. Everything follows from the address
// asked about, so two runs give the same pages and the tests can predict them.
#include <QByteArray>
#include <QList>
#include <QString>

namespace DemoPages {

// The two sites the engine knows; every other address has no links.
QString knownSite(int site); // 0 or 1
int siteOf(const QString &address); // -1 for an unknown address; scheme, "www.", case and final "/" do not matter

enum class Kind
{
    Regular,
    Dated, // older layout with the date in the address line
    Relative, // the link goes through the engine: /url?q=...&e=...
    Pdf,
    PdfUntitled, // no link text: the parser names it "[PDF File]"
    Weather,
    Product,
    Maps,
    Scores,
    Alternate,
    Site, // a whole site, as the link engine lists one: address line without size or date
};

struct Result
{
    Kind kind = Kind::Regular;
    QString url; // the address the parser gives: the page's own, or "N/A" for a special block
    QString title;
    QString text;
    QString display; // the address line
    QString date; // "Jan 5, 2004" on dated results, else empty
};

bool isSpecial(Kind kind);

// Result `index` (from 0) of the `links` results for `site`. Every third result of the second
// site is a page of the first, so some pages link to both.
Result resultAt(int site, int index);

// One results page: results start..start+count-1 of `links` (count clipped at the end).
// `query` is the query text as asked ("link:..."); `mapsHost` the host a map block points at.
QByteArray resultsPage(int site, const QString &query, int start, int count, int links, const QString &mapsHost);

// A results page of results made elsewhere (the link engine's, from its index), without ads.
struct Page
{
    QString query; // as asked ("link:...")
    QString linkedTo; // the name after "linking to"
    qint64 start = 0; // offset of the first result
    qint64 total = 0;
    bool approximate = false; // "of about N" rather than "of N"
    QList<Result> results;
};
QByteArray resultsPage(const Page &page);

QByteArray noMatchPage(const QString &query);
// A whole page that is no results page (the kind shown to suspected robots).
QByteArray unparseablePage();

// -1 for a page without a rank (the service then answers with an empty body).
int rankOf(const QString &address);
QByteArray rankAnswer(const QString &address);
// The rank service's answer for a rank 0..10; empty for -1 (no rank).
QByteArray rankAnswerOf(int rank);

// How many top-of-page and side ads the given page of a site carries.
int pageAdCount(int site, int start);
int sideAdCount(int site, int start);

} // namespace DemoPages
