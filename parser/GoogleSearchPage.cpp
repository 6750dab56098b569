/*
 * Turns the HTML of a search results page into the page object's search term, counts, top ads,
 * side ads and results. ParseFromHTML() runs a short-lived PageParser over the text, which works
 * by cutting between literal markers and, where a field was written in several ways, by trying one
 * pair of markers after another. A step that finds a required field missing records its message
 * and throws StepFailed, while an unforeseen condition throws Fault; both are caught in
 * ParseFromHTML() and become a ParseResult. The header must be read before the results, since
 * their numbering starts from the first result number it stores. Items added before a failure stay
 * in the collections.
 */
#include "parser/GoogleSearchPage.h"

#include "core/ReportText.h"
#include "parser/OleDate.h"
#include "parser/TextFunctions.h"
#include "parser/TextSearch.h"

#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <unordered_map>
#include <utility>

using namespace TextSearch;

namespace {

// A step could not read what it expects; ParseErrorDetails already holds its message.
struct StepFailed
{
};

// An error while parsing that no step foresees; its description goes into the fault text.
struct Fault
{
    QString description;
};

QString trimmed(const QString &text)
{
    return trimSpaces(text).toString();
}

// Thousands separators are written either way on the pages.
QString withoutSeparators(const QString &text)
{
    // "1,230,000" and "1.230.000" both become "1230000". This suits whole counts only, since a
    // decimal point would vanish as well.
    return removeExact(removeExact(text, u","), u".");
}

} // namespace

// The steps of one parse, in their order; a failing step throws and the page handles the rest.
class PageParser
{
public:
    PageParser(GoogleSearchPage &page, QStringView html)
        : m_page(page)
        , m_html(html)
        , m_product(u"product_result_group")
        , m_maps(QString(QStringLiteral("http://") + page.m_mapsHost))
        , m_scores(u"<div class=rbt>")
        , m_alternate(u"<div class=med>See results")
    { }

    // The collections are emptied before anything is read, so a page without matches, or one whose
    // header fails, does not keep the items of an earlier parse.
    void run()
    {
        emptyCollections();
        if (!header())
            return;
        pageAds();
        sideAds();
        results();
    }

private:
    // The markers are literals, each cut many times a page: each is prepared once, found again
    // by where the literal lies.
    template <std::size_t N> const NoCaseFinder &finder(const char16_t (&marker)[N]) const
    {
        // N counts the terminating null, hence N - 1. The key is the address, not the characters,
        // so pass only string literals: a local array could reuse an address and be given the
        // finder of another marker. Equal literals at different addresses merely get an entry
        // each.
        const auto key = std::make_pair(&marker[0], qsizetype(N - 1));
        auto at = m_finders.find(key);
        if (at == m_finders.end())
            at = m_finders.try_emplace(key, QStringView(marker)).first;
        // References to elements of an unordered_map survive a rehash. cutView() depends on this,
        // as it holds one finder while fetching the second, which may insert.
        return at->second;
    }

    // Gives a view rather than a copy, so the page text has to outlive the result; cut() is the
    // variant that returns a string of its own.
    template <std::size_t A, std::size_t B>
    QStringView cutView(
        QStringView text, const char16_t (&start)[A], const char16_t (&end)[B], bool keepingStart = false) const
    {
        return between(text, finder(start), finder(end), keepingStart);
    }

    template <std::size_t A, std::size_t B>
    QString cut(QStringView text, const char16_t (&start)[A], const char16_t (&end)[B]) const
    {
        return cutView(text, start, end).toString();
    }

    [[noreturn]] void fail(QStringView message)
    {
        // The message has to be stored before the throw, because StepFailed carries nothing and
        // ParseFromHTML() reads the text back from this member.
        m_page.m_ParseErrorDetails = message.toString();
        throw StepFailed {};
    }

    void emptyCollections()
    {
        if (!m_page.m_AdWords || !m_page.m_PageAds || !m_page.m_Results)
            throw Fault { QStringLiteral("the page object has no collection to fill") };
        m_page.m_AdWords->RemoveAll();
        m_page.m_PageAds->RemoveAll();
        m_page.m_Results->RemoveAll();
    }

