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
    void answers_data();
    void answers();
    void wwwOfReleaseName_data();
    void wwwOfReleaseName();
    void reverseLabels_data();
    void reverseLabels();
};

namespace {

// Keeps the order, so the comparison also fails when the right names come in the wrong order.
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
    // An empty list means the address yields nothing to look up.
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
    // The prefix counts only with its dot, so a host that merely begins with the letters www is
    // left whole.
    host("www as a word", "http://wwwexample.com/", { "com.wwwexample" });
    // There is no dot after www here, so nothing is stripped and the name doesn't end up empty.
    host("host www itself", "http://www/", { "www" });
    host("final dot", "http://example.com./", { "com.example" });
    host("other scheme", "ftp://files.example.org/pub/", { "org.example.files" });
    host("no scheme, path", "example.com/page.html", { "com.example" });
    host("scheme-relative", "//example.com/x", { "com.example" });
    host("backslash path", "http://example.com\\x", { "com.example" });
    host("IDNA", QString::fromUtf8("http://bücher.example/"), { "example.xn--bcher-kva" });
    host("IDNA capitals", QString::fromUtf8("http://WWW.BÜCHER.Example/"), { "example.xn--bcher-kva" });
    host("IDNA already punycode", "http://xn--bcher-kva.example/", { "example.xn--bcher-kva" });
    // Labels are encoded one at a time and then reversed, so the encoded form of the second label
    // comes first.
    host("IDNA every label", QString::fromUtf8("http://例え.テスト/"), { "xn--zckzah.xn--r8jz45g" });
    // Full-width letters and the ideographic full stop must be mapped to ASCII before the host is
    // split into labels; otherwise this would be one long label.
    host("IDNA full-width dot", QString::fromUtf8("http://ｅｘａｍｐｌｅ。com/"), { "com.example" });
    host("IPv4", "http://127.0.0.1:8080/", { "1.0.0.127" });
    // The brackets and port go, but an IPv6 address has no dots to split at and stays in its own
    // order.
    host("IPv6", "http://[::1]:8080/", { "::1" });
    // From here on no usable host can be read, and the answer is an empty list, not a guess at a
    // nearby name.
    host("empty", "", none);
    host("scheme only", "http://", none);
    host("no host", "http:///page.html", none);
    host("space inside", "http://a b.com/", none);
    host("empty label", "http://a..b.com/", none);
    host("leading dot", "http://.example.com/", none);
    host("unclosed bracket", "http://[::1/", none);

