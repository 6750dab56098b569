// Choosing the engine when the program starts: --engine HOST:PORT, the environment variable, the
// built-in hosts, and what a bad value gets.
#include "app/EngineChoice.h"

#include <QProcess>
#include <QtTest>
#include <optional>

namespace {
const EngineHosts BuiltIn { "search.built.test", "maps.built.test", "" };

// A test row's option: "<none>" when --engine is not given at all.
std::optional<QString> optionOf(const QString &text)
{
    return text == QLatin1String("<none>") ? std::nullopt : std::optional<QString>(text);
}

#ifdef QUORVANE_PROGRAM
// The real program, offscreen, with the engine variable set to environment ("" as if unset).
void startProgram(QProcess &program, const QStringList &arguments, const QString &environment)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert(QString::fromLatin1(Engine::EnvironmentVariable), environment);
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(QUORVANE_PROGRAM), arguments);
}
#endif
} // namespace

class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    void choose_data();
    void choose();
    void goodAddress_data();
    void goodAddress();
    void badAddress_data();
    void badAddress();
    void errorShowsTheValueHarmlessly();
    void programRefusesABadEngine_data();
    void programRefusesABadEngine();
    void programStartsWithAGoodEngine_data();
    void programStartsWithAGoodEngine();
};

void TestStartup::choose_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("host"); // every one of the three; "" for the built-in ones
    QTest::addColumn<QString>("errorStart");

    QTest::newRow("neither") << "<none>"
                             << "" << true << ""
                             << "";
    QTest::newRow("option") << "127.0.0.1:48240"
                            << "" << true << "127.0.0.1:48240"
                            << "";
    QTest::newRow("environment") << "<none>"
                                 << "engine.lan:8080" << true << "engine.lan:8080"
                                 << "";
    QTest::newRow("option wins") << "127.0.0.1:48241"
                                 << "engine.lan:8080" << true << "127.0.0.1:48241"
                                 << "";
    QTest::newRow("option wins over a bad variable") << "127.0.0.1:48241"
                                                     << "nonsense" << true << "127.0.0.1:48241"
                                                     << "";
    QTest::newRow("a bad option does not fall back") << "nonsense"
                                                     << "engine.lan:8080" << false << ""
                                                     << "--engine \"nonsense\": ";
    QTest::newRow("bad variable") << "<none>"
                                  << "engine.lan" << false << ""
                                  << "QUORVANE_ENGINE \"engine.lan\": ";
    QTest::newRow("empty option") << ""
                                  << "" << false << ""
                                  << "--engine \"\": ";
}

void TestStartup::choose()
{
    QFETCH(QString, option);
    QFETCH(QString, environment);
    QFETCH(bool, ok);
    QFETCH(QString, host);
    QFETCH(QString, errorStart);

    const EngineChoice choice = Engine::Choose(optionOf(option), environment, BuiltIn);
    QCOMPARE(choice.ok, ok);
    if (!ok) {
        QVERIFY2(choice.error.startsWith(errorStart), qPrintable(choice.error));
        QVERIFY2(choice.error.endsWith("give HOST:PORT, for example 127.0.0.1:8765"), qPrintable(choice.error));
        return;
    }
    QVERIFY(choice.error.isEmpty());
    if (host.isEmpty()) {
        QCOMPARE(choice.hosts.SearchEngineHost, BuiltIn.SearchEngineHost);
        QCOMPARE(choice.hosts.SearchEngineMapsHost, BuiltIn.SearchEngineMapsHost);
        QCOMPARE(choice.hosts.RankHost, QString());
    } else {
        // One engine answers all three.
        QCOMPARE(choice.hosts.SearchEngineHost, host);
        QCOMPARE(choice.hosts.SearchEngineMapsHost, host);
        QCOMPARE(choice.hosts.RankHost, host);
    }
}