    // false when the page says nothing matched: the parse then ends in success.
    bool header()
    {
        // "<title>blue shoes - Google Search</title>" gives "blue shoes".
        const QString term = trimmed(removeExact(cut(m_html, u"<title>", u"</title>"), u" - Google Search"));
        if (term.isEmpty())
            fail(u"Unable to Parse <title> tag for search term!");
        m_page.m_SearchTerm = term;

        if (containsNoCase(m_html, u"did not match any documents.")) {
            m_page.m_TotalResults = 0;
            return false;
        }

        // The estimated form is tried first and the exact one only if that gives no number: "</b>
        // of about <b>1,230,000</b>" yields 1230000, "</b> of <b>87</b>" yields 87.
        double total = 0;
        if (!toWholeNumber(withoutSeparators(cut(m_html, u"</b> of about <b>", u"</b>")), total)
            && !toWholeNumber(withoutSeparators(cut(m_html, u"</b> of <b>", u"</b>")), total))
            fail(u"Unable to Parse Total Results Count!");
        m_page.m_TotalResults = total;

        double first = 0;
        if (!toWholeNumber(withoutSeparators(cut(m_html, u"Results <b>", u"</b>")), first))
            fail(u"Unable to parse starting result number!");
        m_page.m_StartingResult = first;
        return true;
    }

    void pageAds()
    {
        // A page without top ads is normal, so this is no failure.
        if (!containsNoCase(m_html, u"<a id=pa"))
            return;
        // Piece 0 is what precedes the first marker, so the ads start at index 1 and k doubles as
        // the ad's position.
        const QList<QStringView> blocks = splitNoCase(m_html, u"<a id=pa");
        for (qsizetype k = 1; k < blocks.size(); ++k) {
            const QStringView block = blocks[k];
            auto ad = std::make_shared<GooglePageAdItem>();

            QString destination = trimmed(cut(block, u"&adurl=", u" "));
            if (destination.isEmpty())
                destination = trimmed(cut(block, u";q=", u"\""));
            if (destination.isEmpty())
                destination = trimmed(cut(block, u"&q=", u" "));
            if (destination.isEmpty())
                fail(u"Unable to parse page ad url!");
            ad->setDestinationURL(destination);

            QString title = trimmed(cut(block, u"\">", u"</a>"));
            if (title.isEmpty())
                title = trimmed(cut(block, u"\" >", u"</a>"));
            title = StripHTML(title);
            if (title.isEmpty())
                fail(u"Unable to parse page Ad Title!");
            ad->setTitle(title);

            QString urlLine = trimmed(cut(block, u"<span class=a>", u"</span>"));
            if (urlLine.isEmpty())
                urlLine = trimmed(cut(block, u"<cite>", u"</cite>"));
            if (urlLine.isEmpty())
                fail(u"Unable to parse page Ad Display URL!");
            ad->setURLLine(urlLine);

            // Tags are stripped before entities are decoded; the other way round, an encoded
            // "&lt;" in the ad's wording could be taken for the start of a tag.
            const QString text = DecodeEntities(StripHTML(trimmed(cut(block, u"</cite>", u"<li"))));
            if (text.isEmpty())
                fail(u"Unable to parse page Ad Display Text!");
            ad->setText(text);

            ad->setPosition(std::int32_t(k));
            // An ad joins the collection only after its required fields have been read, so a
            // failure never leaves a half-filled one there.
            m_page.m_PageAds->Add(ad);
        }
    }