    // Domain level: from the whole host down to the registrable domain under the ICANN list, longest first.
    domain("www", "http://www.example.com/", { "com.example" });
    // The list stops at the registrable domain: com.example is offered, the bare suffix com is
    // not.
    domain("sub-domain", "http://a.b.example.com/x.html", { "com.example.b.a", "com.example.b", "com.example" });
    domain("two-label suffix", "http://www.example.co.uk/", { "uk.co.example" });
    domain("two-label suffix, bare", "example.co.uk", { "uk.co.example" });
    // The host is itself a suffix, so it is offered whole and never cut down to uk.
    domain("suffix alone", "http://co.uk/", { "uk.co" });
    // github.io is a suffix only in the private part of the list, so under the ICANN part it is an
    // ordinary domain and ends the list.
    domain("private suffix", "http://foo.github.io/", { "io.github.foo", "io.github" });
    domain("private suffix alone", "http://github.io/", { "io.github" });
    domain("case and port", "HTTP://Shop.Example.COM:8443/", { "com.example.shop", "com.example" });
    domain("IDNA domain", QString::fromUtf8("http://Sub.Bücher.example:8080/x"),
        { "example.xn--bcher-kva.sub", "example.xn--bcher-kva" });
    domain("IDNA suffix", QString::fromUtf8("https://shop.example.公司.cn/"),
        { "cn.xn--55qx5d.example.shop", "cn.xn--55qx5d.example" });
    // The host has nine labels, but the candidates start at six and run down to two, five names in
    // all, so a very deep host costs no more lookups than this.
    domain("deep host, bounded", "http://a.b.c.d.e.f.g.example.com/",
        { "com.example.g.f.e.d", "com.example.g.f.e", "com.example.g.f", "com.example.g", "com.example" });
    // With a top level the list doesn't know, the last label alone serves as the suffix.
    domain("unknown top level", "http://www.example-garden.test/", { "test.example-garden" });
    // An address is never shortened, as 0.0.127 would name nothing.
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

void tst_EngineNames::answers_data()
{
    QTest::addColumn<QStringList>("graph");
    QTest::addColumn<bool>("domainLevel");
    QTest::addColumn<bool>("keepsWww");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("node");

    // Nodes as real releases hold them. An older domain graph: www.gov.uk was stored as the host gov.uk, so
    // its domain is uk.gov; cn.gov.www is the domain of the hosts under www.gov.cn (31 of them in
    // cc-main-2025-oct-nov-dec), not of www.gov.cn; co.fictional stands for a suffix newer than this
    // machine's list, which the release folded by.
    const QStringList oldDomains { "uk.gov", "uk.co.example", "cn.gov", "cn.gov.www", "io.github", "com.www",
        "com.example", "com.google", "de.xn--bcher-kva", "fictional.co", "fictional.co.example", "1.0.0.127" };
    // A domain graph of cc-main-2025-26-nov-dec-jan on: www.gov.uk is a host of its own, so a domain.
    const QStringList newDomains { "uk.gov", "uk.gov.www", "cn.gov", "cn.gov.www", "com.google", "io.github" };
    const QStringList oldHosts { "com.google", "com.example.www", "uk.gov", "com.www", "io.github.user1" };
    const QStringList newHosts { "com.google.www", "com.google", "com.example", "org.example.www", "com.www",
        "uk.gov.www" };
    auto row = [](const char *tag, const QStringList &graph, bool domain, bool kept, const QString &address,
                   const char *node) { QTest::newRow(tag) << graph << domain << kept << address << QString(node); };

    row("old domains: www.gov.uk", oldDomains, true, false, "https://www.gov.uk/", "uk.gov");
    // The candidates end at uk.gov.foo, since gov.uk is a suffix; answering uk.gov would give one
    // body the links of another.
    row("old domains: not a bare suffix", oldDomains, true, false, "https://foo.gov.uk/", "");
    row("old domains: www.gov.cn", oldDomains, true, false, "http://www.gov.cn/", "cn.gov");
    row("old domains: under www.gov.cn", oldDomains, true, false, "http://news.www.gov.cn/", "cn.gov.www");
    row("old domains: private suffix", oldDomains, true, false, "https://user1.github.io/x", "io.github");
    row("old domains: www.com", oldDomains, true, false, "http://www.com/", "com.www");
    // fictional.co.example must be offered before fictional.co, as both are in the graph and the
    // longer one is right.
    row("old domains: newer suffix", oldDomains, true, false, "http://shop.example.co.fictional/",
        "fictional.co.example");
    row("old domains: newer suffix, its own host", oldDomains, true, false, "http://co.fictional/", "fictional.co");
    row("old domains: www and sub-domain", oldDomains, true, false, "http://www.shop.example.co.uk/", "uk.co.example");
    row("old domains: IDN", oldDomains, true, false, QString::fromUtf8("http://www.Bücher.de/"), "de.xn--bcher-kva");
    row("old domains: IP address", oldDomains, true, false, "http://127.0.0.1:8080/", "1.0.0.127");
    row("old domains: IP address not folded", oldDomains, true, false, "http://10.0.0.127/", "");
    // Both uk.gov.www and uk.gov are nodes, so this row fails if the bare name is tried first.
    row("new domains: www.gov.uk", newDomains, true, true, "https://www.gov.uk/", "uk.gov.www");
    row("new domains: gov.uk", newDomains, true, true, "https://gov.uk/", "uk.gov");
    row("new domains: www.gov.cn", newDomains, true, true, "http://www.gov.cn/", "cn.gov.www");
    row("new domains: www.google.com", newDomains, true, true, "https://www.google.com/", "com.google");
    row("new domains: private suffix", newDomains, true, true, "https://user1.github.io/", "io.github");

    row("old hosts: www dropped", oldHosts, false, false, "https://www.google.com/", "com.google");
    row("old hosts: one www of two", oldHosts, false, false, "http://www.www.example.com/", "com.example.www");
    row("old hosts: www.gov.uk", oldHosts, false, false, "https://www.gov.uk/", "uk.gov");
    row("old hosts: www.com", oldHosts, false, false, "http://www.com/", "com.www");
    row("old hosts: private suffix", oldHosts, false, false, "https://user1.github.io/", "io.github.user1");
    row("new hosts: www kept", newHosts, false, true, "https://www.google.com/", "com.google.www");
    // The host as typed goes first, so com.google wins although com.google.www is there too.
    row("new hosts: bare is another host", newHosts, false, true, "https://google.com/", "com.google");
    row("new hosts: www missing, bare there", newHosts, false, true, "https://www.example.com/", "com.example");
    row("new hosts: bare missing, www there", newHosts, false, true, "https://example.org/", "org.example.www");
    row("new hosts: www.com", newHosts, false, true, "http://www.com/", "com.www");
    row("new hosts: www.gov.uk", newHosts, false, true, "https://www.gov.uk/", "uk.gov.www");
    row("new hosts: neither", newHosts, false, true, "https://www.example.net/", "");
}

// Plays the part of an index lookup, with the row's node list in place of an index.
void tst_EngineNames::answers()
{
    QFETCH(QStringList, graph);
    QFETCH(bool, domainLevel);
    QFETCH(bool, keepsWww);
    QFETCH(QString, address);
    QFETCH(QString, node);
    const NameMatcher names;
    QString found;
    for (const std::string &name : names.candidates(address, domainLevel ? GraphLevel::Domain : GraphLevel::Host,
             keepsWww ? WwwNames::Kept : WwwNames::Dropped)) {
        if (graph.contains(QString::fromStdString(name))) {
            found = QString::fromStdString(name);
            // Later candidates may be in the graph as well, and must not replace the better match.
            break;
        }
    }
    // When nothing matched, found is still a null string, which Qt compares equal to the empty one
    // in the row.
    QCOMPARE(found, node);
}

void tst_EngineNames::wwwOfReleaseName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("www");
    // This release and the row below sit on either side of the change, so an error of one release
    // at the boundary shows.
    QTest::newRow("first to keep") << "cc-main-2025-26-nov-dec-jan"
                                   << "kept";
    QTest::newRow("last to drop") << "cc-main-2025-oct-nov-dec"
                                  << "dropped";
    QTest::newRow("later") << "cc-main-2026-mar-apr-may"
                           << "kept";
    QTest::newRow("years spanned, older") << "cc-main-2023-24-sep-nov-feb"
                                          << "dropped";
    // Text after the three months is ignored, so a folder name with its level appended still
    // tells.
    QTest::newRow("folder named after it") << "cc-main-2025-26-dec-jan-feb-host"
                                           << "kept";
    // An empty expectation means no answer at all, which differs from "dropped".
    QTest::newRow("not a release name") << "cc-main-synthetic"
                                        << "";
    QTest::newRow("no months") << "cc-main-2026"
                               << "";
    QTest::newRow("another name") << "my-graph"
                                  << "";
}