void TestStartup::goodAddress_data()
{
    QTest::addColumn<QString>("address");
    for (const char *address : { "127.0.0.1:8765", "localhost:1", "engine.example.test:65535", "Engine-2.LAN:80",
             "a.b-c.d:08080", "[::1]:8080", "[2001:db8::1]:443", "[::ffff:127.0.0.1]:80", "xn--bcher-kva.test:80" })
        QTest::newRow(address) << QString::fromLatin1(address);
    QTest::newRow("63-character label") << QString(63, u'a') + ".test:80";
    QTest::newRow("253-character name") << (QString(63, u'a') + u'.').repeated(3) + QString(61, u'b') + ":80";
}

void TestStartup::goodAddress()
{
    QFETCH(QString, address);
    QCOMPARE(Engine::CheckAddress(address), QString());
}

void TestStartup::badAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("reason");

    const QString port = "the port must be a number from 1 to 65535";
    const QString name
        = "not a host name (letters, digits and hyphens, in labels of 1 to 63 characters joined by dots)";
    QTest::newRow("empty") << ""
                           << "no engine address";
    QTest::newRow("no port") << "127.0.0.1"
                             << "no port";
    QTest::newRow("empty port") << "127.0.0.1:" << port;
    QTest::newRow("port 0") << "127.0.0.1:0" << port;
    QTest::newRow("port 65536") << "127.0.0.1:65536" << port;
    QTest::newRow("port with sign") << "127.0.0.1:+80" << port;
    QTest::newRow("port with letters") << "127.0.0.1:8a" << port;
    QTest::newRow("six-digit port") << "127.0.0.1:000080" << port;
    QTest::newRow("path after the port") << "engine.test:80/search" << port;
    QTest::newRow("query after the port") << "engine.test:80?q=1" << port;
    QTest::newRow("fragment after the port") << "engine.test:80#x" << port;
    QTest::newRow("no host") << ":80"
                             << "no host";
    QTest::newRow("scheme") << "http://engine.test:80" << name;
    QTest::newRow("user part") << "user@engine.test:80" << name;
    QTest::newRow("path in the host") << "engine.test/x:80" << name;
    QTest::newRow("escape in the host") << "engine%2Etest:80" << name;
    QTest::newRow("space") << "engine test:80" << name;
    QTest::newRow("line break") << "engine.test\r\nX-Evil: 1:80" << name;
    QTest::newRow("not ASCII") << QStringLiteral("b\u00FCcher.test:80") << name;
    QTest::newRow("empty label") << "engine..test:80" << name;
    QTest::newRow("trailing dot") << "engine.test.:80" << name;
    QTest::newRow("leading hyphen") << "-engine.test:80" << name;
    QTest::newRow("trailing hyphen") << "engine-.test:80" << name;
    QTest::newRow("64-character label") << QString(64, u'a') + ".test:80" << name;
    QTest::newRow("254-character name") << (QString(63, u'a') + u'.').repeated(3) + QString(62, u'b') + ":80"
                                        << "the host name is longer than 253 characters";
    QTest::newRow("far too long") << QString(5000, u'a') + ":80"
                                  << "the address is too long";
    QTest::newRow("short IPv4") << "10.1:80"
                                << "not a whole IPv4 address";
    QTest::newRow("IPv4 out of range") << "256.1.1.1:80"
                                       << "not a whole IPv4 address";
    QTest::newRow("bare IPv6") << "::1:80"
                               << "an IPv6 address goes in brackets, as in [::1]:8765";
    QTest::newRow("IPv6 without port") << "[::1]"
                                       << "no port after the IPv6 address";
    QTest::newRow("IPv6 without colon") << "[::1]80"
                                        << "no port after the IPv6 address";
    QTest::newRow("IPv6 unclosed") << "[::1:80"
                                   << "the IPv6 address has no closing \"]\"";
    QTest::newRow("IPv6 zone") << "[fe80::1%eth0]:80"
                               << "not an IPv6 address";
    QTest::newRow("IPv6 with a path") << "[::1/x]:80"
                                      << "not an IPv6 address";
    QTest::newRow("not IPv6") << "[zz::1]:80"
                              << "not an IPv6 address";
    QTest::newRow("IPv6 with a bad port") << "[::1]:99999" << port;
}