    void sideAds()
    {
        if (!containsNoCase(m_html, u"Sponsored Links</"))
            return;
        // The start marker is kept so that the split below finds the first ad as piece 1, like
        // those after it. The three end markers are alternatives for what follows the ads. If none
        // fits, the block is empty, the loop does not run and the page simply has no side ads.
        QStringView block = cutView(m_html, u"<a id=an", u"See your message here...</a>", true);
        if (block.isEmpty())
            block = cutView(m_html, u"<a id=an", u"<img width=1 height=1", true);
        if (block.isEmpty())
            block = cutView(m_html, u"<a id=an", u"<div id=res", true);

        const QList<QStringView> ads = splitExact(block, u"<a id=an");
        for (qsizetype k = 1; k < ads.size(); ++k) {
            const QStringView b = ads[k];
            auto ad = std::make_shared<GoogleAdWordItem>();

            QString destination = cut(b, u"adurl=", u" ");
            if (destination.isEmpty())
                destination = cut(b, u"q=", u"\"");
            if (destination.isEmpty())
                destination = cut(b, u"q=", u"&");
            if (destination.isEmpty())
                destination = cut(b, u"q=", u" ");
            if (destination.isEmpty())
                fail(u"Unable to parse AdWord Destination URL");
            ad->setDestinationURL(destination);
            ad->setPosition(std::int32_t(k));

            QString title = cut(b, u"<font size=+0>", u"</font>");
            // The block begins just inside the anchor tag, so the first ">" is the one that ends
            // that tag.
            if (title.isEmpty())
                title = cut(b, u">", u"</a>");
            // The comparison is with exactly one space, so the title must not be trimmed before
            // this point; an empty title still fails below.
            if (title == u" ")
                title = QStringLiteral("No Title");
            title = DecodeEntities(StripHTML(title));
            if (title.isEmpty())
                fail(u"Unable to parse AdWord Title!");
            ad->setTitle(title);

            const QString line1 = DecodeEntities(StripHTML(cut(b, u"</h3>", u"<br>")));
            if (line1.isEmpty())
                fail(u"Unable to parse AdWord Line 1!");
            ad->setTextLine1(line1);

            const QString line2 = DecodeEntities(StripHTML(cut(b, u"<br>", u"<br>")));
            if (line2.isEmpty())
                fail(u"Unable to parse AdWord Line 2!");
            ad->setTextLine2(line2);

            const QString raw = cut(b, u"<cite>", u"</cite>");
            // Looked up with the raw text, since the stripped and decoded address need not occur
            // in the block. With no address the step fails before rawAt is used.
            const qsizetype rawAt = indexOfNoCase(b, raw);
            const QString urlLine = DecodeEntities(StripHTML(raw));
            if (urlLine.isEmpty())
                fail(u"Unable to parse AdWord URL Line!");
            ad->setURLLine(urlLine);

            // The place name, when there is one, follows the first line break after the address.
            const qsizetype br = indexOfExact(b, u"<br>", rawAt + 1);
            // 4 is the length of "<br>". Without a line break the index is negative and the local
            // info stays unset.
            if (br > 0)
                ad->setLocalInfo(trimSpaces(b.sliced(br + 4)).toString());

            m_page.m_AdWords->Add(ad);
        }
    }

