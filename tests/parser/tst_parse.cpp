// ParseFromHTML: the head, the two kinds of ads and the regular results, step by step and on
// small whole pages.
#include "parser/GoogleSearchPage.h"
#include "resultspages/ResultsPages.h"

#include <QtTest>

using namespace ResultsPages;

namespace {

// Turns an OLE date, counted in days from 30 December 1899, into ISO text, so 37991.0 becomes
// 2004-01-05. Zero stands for "no date" and prints as a bare 0 instead of 1899-12-30. The cast
// drops any time of day.
QString dateText(double ole)
{
    return ole == 0 ? QStringLiteral("0") : QDate(1899, 12, 30).addDays(qint64(ole)).toString(Qt::ISODate);
}

// Flattens the results into one line per item so that a test compares a whole collection with one
// string. An empty collection gives an empty string, which is what the rows expecting no items
// rely on.
QString dump(const GoogleResults &results)
{
    QStringList lines;
    // These collections are indexed from 1, so the loop runs up to and including Count().
    for (int i = 1; i <= results.Count(); ++i) {
        const auto r = results.Items(i);
        // The position is filled in first because it is a number. The remaining fields go in
        // through one multi-argument call, which replaces them in a single pass, so a percent
        // sequence inside a title or address, such as %20, is not taken for a placeholder.
        lines << QStringLiteral("%1|%2|%3|%4|%5")
                     .arg(r->Position())
                     .arg(r->Title(), r->Text(), r->URL(), dateText(r->UpdatedDate()));
    }
    return lines.join(u'\n');
}

// Same form as for results, but the fields are position, title, text, displayed address and
// destination. Expected strings in pageAds_data must keep this order.
QString dump(const GooglePageAds &ads)
{
    QStringList lines;
    for (int i = 1; i <= ads.Count(); ++i) {
        const auto a = ads.Items(i);
        lines << QStringLiteral("%1|%2|%3|%4|%5")
                     .arg(a->Position())
                     .arg(a->Title(), a->Text(), a->URLLine(), a->DestinationURL());
    }
    return lines.join(u'\n');
}

// Side ads have two text lines and local info. Local info comes last, so an ad without it ends in
// a bare bar, as the expected strings in sideAds_data show.
QString dump(const GoogleAdWords &ads)
{
    QStringList lines;
    for (int i = 1; i <= ads.Count(); ++i) {
        const auto a = ads.Items(i);
        lines << QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
                     .arg(a->Position())
                     .arg(
                         a->Title(), a->TextLine1(), a->TextLine2(), a->URLLine(), a->DestinationURL(), a->LocalInfo());
    }
    return lines.join(u'\n');
}

// Supplies what the parser demands before it looks at ads or results: a search term, a first
// result of 1 and a total of 1,230. Tests of later parts start from it so that they cannot fail on
// the header.
const QString Head = title(QStringLiteral("link:www.example.com")) + counts(1, 10, QStringLiteral("1,230"));

// One ordinary result, so that pages about other parts still parse to the end.
const QString Plain = tableResult(QStringLiteral("http://plain.example/"), QStringLiteral("Plain"),
    QStringLiteral("plain text"), QStringLiteral("plain.example/ - 1k - "));

// A valid top-of-page ad that closes the ad under test, so its block ends where it should.
// The same in the newer layout, which has no <span class=a> for a last ad to run into.
const QString DivPlain = divResult(QStringLiteral("http://plain.example/"), QStringLiteral("Plain"),
    QStringLiteral("plain text"), QStringLiteral("plain.example/"));

// The closing <li> matters: it ends this ad's text. Without it the text would run on into the
// results markup, as the row "last ad text runs to the first result" shows.
const QString LastAd = QStringLiteral("<a id=pa9 href=\"/aclk?sa=l&adurl=http://last.example/ x\">Last</a>"
                                      "<cite>last.example</cite> Last text<li>");
// Has no position in front, so a row puts its own number before it: "2" + LastAdDump is the dump
// of LastAd as the second ad.
const QString LastAdDump = QStringLiteral("|Last|Last text|last.example|http://last.example/");

// Side ads are read only after this heading; the row without it expects no ads and no error.
const QString SideHeading = QStringLiteral("<h2>Sponsored Links</h2>");
// One of the things that end the side block. The cut is made at the words of the link and not at
// its tag, so <a href=/select> still belongs to the last ad and can show up in its local info.
const QString SideEnd = QStringLiteral("<a href=/select>See your message here...</a>");

} // namespace

// Most tests are table driven: a slot ending in _data fills the rows and the slot of the same name
// runs once per row. The class is declared in a source file, so the moc output has to be included
// at the bottom.
class TestParse : public QObject
{
    Q_OBJECT

    const QString m_maps = QStringLiteral("maps.google.com");

    // Hands back the page even when parsing fails, because the tests also check the error text and
    // whatever was read before the fault. The success flag goes out through ok, which may be left
    // null.
    std::unique_ptr<GoogleSearchPage> parse(const QString &html, bool *ok = nullptr)
    {
        auto page = std::make_unique<GoogleSearchPage>(m_maps);
        const bool result = bool(page->ParseFromHTML(html, QStringLiteral("www.google.com")));
        if (ok)
            *ok = result;
        return page;
    }

private slots:
    // An empty error column means that the parse must succeed. The other columns hold what the
    // page must contain afterwards, also for failing rows, and so fix the order in which the
    // header is read: title, then total, then first result.
    void header_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("term");
        QTest::addColumn<double>("total");
        QTest::addColumn<double>("start");
        const QString c = counts(1, 10, QStringLiteral("1,230"));
        const QStringList one = { Plain };

