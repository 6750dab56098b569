/*
 * Compares the search addresses as exact text, then feeds rank answers to ReadRank and expects the
 * rank back as text, with "0" for an answer that holds no usable digit.
 */
#include "core/SearchQuery.h"

#include <QtTest>

class TestSearchQuery : public QObject
{
    Q_OBJECT
private slots:
    void pageAddresses();
    void readRank_data();
    void readRank();
};

void TestSearchQuery::pageAddresses()
{
    // The address goes in already escaped and must come out unchanged, since a second escaping
    // would turn %3A into %253A.
    QCOMPARE(SearchQuery::FirstPageAddress(QStringLiteral("www.google.com"), QStringLiteral("http%3A%2F%2Fa%2Eb")),
        QStringLiteral("http://www.google.com/search?num=100&filter=0&q=link%3Ahttp%3A%2F%2Fa%2Eb"));
    QCOMPARE(SearchQuery::LaterPageAddress(QStringLiteral("127.0.0.1:8080"), 200, QStringLiteral("x")),
        QStringLiteral("http://127.0.0.1:8080/search?start=200&num=100&filter=0&q=link%3Ax"));
}

void TestSearchQuery::readRank_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("rank");
    QTest::newRow("answer") << "Rank_1:1:7"
                            << "7";
    QTest::newRow("ten") << "Rank_1:2:10"
                         << "10";
    // With the breaks gone the body ends in "10"; reading only its last character would give 0.
    QTest::newRow("line breaks dropped first") << "Rank_1:1:1\r\n0\r\n"
                                               << "10";
    QTest::newRow("trailing line break") << "Rank_1:1:4\n"
                                         << "4";
    QTest::newRow("empty") << ""
                           << "0";
    QTest::newRow("not a digit") << "Rank_1:1:x"
                                 << "0";
    QTest::newRow("only a line break") << "\r\n"
                                       << "0";
    QTest::newRow("a zero") << "Rank_1:1:0"
                            << "0";
    // These bytes are U+FF15, the fullwidth five, which Unicode counts as a decimal digit, so a
    // general digit test would accept it.
    QTest::newRow("a wide digit is no number") << QString::fromUtf8("Rank_1:1:\xEF\xBC\x95") << "0";
}

void TestSearchQuery::readRank()
{
    QFETCH(QString, body);
    QFETCH(QString, rank);
    QCOMPARE(SearchQuery::ReadRank(body), rank);
}

QTEST_APPLESS_MAIN(TestSearchQuery)
#include "tst_searchquery.moc"