    void results()
    {
        QStringView all = cutView(m_html, u"<li class=g>", u"<input type=hidden", true);
        if (all.isEmpty())
            all = cutView(m_html, u"<li class=\"g", u"<input type=hidden", true);
        if (all.isEmpty())
            fail(u"Unable to find regular google search results block...");
        // The marker stops before the closing quote so that items with further class names, such
        // as class="g x", are split too. A single piece means that the marker did not occur.
        QList<QStringView> blocks = splitExact(all, u"<li class=\"g");
        if (blocks.size() == 1)
            blocks = splitExact(all, u"<li class=g");
        if (blocks.size() == 1)
            fail(u"Unable to find regular google search results block...");

        const qsizetype last = blocks.size() - 1;
        GoogleResults &results = *m_page.m_Results;
        for (qsizetype j = 1; j <= last; ++j) {
            auto item = std::make_shared<GoogleResultItem>();
            QStringView b = blocks[j];

            // A weather report can only be the first block. It takes position 1, and the same pass
            // goes on with block 2, which therefore needs an item of its own: the first is already
            // shared with the collection.
            if (j == 1 && containsNoCase(b, u"Weather</b> for") && indexOfExact(b, u"<table") > 0) {
                item->setPosition(1);
                item->setTitle(QStringLiteral("Local Weather Report"));
                item->setText(QStringLiteral("Local Weather Report"));
                item->setURL(QStringLiteral("N/A"));
                results.Add(item);
                item = std::make_shared<GoogleResultItem>();
                ++j;
                if (j > last)
                    throw Fault { QStringLiteral("no result block follows the weather report") };
                b = blocks[j];
            }

            // A special block has no address to read, but it uses up its number, so the results
            // after it keep their place on the page.
            if (const QString label = specialLabel(b); !label.isEmpty()) {
                item->setPosition(std::int32_t(j));
                item->setTitle(label);
                item->setText(label);
                item->setURL(QStringLiteral("N/A"));
                results.Add(item);
                continue;
            }

            // A link starting with "/" is a redirect on the search host, and the target is in its
            // query: "/url?q=TARGET&e=1" gives TARGET. If that cut finds nothing, url becomes
            // empty and the looser cut below is tried.
            QString url = removeExact(cut(b, u"href=\"", u"\""), u"\"");
            if (url.startsWith(u'/'))
                url = cut(b, u"q=", u"&e=");
            if (url.isEmpty())
                url = cut(b, u"q=", u"\"");
            if (url.isEmpty())
                fail(u"Unable to Parse Regular Results URL!");
            // Refused here rather than found too long when a report holding it is opened.
            if (!ReportLimits::addressFits(url))
                fail(u"Regular results URL is longer than a report can hold (32767 characters)!");
            item->setURL(url);

            // The strictest marker comes first, because "\">" also matches wherever ")\">" does
            // and could match earlier in the block.
            QString title = cut(b, u")\">", u"</a>");
            if (title.isEmpty())
                title = cut(b, u"\" >", u"</a>");
            if (title.isEmpty())
                title = cut(b, u"\">", u"</a>");
            title = StripHTML(title);
            if (title.isEmpty() && indexOfNoCase(b, u"[PDF]") > 0)
                title = QStringLiteral("[PDF File]");
            if (title.isEmpty())
                fail(u"Unable to parse regular results Title!");
            item->setTitle(title);

            item->setPosition(position(j));
            item->setText(description(b));
            if (const auto date = updatedDate(b))
                item->setUpdatedDate(*date);
            results.Add(item);
        }
    }

    // The tests in their order; all four looked for in one walk over the block.
    QString specialLabel(QStringView b) const
    {
        // Bit i of the result stands for tests[i], so the array order, the count 4 and the masks
        // below must change together. A block holding the product and the scores marker gives 1 +
        // 4 = 5 and is labelled as product results.
        const NoCaseFinder *const tests[] = { &m_product, &m_maps, &m_scores, &m_alternate };
        const unsigned found = occurring(b, tests, 4);
        if (found & 1)
            return QStringLiteral("Product Results");
        if (found & 2)
            return QStringLiteral("Maps Result");
        if (found & 4)
            return QStringLiteral("Scores Result");
        if (found & 8)
            return QStringLiteral("Alternate Results");
        return {};
    }

    // On a later page the numbers continue from the page's first result.
    std::int32_t position(qsizetype j) const
    {
        const double first = m_page.m_StartingResult;
        // With a first result of 11, block 1 gets 11 and block 10 gets 20; with 1 or less the
        // block number is used as it is.
        const double value = first > 1 ? std::nearbyint(double(j) + first - 1) : double(j);
        // Written as a negated range test so that NaN is refused too. It must precede the cast, as
        // converting an out-of-range double to an integer is undefined.
        if (!(value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max()))
            throw Fault { QStringLiteral("result number %1 is out of range").arg(value, 0, 'g', 17) };
        return std::int32_t(value);
    }

    QString description(QStringView b) const
    {
        QStringView cutText = cutView(b, u"<div class=\"s\">", u"<br><cite>");
        if (cutText.isEmpty())
            cutText = cutView(b, u"<td class=j><font size=-1>", u"<br><span class=a>");
        if (cutText.isEmpty()) {
            // Last attempt, for a div with more class names: the cut starts at the tag itself, and
            // all up to its first ">" is dropped, so "<div class=\"s x\">Text" leaves "Text".
            cutText = cutView(b, u"<div class=\"s", u"<br><cite>", true);
            const qsizetype gt = cutText.indexOf(u'>');
            if (gt >= 0)
                cutText = cutText.sliced(gt + 1);
        }
        QString text = StripHTML(cutText);
        // Unlike an address or a title, a missing description does not fail the parse.
        if (text.isEmpty())
            text = QStringLiteral("(No Description)");
        return text;
    }