void TestStartup::badAddress()
{
    QFETCH(QString, address);
    QFETCH(QString, reason);
    QCOMPARE(Engine::CheckAddress(address), reason);
}

// The message goes to a terminal: a control character in the value is shown, not sent; a huge
// value is cut.
void TestStartup::errorShowsTheValueHarmlessly()
{
    const EngineChoice escape = Engine::Choose(QStringLiteral("x\x1b[2J:80"), {}, BuiltIn);
    QVERIFY(!escape.ok);
    QVERIFY2(escape.error.startsWith("--engine \"x\\x1b[2J:80\": "), qPrintable(escape.error));

    const EngineChoice huge = Engine::Choose(QString(5000, u'a'), {}, BuiltIn);
    QVERIFY(!huge.ok);
    QVERIFY2(huge.error.size() < 300, qPrintable(huge.error));
    QVERIFY(huge.error.startsWith("--engine \"" + QString(80, u'a') + "...\": "));
}

void TestStartup::programRefusesABadEngine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QString>("message");

    QTest::newRow("option") << QStringList { "--engine", "127.0.0.1" } << ""
                            << "quorvane: --engine \"127.0.0.1\": no port; give HOST:PORT, for example 127.0.0.1:8765";
    QTest::newRow("option with =") << QStringList { "--engine=a/b:1" } << ""
                                   << "quorvane: --engine \"a/b:1\": not a host name (letters, digits and hyphens, "
                                      "in labels of 1 to 63 characters joined by dots); give HOST:PORT, for "
                                      "example 127.0.0.1:8765";
    QTest::newRow("variable") << QStringList {} << "127.0.0.1:0"
                              << "quorvane: QUORVANE_ENGINE \"127.0.0.1:0\": the port must be a number from 1 to "
                                 "65535; give HOST:PORT, for example 127.0.0.1:8765";
    QTest::newRow("bad option, good variable") << QStringList { "--engine", "x" } << "127.0.0.1:48242"
                                               << "quorvane: --engine \"x\": no port; give HOST:PORT, for example "
                                                  "127.0.0.1:8765";
}

void TestStartup::programRefusesABadEngine()
{
#ifndef QUORVANE_PROGRAM
    QSKIP("the program is not built in this configuration");
#else
    QFETCH(QStringList, arguments);
    QFETCH(QString, environment);
    QFETCH(QString, message);

    QProcess program;
    startProgram(program, arguments, environment);
    QVERIFY2(program.waitForFinished(30000), "the program kept running with a bad engine address");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 2);
    const QStringList lines = QString::fromLocal8Bit(program.readAllStandardError()).split(u'\n');
    QVERIFY2(lines.contains(message), qPrintable(lines.join(u'\n')));
    QCOMPARE(program.readAllStandardOutput(), QByteArray());
#endif
}

void TestStartup::programStartsWithAGoodEngine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("environment");
    QTest::newRow("option") << QStringList { "--engine", "127.0.0.1:48243" } << "";
    QTest::newRow("variable") << QStringList {} << "[::1]:48243";
    QTest::newRow("good option, bad variable") << QStringList { "--engine=localhost:48243" } << "nonsense";
}

// A good choice opens the window and waits for the user, as without one.
void TestStartup::programStartsWithAGoodEngine()
{
#ifndef QUORVANE_PROGRAM
    QSKIP("the program is not built in this configuration");
#else
    QFETCH(QStringList, arguments);
    QFETCH(QString, environment);

    QProcess program;
    startProgram(program, arguments, environment);
    QVERIFY(program.waitForStarted());
    QVERIFY2(!program.waitForFinished(1500), program.readAllStandardError().constData());
    program.terminate();
    if (!program.waitForFinished(10000)) {
        program.kill();
        program.waitForFinished();
    }
    QVERIFY(!program.readAllStandardError().contains("quorvane: "));
#endif
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