// Turns the optional result into text, with no value becoming the empty string of the last three
// rows.
void tst_EngineNames::wwwOfReleaseName()
{
    QFETCH(QString, name);
    QFETCH(QString, www);
    const auto got = wwwOfRelease(name.toStdString());
    QCOMPARE(!got ? QString() : *got == WwwNames::Kept ? QStringLiteral("kept") : QStringLiteral("dropped"), www);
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
    // The labels are a, empty, b and empty; reversed and joined again they give .b..a, so no dot
    // is lost.
    QTest::newRow("empty labels kept") << "a..b."
                                       << ".b..a";
}

// Reversal must be its own inverse, so the second call has to give the name back exactly.
void tst_EngineNames::reverseLabels()
{
    QFETCH(QString, name);
    QFETCH(QString, reversed);
    // The leading :: is needed, as the slot of the same name would otherwise hide the free
    // function.
    const std::string once = ::reverseLabels(name.toStdString());
    QCOMPARE(QString::fromStdString(once), reversed);
    QCOMPARE(QString::fromStdString(::reverseLabels(once)), name);
}

// Needs no display. The include below brings in the moc output, which a Q_OBJECT class defined in
// a .cpp file requires.
QTEST_GUILESS_MAIN(tst_EngineNames)
#include "tst_enginenames.moc"
