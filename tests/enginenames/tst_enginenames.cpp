// How an address typed into Quorvane, or listed on a results page, becomes the node name the link
// graph gives it, at both levels of the graph.
#include "store/NameMatch.h"

#include <QtTest>

class tst_EngineNames : public QObject
{
    Q_OBJECT
private slots:
    void candidates_data();
    void candidates();
    void reverseLabels_data();
    void reverseLabels();
};

namespace {

QStringList toList(const std::vector<std::string> &names)
{
    QStringList out;
    for (const std::string &n : names)
        out << QString::fromStdString(n);
    return out;
}

} // namespace

void tst_EngineNames::candidates_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("domainLevel");
    QTest::addColumn<QStringList>("expected");

    const auto host = [](const char *tag, const QString &address, const QStringList &expected) {
        QTest::newRow(tag) << address << false << expected;
    };
    const auto domain = [](const char *tag, const QString &address, const QStringList &expected) {
        QTest::newRow(tag) << address << true << expected;
    };
    const QStringList none;

    // Host level: the host as written, less one leading "www.".
    host("www dropped", "http://www.example.com/", { "com.example" });
    host("bare host", "example.com", { "com.example" });
    host("case", "HTTP://WWW.Example.COM/Index.HTML", { "com.example" });
    host("port", "https://sub.example.com:8080/", { "com.example.sub" });
    host("path query fragment", "http://example.com/a/b.php?x=1&y=/z#top", { "com.example" });
    host("spaces around", "  http://example.com/  ", { "com.example" });
    host("user and password", "http://user:pw@www.example.com:81/", { "com.example" });
    host("www of a sub-domain", "http://www.sub.example.com/", { "com.example.sub" });
    host("one www only", "http://www.www.example.com/", { "com.example.www" });
    host("www as a word", "http://wwwexample.com/", { "com.wwwexample" });
    host("host www itself", "http://www/", { "www" });
    host("final dot", "http://example.com./", { "com.example" });
    host("other scheme", "ftp://files.example.org/pub/", { "org.example.files" });
    host("no scheme, path", "example.com/page.html", { "com.example" });
    host("scheme-relative", "//example.com/x", { "com.example" });
    host("backslash path", "http://example.com\\x", { "com.example" });
    host("IDNA", QString::fromUtf8("http://bücher.example/"), { "example.xn--bcher-kva" });
    host("IDNA capitals", QString::fromUtf8("http://WWW.BÜCHER.Example/"), { "example.xn--bcher-kva" });
    host("IDNA already punycode", "http://xn--bcher-kva.example/", { "example.xn--bcher-kva" });
    host("IDNA every label", QString::fromUtf8("http://例え.テスト/"), { "xn--zckzah.xn--r8jz45g" });
    host("IDNA full-width dot", QString::fromUtf8("http://ｅｘａｍｐｌｅ。com/"), { "com.example" });
    host("IPv4", "http://127.0.0.1:8080/", { "1.0.0.127" });
    host("IPv6", "http://[::1]:8080/", { "::1" });
    host("empty", "", none);
    host("scheme only", "http://", none);
    host("no host", "http:///page.html", none);
    host("space inside", "http://a b.com/", none);
    host("empty label", "http://a..b.com/", none);
    host("leading dot", "http://.example.com/", none);
    host("unclosed bracket", "http://[::1/", none);

    // Domain level: the registrable domain; private suffixes read both ways, ICANN's last.
    domain("www", "http://www.example.com/", { "com.example" });
    domain("sub-domain", "http://a.b.example.com/x.html", { "com.example" });
    domain("two-label suffix", "http://www.example.co.uk/", { "uk.co.example" });
    domain("two-label suffix, bare", "example.co.uk", { "uk.co.example" });
    domain("suffix alone", "http://co.uk/", { "uk.co" });
    domain("private suffix", "http://foo.github.io/", { "io.github.foo", "io.github" });
    domain("private suffix alone", "http://github.io/", { "io.github" });
    domain("case and port", "HTTP://Shop.Example.COM:8443/", { "com.example" });
    domain("IDNA domain", QString::fromUtf8("http://Sub.Bücher.example:8080/x"), { "example.xn--bcher-kva" });
    domain("IDNA suffix", QString::fromUtf8("https://shop.example.公司.cn/"), { "cn.xn--55qx5d.example" });
    domain("unknown top level", "http://www.example-garden.test/", { "test.example-garden" });
    domain("IPv4", "http://127.0.0.1/", { "1.0.0.127" });
    domain("single label", "http://localhost:8080/", { "localhost" });
    domain("empty", "", none);
    domain("no host", "https://", none);
}

void tst_EngineNames::candidates()
{
    QFETCH(QString, address);
    QFETCH(bool, domainLevel);
    QFETCH(QStringList, expected);
    const NameMatcher names;
    QCOMPARE(toList(names.candidates(address, domainLevel ? GraphLevel::Domain : GraphLevel::Host)), expected);
}

void tst_EngineNames::reverseLabels_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reversed");
    QTest::newRow("three labels") << "sub.example.com"
                                  << "com.example.sub";
    QTest::newRow("one label") << "localhost"
                               << "localhost";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("empty labels kept") << "a..b."
                                       << ".b..a";
}

void tst_EngineNames::reverseLabels()
{
    QFETCH(QString, name);
    QFETCH(QString, reversed);
    const std::string once = ::reverseLabels(name.toStdString());
    QCOMPARE(QString::fromStdString(once), reversed);
    QCOMPARE(QString::fromStdString(::reverseLabels(once)), name);
}

QTEST_GUILESS_MAIN(tst_EngineNames)
#include "tst_enginenames.moc"
