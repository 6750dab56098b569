// The page model: collections numbered from 1 holding shared items, and the page's defaults.
#include "parser/GoogleSearchPage.h"

#include <QtTest>

namespace {

// A collection of three distinct results titled "1", "2", "3".
std::shared_ptr<GoogleResults> threeResults()
{
    auto results = std::make_shared<GoogleResults>();
    for (int i = 1; i <= 3; ++i) {
        auto item = std::make_shared<GoogleResultItem>();
        item->setTitle(QString::number(i));
        results->Add(item);
    }
    return results;
}

// Joins the titles in order, so one string comparison checks both content and order. Items is
// dereferenced unchecked, which holds because the loop stays within 1 to Count.
QString titles(const GoogleResults &results)
{
    QStringList out;
    for (int i = 1; i <= results.Count(); ++i)
        out << results.Items(i)->Title();
    return out.join(u',');
}

} // namespace

// Checks the model alone, without parsing a page: index limits, shared ownership, defaults and
// plain storage of values.
class TestModel : public QObject
{
    Q_OBJECT

private slots:
    void itemsOutOfRangeGiveNull_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("found");
        QTest::newRow("zero") << 3 << 0 << false;
        QTest::newRow("negative") << 3 << -1 << false;
        QTest::newRow("count + 1") << 3 << 4 << false;
        QTest::newRow("first of empty") << 0 << 1 << false;
        // Guards the step from 1-based to 0-based: subtracting 1 from the lowest int would
        // overflow, so the range must be tested before the index is shifted.
        QTest::newRow("lowest int") << 3 << std::numeric_limits<int>::min() << false;
        QTest::newRow("first") << 3 << 1 << true;
        QTest::newRow("last") << 3 << 3 << true;
    }

    void itemsOutOfRangeGiveNull()
    {
        QFETCH(int, count);
        QFETCH(int, index);
        QFETCH(bool, found);
        GooglePageAds ads;
        for (int i = 1; i <= count; ++i) {
            auto ad = std::make_shared<GooglePageAdItem>();
            // Each ad's position equals its index, so the test below can tell the right item from
            // a neighbour.
            ad->setPosition(i);
            ads.Add(ad);
        }
        const auto item = ads.Items(index);
        QCOMPARE(bool(item), found);
        // A missing item is a null pointer and must not be dereferenced.
        if (found)
            QCOMPARE(item->Position(), index);
    }

    void remove_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("left");
        // Indexes outside 1 to Count are ignored without an error, here on both sides of the
        // range.
        QTest::newRow("zero changes nothing") << 0 << "1,2,3";
        QTest::newRow("count + 1 changes nothing") << 4 << "1,2,3";
        QTest::newRow("negative changes nothing") << -2 << "1,2,3";
        QTest::newRow("last") << 3 << "1,2";
        // Later items close the gap: after removing 1, the result titled "2" answers to index 1.
        QTest::newRow("first moves the rest down") << 1 << "2,3";
        QTest::newRow("middle") << 2 << "1,3";
    }

    void remove()
    {
        QFETCH(int, index);
        QFETCH(QString, left);
        const auto results = threeResults();
        results->Remove(index);
        QCOMPARE(titles(*results), left);
        // The expected count comes from the expected titles, so "1,3" means 2. Splitting an empty
        // string still gives one part, so a row that leaves no items would need another check.
        QCOMPARE(results->Count(), int(left.split(u',').size()));
    }

    void removeAllReleasesButHeldItemLives()
    {
        GoogleAdWords words;
        auto held = std::make_shared<GoogleAdWordItem>();
        held->setTitle(QStringLiteral("kept"));
        words.Add(held);
        // The collection is this item's sole owner, in contrast to the held one.
        words.Add(std::make_shared<GoogleAdWordItem>());
        // The pointer returned by Items ends with this statement and the weak one does not own, so
        // neither keeps the item alive past RemoveAll.
        std::weak_ptr<GoogleAdWordItem> other = words.Items(2);
        words.RemoveAll();
        QCOMPARE(words.Count(), 0);
        QVERIFY(!words.Items(1));
        QVERIFY(other.expired());
        // The collection has let go of its share, and the test's own pointer is the last owner.
        QCOMPARE(held.use_count(), 1);
        QCOMPARE(held->Title(), QStringLiteral("kept"));
        held->setLocalInfo(QStringLiteral("still usable"));
        QCOMPARE(held->LocalInfo(), QStringLiteral("still usable"));
    }

    void sameItemTwiceIsOneObject()
    {
        GoogleResults results;
        auto item = std::make_shared<GoogleResultItem>();
        results.Add(item);
        results.Add(item);
        QCOMPARE(results.Count(), 2);
        // Both entries point to one object, so a change made through the first shows through the
        // second and through the original pointer.
        results.Items(1)->setURL(QStringLiteral("http://a.example/"));
        QCOMPARE(results.Items(2)->URL(), QStringLiteral("http://a.example/"));
        QCOMPARE(item->URL(), QStringLiteral("http://a.example/"));
        // Removal goes by index, not by identity: the other entry for the same item stays and
        // moves to index 1.
        results.Remove(1);
        QCOMPARE(results.Items(1), item);
    }

    void newPageIsEmpty()
    {
        const GoogleSearchPage page(QStringLiteral("maps.example"));
        QCOMPARE(page.SearchTerm(), QString());
        QCOMPARE(page.ParseErrorDetails(), QString());
        QCOMPARE(page.TotalResults(), 0.0);
        QCOMPARE(page.StartingResult(), 0.0);
        QCOMPARE(page.DataDate(), 0.0);
        // The collections exist from construction, so callers need no null check before Count or
        // Add on a new page. This has to pass before the calls below dereference them.
        QVERIFY(page.PageAds() && page.AdWords() && page.Results());
        QCOMPARE(page.PageAds()->Count(), 0);
        QCOMPARE(page.AdWords()->Count(), 0);
        QCOMPARE(page.Results()->Count(), 0);
    }

    void collectionsAreSharedNotCopied()
    {
        GoogleSearchPage page(QStringLiteral("maps.example"));
        // Adds through the returned pointer, and the page sees the item because it hands out its
        // own collection.
        page.Results()->Add(std::make_shared<GoogleResultItem>());
        QCOMPARE(page.Results()->Count(), 1);

        auto replacement = threeResults();
        page.setResults(replacement);
        QCOMPARE(page.Results(), replacement);
        // The page keeps the pointer it was given, so a removal made from outside lowers its own
        // count from 3 to 2.
        replacement->Remove(1);
        QCOMPARE(page.Results()->Count(), 2);

        // A weak pointer watches the collection without owning it, so the last check depends only
        // on the pages.
        std::weak_ptr<GooglePageAds> ads = page.PageAds();
        {
            // Two pages share one collection inside this block. Destroying the second drops its
            // share only, and the first still keeps the collection alive.
            GoogleSearchPage other(QStringLiteral("maps.example"));
            other.setPageAds(page.PageAds());
        }
        QVERIFY(!ads.expired());
    }

    void propertiesStoreValuesUnchanged()
    {
        GoogleSearchPage page(QStringLiteral("maps.example"));
        // Spaces and line ends must come back untouched, as the setter does no trimming.
        page.setSearchTerm(QStringLiteral("  spaced\r\n "));
        page.setTotalResults(1e15);
        // Negative and fractional values are stored too; the model sets no range, so any limits
        // are up to the caller.
        page.setStartingResult(-3.5);
        page.setDataDate(38000.25);
        QCOMPARE(page.SearchTerm(), QStringLiteral("  spaced\r\n "));
        QCOMPARE(page.TotalResults(), 1e15);
        QCOMPARE(page.StartingResult(), -3.5);
        QCOMPARE(page.DataDate(), 38000.25);

        // Each text gets a different value, so a setter or getter tied to the wrong field would
        // show in the comparison.
        GoogleAdWordItem ad;
        ad.setTitle(QStringLiteral("t"));
        ad.setTextLine1(QStringLiteral("1"));
        ad.setTextLine2(QStringLiteral("2"));
        ad.setURLLine(QStringLiteral("u"));
        ad.setDestinationURL(QStringLiteral("d"));
        ad.setLocalInfo(QStringLiteral("l"));
        ad.setPosition(-9);
        QCOMPARE(QStringList(
                     { ad.Title(), ad.TextLine1(), ad.TextLine2(), ad.URLLine(), ad.DestinationURL(), ad.LocalInfo() }),
            QStringList({ "t", "1", "2", "u", "d", "l" }));
        QCOMPARE(ad.Position(), -9);

        GooglePageAdItem top;
        top.setTitle(QStringLiteral("t"));
        top.setText(QStringLiteral("x"));
        top.setURLLine(QStringLiteral("u"));
        top.setDestinationURL(QStringLiteral("d"));
        QCOMPARE(QStringList({ top.Title(), top.Text(), top.URLLine(), top.DestinationURL() }),
            QStringList({ "t", "x", "u", "d" }));

        // The fraction must survive, since a date kept as a double holds the time of day there.
        GoogleResultItem result;
        result.setUpdatedDate(37991.5);
        result.setText(QStringLiteral("desc"));
        QCOMPARE(result.UpdatedDate(), 37991.5);
        QCOMPARE(result.Text(), QStringLiteral("desc"));
    }
};

QTEST_GUILESS_MAIN(TestModel)
#include "tst_model.moc"
