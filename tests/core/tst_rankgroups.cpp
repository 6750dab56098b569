/*
 * Checks the order in which RankGroups::ordered returns the indexes of one group of records:
 * highest rank first, equal ranks in list order, ranks outside 0 to 10 left out. Each data row
 * names a group and the index to start from, and order() runs it against one fixed list, so the
 * expected numbers are positions in that list.
 */
#include "core/RankGroups.h"

#include <QtTest>

class TestRankGroups : public QObject
{
    Q_OBJECT
private slots:
    void order_data();
    void order();
};

using Indexes = std::vector<size_t>;
Q_DECLARE_METATYPE(Indexes)

void TestRankGroups::order_data()
{
    QTest::addColumn<bool>("yours");
    QTest::addColumn<size_t>("first");
    QTest::addColumn<Indexes>("expected");

    // Index: 0 placeholder, then a mix of both groups, ties and ranks a report file may hold.
    QTest::newRow("yours, best first, ties in list order") << true << size_t(1) << Indexes { 5, 1, 3, 7 };
    // Index 6 with rank 11 and index 9 with rank -1 drop out, which leaves ranks 10, 9 and 0.
    QTest::newRow("theirs, out-of-range ranks left out") << false << size_t(1) << Indexes { 4, 2, 8 };
    QTest::newRow("from index 0 the placeholder counts") << false << size_t(0) << Indexes { 4, 2, 0, 8 };
}

void TestRankGroups::order()
{
    QFETCH(bool, yours);
    QFETCH(size_t, first);
    QFETCH(Indexes, expected);
    const LinkRecordList list {
        {}, // 0: placeholder, theirs at rank 0
        { QStringLiteral("a"), true, 4 },
        { QStringLiteral("b"), false, 9 },
        { QStringLiteral("c"), true, 4 },
        { QStringLiteral("d"), false, 10 },
        { QStringLiteral("e"), true, 10 },
        { QStringLiteral("f"), false, 11 },
        { QStringLiteral("g"), true, 0 },
        { QStringLiteral("h"), false, 0 },
        { QStringLiteral("i"), false, -1 },
    };
    QCOMPARE(RankGroups::ordered(list, yours, first), expected);
}

QTEST_APPLESS_MAIN(TestRankGroups)
#include "tst_rankgroups.moc"