    // Only the first piece of the address line that holds a comma can be the date.
    std::optional<double> updatedDate(QStringView b) const
    {
        const QStringView line = cutView(b, u"<span class=a>", u"</span>");
        // For "22k - Jan 5, 2006 - " the first piece has no comma and is passed over, and the
        // second is parsed. A full stop in the piece with the comma ends the search without a
        // date; later pieces are not tried.
        for (QStringView piece : splitExact(line, u"-")) {
            if (!piece.contains(u','))
                continue;
            if (piece.contains(u'.'))
                return std::nullopt;
            return OleDate::parseEnglish(trimSpaces(piece));
        }
        return std::nullopt;
    }

    GoogleSearchPage &m_page;
    // Only a view: the string given to ParseFromHTML() must live as long as the parser, which
    // there is a temporary within one statement.
    QStringView m_html;
    const NoCaseFinder m_product;
    const NoCaseFinder m_maps;
    const NoCaseFinder m_scores;
    const NoCaseFinder m_alternate;
    // The standard library has no hash for a pair. Address and length are hashed, matching the
    // key's equality, which does not look at the characters either.
    struct MarkerHash
    {
        std::size_t operator()(const std::pair<const char16_t *, qsizetype> &m) const
        {
            return std::hash<const char16_t *>()(m.first) ^ std::size_t(m.second);
        }
    };
    // Mutable because finder() fills it from const methods; even those may therefore not run on
    // one parser from several threads at once.
    mutable std::unordered_map<std::pair<const char16_t *, qsizetype>, NoCaseFinder, MarkerHash> m_finders;
};

GoogleSearchPage::GoogleSearchPage(const QString &mapsHost)
    : m_PageAds(std::make_shared<GooglePageAds>())
    , m_AdWords(std::make_shared<GoogleAdWords>())
    , m_Results(std::make_shared<GoogleResults>())
    , m_mapsHost(mapsHost)
{ }

GoogleSearchPage::~GoogleSearchPage()
{
    // Gives up only this object's share; a collection that someone else still holds lives on.
    m_PageAds.reset();
    m_AdWords.reset();
    m_Results.reset();
}

ParseResult GoogleSearchPage::ParseFromHTML(const QString &sHTML, const QString &sHost)
{
    Q_UNUSED(sHost);
    ParseFailure failure;
    try {
        PageParser(*this, sHTML).run();
        m_ParseErrorDetails.clear();
        return {};
    } catch (const StepFailed &) {
        // Copied now, because the member may be replaced by "Incomplete HTML" below, while the
        // returned failure keeps the message of the step.
        failure.message = m_ParseErrorDetails;
    } catch (const Fault &f) {
        failure.fault = true;
        // The bad_alloc handler has to stand before the one for std::exception, its base class,
        // which would otherwise catch it first.
        failure.message = f.description;
    } catch (const std::bad_alloc &) {
        failure.fault = true;
        failure.message = QStringLiteral("out of memory");
    } catch (const std::exception &e) {
        failure.fault = true;
        failure.message = QString::fromLocal8Bit(e.what());
    } catch (...) {
        failure.fault = true;
        failure.message = QStringLiteral("unexpected error");
    }
    // Building these texts can itself throw, for instance when memory has run out; that is
    // swallowed so that the caller still gets the failure already gathered.
    try {
        // A missing closing tag suggests a page cut short in transfer, which then explains a
        // failed step better than the step's own message. A fault keeps its own text either way.
        failure.whole = indexOfNoCase(sHTML, u"</html>") > 0;
        if (failure.fault)
            m_ParseErrorDetails = QStringLiteral("ParseGooglePage() Error -> ") + failure.message;
        else if (!failure.whole)
            m_ParseErrorDetails = QStringLiteral("Incomplete HTML");
    } catch (...) { }
    return ParseResult(std::move(failure));
}