        QTest::newRow("first page") << page(Head, {}, one) << ""
                                    << "link:www.example.com" << 1230.0 << 1.0;
        // Tags are found whatever their case, unlike the suffix in the next row, which is removed
        // only when its case matches.
        QTest::newRow("title in capitals")
            << page("<HTML><HEAD><TITLE>link:a.example - Google Search</TITLE></HEAD>" + c, {}, one) << ""
            << "link:a.example" << 1230.0 << 1.0;
        QTest::newRow("suffix in other case stays")
            << page(title("link:a.example").replace("Google Search", "google search") + c, {}, one) << ""
            << "link:a.example - google search" << 1230.0 << 1.0;
        // Both copies of the suffix go, leaving "  ab " and, after trimming, "ab". Trimming first,
        // or cutting only at the end, would give another term.
        QTest::newRow("suffix removed anywhere, then trimmed")
            << page("<title>  a - Google Searchb - Google Search </title>" + c, {}, one) << ""
            << "ab" << 1230.0 << 1.0;
        // Nothing is left once the suffix and spaces are gone, and an empty term counts as a
        // missing title. The page has valid counts, yet total and start stay 0, since the parse
        // stops at the title.
        QTest::newRow("only suffix and spaces")
            << page("<title>  - Google Search  </title>" + c, {}, one) << "Unable to Parse <title> tag for search term!"
            << "" << 0.0 << 0.0;
        // The title is checked before the "did not match" notice, so a page with the notice but no
        // title is a fault and not an empty success.
        QTest::newRow("no title although no match")
            << page("<html><body>Your search did not match any documents.", {}, one)
            << "Unable to Parse <title> tag for search term!"
            << "" << 0.0 << 0.0;
        // Points are dropped just like commas: 1.234.567 reads as 1234567.
        QTest::newRow("points as separators") << page(title("t") + counts(1, 10, "1.234.567"), {}, one) << ""
                                              << "t" << 1234567.0 << 1.0;
        QTest::newRow("total without about") << page(title("t") + counts(1, 10, "77", false), {}, one) << ""
                                             << "t" << 77.0 << 1.0;
        // The figure after "of about" is not a number, so the parser goes on to the plain "of"
        // form further along and takes 88. The first result is still read from the normal counts.
        QTest::newRow("unreadable about falls back")
            << page(title("t") + counts(1, 10, "lots") + "<b>x</b> of <b>88</b>", {}, one) << ""
            << "t" << 88.0 << 1.0;
        // The first result is readable here, but start stays 0 because the total is read before it
        // and its absence ends the parse.
        QTest::newRow("no total") << page(title("t") + "Results <b>1</b> - <b>10</b>", {}, one)
                                  << "Unable to Parse Total Results Count!"
                                  << "t" << 0.0 << 0.0;
        // The figure is not stripped of tags before conversion, so markup inside the bold element
        // makes it unreadable, and no second "of" follows to fall back on.
        QTest::newRow("total with markup is no number")
            << page(title("t") + counts(1, 10, "<i>5</i>"), {}, one) << "Unable to Parse Total Results Count!"
            << "t" << 0.0 << 0.0;
        // Without the word "Results" in front, the leading 1 is not recognised. The total was
        // stored before that, so 2000 remains on the failed page.
        QTest::newRow("no first result keeps total")
            << page(title("t") + "<b>1</b> - <b>10</b> of about <b>2,000</b>", {}, one)
            << "Unable to parse starting result number!"
            << "t" << 2000.0 << 0.0;
        QTest::newRow("later page") << page(title("t") + counts(101, 200, "1,230"), {}, one) << ""
                                    << "t" << 1230.0 << 101.0;
        QTest::newRow("first result with separator") << page(title("t") + counts(1001, 1100, "9,999"), {}, one) << ""
                                                     << "t" << 9999.0 << 1001.0;
    }

    // The fields are compared for failing rows too, so a change that sets or clears values in
    // another order shows up here.
    void header()
    {
        QFETCH(QString, html);
        QFETCH(QString, error);
        QFETCH(QString, term);
        QFETCH(double, total);
        QFETCH(double, start);
        bool ok = false;
        const auto p = parse(html, &ok);
        // Ties the return value to the error text: success and an empty error must go together.
        QCOMPARE(ok, error.isEmpty());
        QCOMPARE(p->ParseErrorDetails(), error);
        QCOMPARE(p->SearchTerm(), term);
        QCOMPARE(p->TotalResults(), total);
        QCOMPARE(p->StartingResult(), start);
    }

    // The notice anywhere, even inside a result, ends the parse before counts, ads and results.
    void noMatch_data()
    {
        // These pages need only the input, because the outcome checked in noMatch() is the same
        // for the whole table.
        QTest::addColumn<QString>("html");
        QTest::newRow("notice page") << title("link:nobody.example")
                + "<p>Your search - <b>link:nobody.example</b> - did not match any documents.</p></body></html>";
        // The page has good counts, an ad and a result, and the notice is in capitals inside a
        // description. It must still end up with no ads, no results and a total of 0, so the
        // search covers the whole page and ignores case.
        QTest::newRow("in a description") << page(Head, LastAd,
            { divResult("http://a.example/", "A", "This query DID NOT MATCH ANY DOCUMENTS. ok", "a.example") });
        // Would fail with the total results error if the counts were read before the notice was
        // looked for.
        QTest::newRow("no counts at all") << title("t") + "did not match any documents.";
    }

    // Puts old values into the page first, to tell what a no-match parse resets from what it
    // leaves alone.
    void noMatch()
    {
        QFETCH(QString, html);
        GoogleSearchPage p(m_maps);
        // Must come through unchanged at 55: the parse ends before the first result is read, and
        // nothing resets it. The total of 9, in contrast, must become 0.
        p.setStartingResult(55);
        p.setTotalResults(9);
        p.Results()->Add(std::make_shared<GoogleResultItem>());
        p.PageAds()->Add(std::make_shared<GooglePageAdItem>());
        // The data date is not taken from the page, so 12 has to survive the parse.
        p.setDataDate(12);
        QVERIFY(p.ParseFromHTML(html, QString()));
        QCOMPARE(p.ParseErrorDetails(), QString());
        QCOMPARE(p.TotalResults(), 0.0);
        QCOMPARE(p.StartingResult(), 55.0);
        QCOMPARE(p.Results()->Count(), 0);
        QCOMPARE(p.PageAds()->Count(), 0);
        QCOMPARE(p.AdWords()->Count(), 0);
        QCOMPARE(p.DataDate(), 12.0);
    }

    // Parses one page under two host names and expects equal results and totals. The second
    // argument of ParseFromHTML must therefore not influence how addresses or counts are read.
    void hostHasNoEffect()
    {
        const QString html = ordinaryPage(1, 5);
        GoogleSearchPage a(m_maps), b(m_maps);
        QVERIFY(a.ParseFromHTML(html, QStringLiteral("www.google.com")));
        QVERIFY(b.ParseFromHTML(html, QStringLiteral("plain.example")));
        QCOMPARE(dump(*a.Results()), dump(*b.Results()));
        QCOMPARE(a.TotalResults(), b.TotalResults());
    }

    // The expected column is the dump of the ads stored by the time the parse ends. Ads added
    // before a fault stay in it, while the failing ad and those after it do not.
    void pageAds_data()
    {
        QTest::addColumn<QString>("ads");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("expected");

        // The first ad has both address forms, and <span class=a> wins over the <cite> holding c1;
        // the second has only <cite>. In the text, entities are decoded, <br> becomes a carriage
        // return and line feed, and a trailing &nbsp; is trimmed.
        QTest::newRow("two distinct ads")
            << "<div><a id=pa1 href=\"/aclk?sa=l&ai=B1&adurl=http://one.example/land x\">First <b>ad</b></a><br>"
               "<span class=a>one.example</span><cite>c1</cite> Cheap &amp; good<br>now<li>"
               "<a id=pa2 href=\"/aclk?sa=l&ai=B2&adurl=http://two.example/ x\">Second</a>"
               "<cite>two.example</cite> It&#39;s here&nbsp;<li>"
            << ""
            << "1|First ad|Cheap & good\r\nnow|one.example|http://one.example/land\n"
               "2|Second|It's here|two.example|http://two.example/";
        // There is no <li> after this ad, so its text runs to the first result and takes in the
        // opening markup of the results. The expected string thus depends on what page() writes
        // there.
        QTest::newRow("last ad text runs to the first result")
            << "<a id=pa1 href=\"/aclk?sa=l&adurl=http://x.example/ x\">X</a><cite>x.example</cite> Text to results"
            << ""
            << "1|X|Text to results<div id=res><div><ol>\n|x.example|http://x.example/";
        // After ;q= the address goes up to the closing quote, so the space in "a b" is kept. An
        // adurl= address, as in LastAd, stops at the first space instead.
        QTest::newRow("destination after ;q=")
            << "<a id=pa1 href=\"/url?sa=L;q=http://semi.example/a b\">S</a><cite>semi.example</cite> t <li>" + LastAd
            << ""
            << "1|S|t|semi.example|http://semi.example/a b\n2" + LastAdDump;
        QTest::newRow("destination after &q=")
            << "<a id=pa1 href=/url?sa=L&q=http://amp.example/ class=x\">A</a><cite>amp.example</cite> t <li>" + LastAd
            << ""
            << "1|A|t|amp.example|http://amp.example/\n2" + LastAdDump;
        // The valid ad that follows is not stored either, as the first fault ends the parse.
        QTest::newRow("no destination") << "<a id=pa1 href=\"/url?sa=L\">N</a><cite>n</cite> t<li>" + LastAd
                                        << "Unable to parse page ad url!"
                                        << "";
        QTest::newRow("title after quote and space")
            << "<a id=pa1 href=\"/aclk?sa=l&adurl=http://sp.example/ x\" >Spaced <b>title</b></a><cite>sp</cite> t<li>"
                + LastAd
            << ""
            << "1|Spaced title|t|sp|http://sp.example/\n2" + LastAdDump;
        // Tags are removed and the rest trimmed before the test for emptiness, so a bold space is
        // no title.
        QTest::newRow("empty title") << "<a id=pa1 href=\"/aclk?sa=l&adurl=http://e.example/ x\"><b> </b></a>"
                                        "<cite>e</cite> t<li>"
                + LastAd << "Unable to parse page Ad Title!"
                                     << "";
        // Spaces around the address are trimmed but its tags stay, unlike in the title, where they
        // are removed.
        QTest::newRow("display address from cite")
            << "<a id=pa1 href=\"/aclk?sa=l&adurl=http://c.example/ x\">C</a><cite> <b>c.example</b> </cite> t<li>"
                + LastAd
            << ""
            << "1|C|t|<b>c.example</b>|http://c.example/\n2" + LastAdDump;
        // The next ad does have a <cite>. The error shows that the search stays within one ad and
        // does not borrow its neighbour's address.
        QTest::newRow("no display address")
            << "<a id=pa1 href=\"/aclk?sa=l&adurl=http://c.example/ x\">C</a> t<li>" + LastAd
            << "Unable to parse page Ad Display URL!"
            << "";
        QTest::newRow("no text") << "<a id=pa1 href=\"/aclk?sa=l&adurl=http://c.example/ x\">C</a><cite>c</cite> <li>"
                + LastAd << "Unable to parse page Ad Display Text!"
                                 << "";
        // Markers of page ads match in any case. Those of side ads do not, see "markers in
        // capitals give no ads".
        QTest::newRow("marker in capitals")
            << "<A ID=PA1 href=\"/aclk?sa=l&adurl=http://cap.example/ x\">Cap</a><cite>cap</cite> t<li>" + LastAd << ""
            << "1|Cap|t|cap|http://cap.example/\n2" + LastAdDump;
        QTest::newRow("failing second ad keeps the first")
            << "<a id=pa1 href=\"/aclk?sa=l&adurl=http://ok.example/ x\">Ok</a><cite>ok</cite> t<li>"
               "<a id=pa2 href=\"/aclk?sa=l\">Bad</a><cite>b</cite> t<li>"
            << "Unable to parse page ad url!"
            << "1|Ok|t|ok|http://ok.example/";
    }

    // Ads come before results in the parse, so a faulty ad also means that the valid result on the
    // page is not read: 1 result on success, 0 on failure.
    void pageAds()
    {
        QFETCH(QString, ads);
        QFETCH(QString, error);
        QFETCH(QString, expected);
        bool ok = false;
        const auto p = parse(page(Head, ads, { DivPlain }), &ok);
        QCOMPARE(p->ParseErrorDetails(), error);
        QCOMPARE(ok, error.isEmpty());
        QCOMPARE(dump(*p->PageAds()), expected);
        QCOMPARE(p->Results()->Count(), ok ? 1 : 0);
    }

    // Columns as in pageAds_data. Rows build their own block from heading, ad markup and an end
    // marker, because where the block ends decides what the last ad contains.
    void sideAds_data()
    {
        QTest::addColumn<QString>("ads");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("expected");

        // The shape of a full ad: title in the font element, line one after </h3>, line two after
        // the first <br>, the address in <cite>, and local info after the next <br>. The displayed
        // address is deliberately spelled unlike the link; the row "address first found in the
        // link" shows what happens otherwise.
        const QString full = "<a id=an1 href=\"/aclk?sa=l&adurl=http://side.example/land x\"><font size=+0>Side "
                             "<b>Shop</b></font></a></h3>Line &amp; one<br>Line two&nbsp;<br><cite>www.Side-Shop.com"
                             "</cite><br> Springfield, <b>IL</b> ";
        QTest::newRow("local info with its markup")
            << SideHeading + full + SideEnd << ""
            << "1|Side Shop|Line & one|Line two|www.Side-Shop.com|http://side.example/land|Springfield, <b>IL</b> "
               "<a href=/select>";
        // Local info begins at a <br> after the displayed address. None follows here, so the field
        // is empty and the word "nothing" is dropped.
        QTest::newRow("no break after address") << SideHeading
                + "<a id=an1 href=\"/aclk?sa=l&adurl=http://n.example/ x\"><font "
                  "size=+0>N</font></a></h3>one<br>two<br>"
                  "<cite>www.N-Shop.net</cite> nothing"
                + SideEnd << ""
                                                << "1|N|one|two|www.N-Shop.net|http://n.example/|";
        // Local info is looked for from the first place the displayed address occurs, which here
        // is inside the link. The next <br> from there is the one after "one", so "two", the
        // <cite> and the start of the closing link all end up in local info.
        QTest::newRow("address first found in the link")
            << SideHeading
                + "<a id=an1 href=\"/aclk?sa=l&adurl=http://dup.example/ x\"><font "
                  "size=+0>D</font></a></h3>one<br>two<br>"
                  "<cite>dup.example</cite>"
                + SideEnd
            << ""
            << "1|D|one|two|dup.example|http://dup.example/|two<br><cite>dup.example</cite><a href=/select>";
        // The first ad's local info stops where the second ad starts. The 1 by 1 image ends the
        // block when the "See your message" link is absent.
        QTest::newRow("two ads, block ends at the pixel")
            << SideHeading
                + "<a id=an1 href=\"/aclk?sa=l&adurl=http://a1.example/ x\"><font "
                  "size=+0>A1</font></a></h3>l1<br>l2<br>"
                  "<cite>www.A1-Ads.net</cite><br>Here<a id=an2 href=/url?q=http://a2.example/&x=1><font "
                  "size=+0>A2</font></a>"
                  "</h3>m1<br>m2<br><cite>www.A2-Ads.net</cite><img width=1 height=1 src=p>"
            << ""
            << "1|A1|l1|l2|www.A1-Ads.net|http://a1.example/|Here\n2|A2|m1|m2|www.A2-Ads.net|http://a2.example/|";
        // With neither the closing link nor the image, the block runs up to the results. Local
        // info is trimmed, so "Town " becomes "Town".
        QTest::newRow("block ends at the results") << SideHeading
                + "<a id=an1 href=\"/aclk?sa=l&adurl=http://r.example/ x\"><font size=+0>R</font></a></h3>l1<br>l2<br>"
                  "<cite>r-ad</cite><br>Town "
                                                   << ""
                                                   << "1|R|l1|l2|r-ad|http://r.example/|Town";
        // A closing quote takes precedence over an ampersand, so "a&b" stays whole.
        QTest::newRow("destination to the quote") << SideHeading
                + "<a id=an1 href=\"/url?q=http://q.example/a&b\"><font size=+0>Q</font></a></h3>l1<br>l2<br>"
                  "<cite>Q-Shop</cite>"
                + SideEnd << ""
                                                  << "1|Q|l1|l2|Q-Shop|http://q.example/a&b|";
        // No quote follows in this ad, so the address ends at the ampersand. The mid(0, 0) gives
        // an empty string, which leaves the image as the end of the block.
        QTest::newRow("destination to the ampersand") << SideHeading
                + "<a id=an1 href=/url?q=http://amp.example/&x=1><font size=+0>M</font></a></h3>l1<br>l2<br>"
                  "<cite>M-Shop</cite><b>x</b>"
                + SideEnd.mid(0, 0) + "<img width=1 height=1>"
                                                      << ""
                                                      << "1|M|l1|l2|M-Shop|http://amp.example/|";
        // With neither quote nor ampersand in the ad, the first space ends the address.
        QTest::newRow("destination to the space") << SideHeading
                + "<a id=an1 href=/url?q=http://space.example/ x><font size=+0>S</font></a></h3>l1<br>l2<br>"
                  "<cite>S-Shop</cite><img width=1 height=1>"
                                                  << ""
                                                  << "1|S|l1|l2|S-Shop|http://space.example/|";
        QTest::newRow("no destination") << SideHeading
                + "<a id=an1 href=/x><font size=+0>S</font></a></h3>l1<br>l2<br><cite>s</cite>" + SideEnd
                                        << "Unable to parse AdWord Destination URL"
                                        << "";
        // Without a <font size=+0> element the title falls back to the text of the link, with
        // entities decoded.
        QTest::newRow("title from the link text") << SideHeading
                + "<a id=an1 href=\"/aclk?sa=l&adurl=http://t.example/ x\">Link &amp; text</a></h3>l1<br>l2<br>"
                  "<cite>T-Shop</cite>"
                + SideEnd << ""
                                                  << "1|Link & text|l1|l2|T-Shop|http://t.example/|";
        // A title that is exactly one space is accepted and replaced by "No Title". The next row
        // differs only in the bold tags around the space and is a fault, so this check has to see
        // the text before it is stripped and trimmed.
        QTest::newRow("single space title") << SideHeading
                + "<a id=an1 href=\"/aclk?sa=l&adurl=http://t.example/ x\"><font size=+0> </font></a></h3>l1<br>l2<br>"
                  "<cite>T-Shop</cite>"
                + SideEnd << ""
                                            << "1|No Title|l1|l2|T-Shop|http://t.example/|";
        QTest::newRow("empty title") << SideHeading
                + "<a id=an1 href=\"/aclk?sa=l&adurl=http://t.example/ x\"><font size=+0><b> </b></font></a></h3>l1<br>"
                  "l2<br><cite>t</cite>"
                + SideEnd << "Unable to parse AdWord Title!"
                                     << "";
        // The </h3> is missing, and line one is located by it.
        QTest::newRow("no first line") << SideHeading
                + "<a id=an1 href=\"/aclk?sa=l&adurl=http://t.example/ x\"><font size=+0>T</font></a>l1<br>l2<br>"
                  "<cite>t</cite>"
                + SideEnd << "Unable to parse AdWord Line 1!"
                                       << "";
        // Only one <br> comes before the address, so nothing closes a second line.
        QTest::newRow("no second line") << SideHeading
                + "<a id=an1 href=\"/aclk?sa=l&adurl=http://t.example/ x\"><font size=+0>T</font></a></h3>l1<br>"
                  "<cite>t</cite>"
                + SideEnd << "Unable to parse AdWord Line 2!"
                                        << "";
        // The address must be inside <cite>; the same text standing bare is not accepted.
        QTest::newRow("no displayed address") << SideHeading
                + "<a id=an1 href=\"/aclk?sa=l&adurl=http://t.example/ x\"><font size=+0>T</font></a></h3>l1<br>l2<br>"
                  "t.example"
                + SideEnd << "Unable to parse AdWord URL Line!"
                                              << "";
        QTest::newRow("no heading, no side ads")
            << "<a id=an1 href=\"/aclk?sa=l&adurl=http://t.example/ x\"><font size=+0>T</font></a></h3>" + SideEnd << ""
            << "";
        // The ad marker is case sensitive here, so the block is found but counts as holding no
        // ads, which is no error.
        QTest::newRow("markers in capitals give no ads") << SideHeading
                + "<A ID=AN1 href=\"/aclk?sa=l&adurl=http://t.example/ x\"><font size=+0>T</font></a></h3>" + SideEnd
                                                         << ""
                                                         << "";
        QTest::newRow("heading without block") << SideHeading << ""
                                               << "";
    }

    void sideAds()
    {
        QFETCH(QString, ads);
        QFETCH(QString, error);
        QFETCH(QString, expected);
        bool ok = false;
        const auto p = parse(page(Head, ads, { Plain }), &ok);
        QCOMPARE(p->ParseErrorDetails(), error);
        QCOMPARE(ok, error.isEmpty());
        QCOMPARE(dump(*p->AdWords()), expected);
    }

    // The head varies as well, because positions depend on the first result number. For block i on
    // a page starting at s, an ordinary result gets s + i - 1, while a special block keeps plain
    // i.
    void results_data()
    {
        QTest::addColumn<QString>("head");
        QTest::addColumn<QStringList>("blocks");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("expected");
        const QString later = title("t") + counts(101, 200, "1,230");
        // Contains an ordinary link on purpose. The block must be recognised as a product group
        // before its address is read, otherwise it would be stored as a normal result.
        const QString product = "<li class=g><a href=\"http://p.example/\">Buy</a> product_result_group";
        // The host is in mixed case although m_maps is lower case, so the comparison has to ignore
        // case.
        const QString maps = "<li class=g><a href=\"http://MAPS.google.com/maps?q=x\">Map</a>";
        const QString scores = "<li class=g><div class=rbt>3 - 1</div>";
        const QString alternate = "<li class=g><div class=med>See results for: <a href=\"/s?q=x\">x</a></div>";
        // Weather is recognised by the "Weather</b> for" text together with a table, and only in
        // the first block. Later rows take away one condition at a time.
        const QString weather = "<li class=g><b>Weather</b> for <b>Springfield</b><table><tr><td>20C</td></tr></table>";

        // Title tags are removed, <br> in the description becomes a line break, and the date comes
        // from the last part of the address line after the size.
        QTest::newRow("table layout with date")
            << Head
            << QStringList { tableResult("http://a.example/x.html", "A <b>x</b>", "Desc <b>here</b><br>more",
                   "a.example/x.html - 12k - Jan 5, 2004 - ") }
            << ""
            << "1|A x|Desc here\r\nmore|http://a.example/x.html|2004-01-05";
        QTest::newRow("div layout") << Head
                                    << QStringList { divResult("http://b.example/", "B", "About B", "b.example/") }
                                    << ""
                                    << "1|B|About B|http://b.example/|0";
        QTest::newRow("later page offset")
            << later << QStringList { Plain, Plain } << ""
            << "101|Plain|plain text|http://plain.example/|0\n102|Plain|plain text|http://plain.example/|0";
        // The fourth block is ordinary and gets 101 + 4 - 1 = 104, while the maps block after it
        // is simply 5. Special blocks still use up a number, so the count does not restart after
        // them.
        QTest::newRow("special blocks keep their own number")
            << later << QStringList { Plain, product, scores, Plain, maps, alternate } << ""
            << "101|Plain|plain text|http://plain.example/|0\n2|Product Results|Product Results|N/A|0\n"
               "3|Scores Result|Scores Result|N/A|0\n104|Plain|plain text|http://plain.example/|0\n"
               "5|Maps Result|Maps Result|N/A|0\n6|Alternate Results|Alternate Results|N/A|0";
        QTest::newRow("weather first, next block in same round")
            << Head << QStringList { weather, Plain, Plain } << ""
            << "1|Local Weather Report|Local Weather Report|N/A|0\n2|Plain|plain text|http://plain.example/|0\n"
               "3|Plain|plain text|http://plain.example/|0";
        // The weather block is 1 and the product block 2, their plain numbers. The ordinary third
        // block is 101 + 3 - 1 = 103.
        QTest::newRow("weather first on a later page")
            << later << QStringList { weather, product, Plain } << ""
            << "1|Local Weather Report|Local Weather Report|N/A|0\n2|Product Results|Product Results|N/A|0\n"
               "103|Plain|plain text|http://plain.example/|0";
        QTest::newRow("weather not first is ordinary")
            << Head << QStringList { Plain, "<li class=g><a href=\"http://w.example/\">W</a> Weather</b> for x<table>" }
            << ""
            << "1|Plain|plain text|http://plain.example/|0\n2|W|(No Description)|http://w.example/|0";
        QTest::newRow("weather without table is ordinary")
            << Head << QStringList { "<li class=g><a href=\"http://w.example/\">W</a> Weather</b> for x" } << ""
            << "1|W|(No Description)|http://w.example/|0";
        QTest::newRow("product block with a link") << Head << QStringList { product } << ""
                                                   << "1|Product Results|Product Results|N/A|0";
        // The host has to be the one given to the constructor; a name that merely starts with
        // "maps." is an ordinary result.
        QTest::newRow("maps of another host is ordinary")
            << Head << QStringList { "<li class=g><a href=\"http://maps.other.example/\">M</a>" } << ""
            << "1|M|(No Description)|http://maps.other.example/|0";
        // For a redirect link the target after q= is taken, and the tracking part from &e= on is
        // cut off.
        QTest::newRow("relative address, q= to &e=")
            << Head << QStringList { "<li class=g><a href=\"/url?q=http://rel.example/p&e=42\">R</a>" } << ""
            << "1|R|(No Description)|http://rel.example/p|0";
        QTest::newRow("relative address, q= to quote")
            << Head << QStringList { "<li class=g><a href=\"/url?sa=U&q=http://rel.example/q\">R</a>" } << ""
            << "1|R|(No Description)|http://rel.example/q|0";
        QTest::newRow("no quoted href, q= to quote")
            << Head << QStringList { "<li class=g><a href=/url?q=http://e.example/\">E</a>" } << ""
            << "1|E|(No Description)|http://e.example/|0";
        // The doubled opening quote leaves a stray quote in the address, which is removed before
        // it is stored.
        QTest::newRow("quotes removed from address")
            << Head << QStringList { "<li class=g><a href=\"\"http://qq.example/\">Q</a>" } << ""
            << "1|Q|(No Description)|http://qq.example/|0";
        // The fault ends the parse, but the result read before it stays.
        QTest::newRow("no address") << Head << QStringList { Plain, "<li class=g><a name=x>none</a>" }
                                    << "Unable to Parse Regular Results URL!"
                                    << "1|Plain|plain text|http://plain.example/|0";
        // The longest address a report keeps is taken; one character more is refused here, not found too
        // long when the report holding it is opened.
        const QString longest = QStringLiteral("http://l.example/") + QString(32767 - 17, u'a');
        QTest::newRow("longest address") << Head << QStringList { "<li class=g><a href=\"" + longest + "\">L</a>" }
                                         << ""
                                         << "1|L|(No Description)|" + longest + "|0";
        QTest::newRow("address longer than a report keeps")
            << Head << QStringList { Plain, "<li class=g><a href=\"" + longest + "a\">L</a>" }
            << "Regular results URL is longer than a report can hold (32767 characters)!"
            << "1|Plain|plain text|http://plain.example/|0";
        // Only 4017 characters as text, but each of the 4000 takes three bytes in UTF-8 and is
        // written as %XX three times. That makes 4000 * 9 + 17 = 36017, so the limit has to be
        // tested on the encoded length.
        QTest::newRow("address too long once written, each character as %XX")
            << Head
            << QStringList { Plain, "<li class=g><a href=\"http://l.example/" + QString(4000, u'\u4e2d') + "\">L</a>" }
            << "Regular results URL is longer than a report can hold (32767 characters)!"
            << "1|Plain|plain text|http://plain.example/|0";
        QTest::newRow("title after quote space")
            << Head << QStringList { "<li class=g><a href=\"http://s.example/\" >Sp <b>ace</b></a>" } << ""
            << "1|Sp ace|(No Description)|http://s.example/|0";
        QTest::newRow("pdf title") << Head
                                   << QStringList { "<li class=g><span>[PDF]</span> <a href=\"http://d.example/f.pdf\">"
                                                    "<b></b></a>" }
                                   << ""
                                   << "1|[PDF File]|(No Description)|http://d.example/f.pdf|0";
        QTest::newRow("empty title without pdf")
            << Head << QStringList { "<li class=g><a href=\"http://d.example/f.pdf\"><b></b></a>" }
            << "Unable to parse regular results Title!"
            << "";
        // Only the opening div tag is taken off the front; inner tags such as the span stay. The
        // text ends at the <br> before <cite>.
        QTest::newRow("description from div class s")
            << Head
            << QStringList { "<li class=g><a href=\"http://s.example/\">S</a><div class=\"s c\"><span>x</span>Text"
                             "<br><cite>s</cite>" }
            << ""
            << "1|S|<span>x</span>Text|http://s.example/|0";
        // The div tag is not closed before the cut at <br><cite>, so there is no bracket to cut
        // after and the piece is kept with the tag's start.
        QTest::newRow("description, cut without a closing bracket")
            << Head << QStringList { "<li class=g><a href=\"http://s.example/\">S</a><div class=\"sss<br><cite>" } << ""
            << "1|S|<div class=\"sss|http://s.example/|0";
        // The address line has a comma of its own ahead of the one in the date. The piece picked
        // out contains a point, and such a piece is not tried as a date.
        QTest::newRow("date piece with a point gives no date")
            << Head
            << QStringList { tableResult("http://a.example/", "A", "D", "a.example/x,y.html - 3k - Jan 5, 2004 - ") }
            << ""
            << "1|A|D|http://a.example/|0";
        // An unreadable date is not a fault: the result is stored with date 0.
        QTest::newRow("date that does not convert")
            << Head << QStringList { tableResult("http://a.example/", "A", "D", "a.example/ - 3k - Foo 5, 2004 - ") }
            << ""
            << "1|A|D|http://a.example/|0";
        // A month written in full also converts, and 29 February is valid since 2004 is a leap
        // year.
        QTest::newRow("full month date") << Head
                                         << QStringList { tableResult("http://a.example/", "A", "D",
                                                "a.example/ - 3k - February 29, 2004 - ") }
                                         << ""
                                         << "1|A|D|http://a.example/|2004-02-29";
        QTest::newRow("markers without the quote")
            << Head
            << QStringList { "<li class=g><a href=\"http://n1.example/\">N1</a>",
                   "<li class=g><a href=\"http://n2.example/\">N2</a>" }
            << ""
            << "1|N1|(No Description)|http://n1.example/|0\n2|N2|(No Description)|http://n2.example/|0";
    }

    // The dump is compared for failing rows as well, which checks that results read before a fault
    // are kept.
    void results()
    {
        QFETCH(QString, head);
        QFETCH(QStringList, blocks);
        QFETCH(QString, error);
        QFETCH(QString, expected);
        bool ok = false;
        const auto p = parse(page(head, {}, blocks), &ok);
        QCOMPARE(p->ParseErrorDetails(), error);
        QCOMPARE(ok, error.isEmpty());
        QCOMPARE(dump(*p->Results()), expected);
    }

    // Rows hold raw pages not built by page(), because here the markers around the results are
    // themselves under test.
    void resultsBlock_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("count");
        QTest::newRow("no results block") << Head + "<div id=res>nothing</div><input type=hidden></html>"
                                          << "Unable to find regular google search results block..." << 0;
        // The hidden input marks the end of the results. Without it even a page with a proper
        // result is a fault.
        QTest::newRow("no hidden input") << Head + "<li class=g><a href=\"http://a.example/\">A</a></html>"
                                         << "Unable to find regular google search results block..." << 0;
        // The start marker is matched in its exact case, unlike the title tags.
        QTest::newRow("start marker in capitals, no exact marker")
            << Head + "<LI CLASS=G><a href=\"http://a.example/\">A</a><input type=hidden></html>"
            << "Unable to find regular google search results block..." << 0;
        QTest::newRow("quoted marker found second")
            << Head + "<li class=\"g\"><a href=\"http://a.example/\">A</a><input type=hidden></html>"
            << "" << 1;
        // When both spellings occur, the block is split at the quoted one only. That gives a
        // single piece starting at A; the unquoted marker before B does not start a new result.
        QTest::newRow("both markers, the quoted one splits") << Head
                + "<li class=g>x<li class=\"g\"><a href=\"http://a.example/\">A</a><li class=g><a "
                  "href=\"http://b.example/\">B</a><input type=hidden></html>"
                                                             << "" << 1;
    }

    void resultsBlock()
    {
        QFETCH(QString, html);
        QFETCH(QString, error);
        QFETCH(int, count);
        bool ok = false;
        const auto p = parse(html, &ok);
        QCOMPARE(p->ParseErrorDetails(), error);
        QCOMPARE(ok, error.isEmpty());
        QCOMPARE(p->Results()->Count(), count);
    }

    // The values are cast because Qt Test requires the type of the data to match the column
    // exactly; a bare 1 would be an int.
    void hundredResultsFirstAndLaterPage_data()
    {
        QTest::addColumn<qint64>("first");
        QTest::newRow("first page") << qint64(1);
        QTest::newRow("second page") << qint64(101);
    }

    // Checks numbering and content over a full page. QCOMPARE leaves the function on failure, so
    // the loop is reached only when all 100 items exist.
    void hundredResultsFirstAndLaterPage()
    {
        QFETCH(qint64, first);
        bool ok = false;
        const auto p = parse(ordinaryPage(first, 100), &ok);
        QVERIFY2(ok, qPrintable(p->ParseErrorDetails()));
        QCOMPARE(p->StartingResult(), double(first));
        QCOMPARE(p->Results()->Count(), 100);
        for (int i = 1; i <= 100; ++i) {
            const auto r = p->Results()->Items(i);
            // With first = 101 and i = 100 the position is 200, so the offset must hold over the
            // whole page.
            QCOMPARE(r->Position(), int(first) + i - 1);
            QCOMPARE(r->URL(), resultUrl(first + i - 1));
            // 37991 days after 30 December 1899 is 5 January 2004.
            QCOMPARE(r->UpdatedDate(), 37991.0);
        }
    }

    // A second parse on the same object starts from empty collections.
    void reparseEmptiesCollections()
    {
        // The second page has fewer results and no ads, so anything left over from the first parse
        // would show in the counts.
        GoogleSearchPage p(m_maps);
        QVERIFY(p.ParseFromHTML(page(Head, LastAd, { Plain, Plain }), QString()));
        QCOMPARE(p.Results()->Count(), 2);
        QCOMPARE(p.PageAds()->Count(), 1);
        QVERIFY(p.ParseFromHTML(page(Head, {}, { Plain }), QString()));
        QCOMPARE(p.Results()->Count(), 1);
        QCOMPARE(p.PageAds()->Count(), 0);
    }

    // Numbers a 32-bit position cannot hold are a fault, not a wrapped number.
    void positionOutOfRangeIsAFault()
    {
        // Starts as true so that the test passes only if parse() really reports failure. The first
        // result is 2 to the power of 32, which would wrap to 0 in 32 bits and give a believable
        // but wrong position.
        bool ok = true;
        const auto p = parse(page(title("t") + counts(4294967296LL, 4294967296LL, "5"), {}, { Plain }), &ok);
        QVERIFY(!ok);
        // Only the prefix is compared, since the text after it depends on the fault that was
        // caught.
        QVERIFY2(p->ParseErrorDetails().startsWith("ParseGooglePage() Error -> "), qPrintable(p->ParseErrorDetails()));
        QCOMPARE(p->Results()->Count(), 0);
    }

    // A caller that replaced a collection by nothing gets a fault, never a crash.
    void missingCollectionIsAFault()
    {
        // The page is otherwise valid and has one result to add, so the null collection is the
        // only reason for the parse to fail. It must come back as false with an error text.
        GoogleSearchPage p(m_maps);
        p.setResults(nullptr);
        QVERIFY(!p.ParseFromHTML(ordinaryPage(1, 1), QString()));
        QVERIFY(p.ParseErrorDetails().startsWith("ParseGooglePage() Error -> "));
    }
};

// Runs the tests with a core application only, so no display is needed.
QTEST_GUILESS_MAIN(TestParse)
#include "tst_parse.moc"
