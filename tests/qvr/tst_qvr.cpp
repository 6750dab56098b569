// The rank library's address form and bound, the host the program gives it, and the loader's failures.
#include "BuildSettings.h"
#include "core/ProgramFolder.h"
#include "platform/RankLibraryLoader.h"

#include <QLibrary>
#include <QtTest>
#include <cstring>

namespace {

// This must be, character for character, what the library puts between host and page; a change
// there has to be repeated here. It is 48 characters long.
const QByteArray Path = "/tbr?client=navclient-auto&features=Rank&q=info:";

QByteArray expectedFor(const QByteArray &host, const QByteArray &url)
{
    // The page's address is added as it is given. The library neither escapes nor decodes it, so
    // rows must hold it already escaped.
    return "http://" + host + Path + url;
}

QByteArray textOf(const QByteArray &buffer)
{
    // The length is limited by the size of the buffer, so a buffer without a terminator is
    // returned whole instead of being read past its end.
    return QByteArray(buffer.constData(), qsizetype(qstrnlen(buffer.constData(), size_t(buffer.size()))));
}

using RankFunction = int (*)(const char *, char *);
using SetHostFunction = int (*)(const char *);

// `resolve` loads the library if needed and gives null on failure, which callers must check. The
// function stays valid after `library` is gone, since a `QLibrary` does not unload when it is
// destroyed.
RankFunction rawFunction(const QString &file)
{
    QLibrary library(ProgramFolder() + file);
    return reinterpret_cast<RankFunction>(library.resolve("GetGoogleRank"));
}

SetHostFunction rawSetHost()
{
    // This names the same library file as the raw rank function's tests use, so a host set here is
    // the one their next call puts in the address.
    QLibrary library(ProgramFolder() + QVR_LIBRARY);
    return reinterpret_cast<SetHostFunction>(library.resolve("SetRankHost"));
}

// The longest host the library takes.
const QByteArray LongestHost = QByteArray(265, 'h') + ":65535";

} // namespace

// The host set in the library outlasts a single test, so the tests that call it directly set the
// host before they rely on it. The others go through a loader, which brings its own.
class TestQvr : public QObject
{
    Q_OBJECT
private slots:
    void addressForm_data();
    void addressForm();
    void bufferBound_data();
    void bufferBound();
    void eachLoaderItsOwnHost();
    void libraryRefusesHost_data();
    void libraryRefusesHost();
    void loaderWithRefusedHost();
    void olderLibraryKeepsItsHost();
    void loaderPadsShortBuffer();
    void loaderFailures_data();
    void loaderFailures();
    void loaderDefaultPath();
};

void TestQvr::addressForm_data()
{
    QTest::addColumn<QByteArray>("runTimeHost"); // given to the loader; empty for none
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("url");

    // Rows without a run-time host expect the host from the build settings, so they hold for
    // whatever host the build was given.
    const QByteArray built = BuildSettings::RankHost;
    const QByteArray page = "http%3A%2F%2Fwww%2Esunny%2Dacre%2Etest%2Flinks%2Ehtml";
    QTest::newRow("page") << QByteArray() << built << page;
    QTest::newRow("special block") << QByteArray() << built << QByteArray("N%2FA");
    // Without a page the address just ends after "info:"; an empty page is not an error.
    QTest::newRow("empty") << QByteArray() << built << QByteArray();
    QTest::newRow("run-time host") << QByteArray("127.0.0.1:48240") << QByteArray("127.0.0.1:48240") << page;
    QTest::newRow("run-time IPv6 host") << QByteArray("[::1]:48241") << QByteArray("[::1]:48241")
                                        << QByteArray("N%2FA");
    QTest::newRow("run-time name") << QByteArray("Link-Engine.lan:8080") << QByteArray("Link-Engine.lan:8080") << page;
    QTest::newRow("longest run-time host") << LongestHost << LongestHost << page;
}

void TestQvr::addressForm()
{
    QFETCH(QByteArray, runTimeHost);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, url);

    RankLibraryLoader loader(ProgramFolder() + QVR_LIBRARY, runTimeHost);
    // The buffer is filled with spaces so that a byte the library has not written can be told from
    // its terminator or text.
    QByteArray buffer(1024, ' ');
    QVERIFY2(loader.GetGoogleRank(url, buffer), qPrintable(loader.ErrorString()));
    QCOMPARE(buffer.size(), 1024);
    const QByteArray expected = expectedFor(host, url);
    QCOMPARE(textOf(buffer), expected);
    // Nothing beyond the terminator is touched.
    QCOMPARE(buffer.mid(expected.size() + 1), QByteArray(1024 - expected.size() - 1, ' '));
}

void TestQvr::bufferBound_data()
{
    QTest::addColumn<QByteArray>("host"); // set before the call; empty for the built-in one
    QTest::addColumn<int>("urlLength");
    // This is the length of an address without its page. For the longest host it is 7 + 271 + 48 =
    // 326, so a page of 697 characters fills the 1,023 and one of 698 is a character too many.
    const int fixed = int(expectedFor(BuildSettings::RankHost, {}).size());
    QTest::newRow("fills 1,023") << QByteArray() << 1023 - fixed;
    QTest::newRow("one too many") << QByteArray() << 1024 - fixed;
    QTest::newRow("far too long") << QByteArray() << 5000;
    const int fixedLongest = int(expectedFor(LongestHost, {}).size());
    QTest::newRow("longest host, fills 1,023") << LongestHost << 1023 - fixedLongest;
    QTest::newRow("longest host, one too many") << LongestHost << 1024 - fixedLongest;
    QTest::newRow("longest host, far too long") << LongestHost << 5000;
}

// Called straight, with guard bytes after the 1,024: a write past the bound would show in them.
void TestQvr::bufferBound()
{
    QFETCH(QByteArray, host);
    QFETCH(int, urlLength);
    const RankFunction function = rawFunction(QVR_LIBRARY);
    const SetHostFunction setHost = rawSetHost();
    QVERIFY(function);
    QVERIFY(setHost);
    // The host is set even for rows without one: null brings back the built-in host in case an
    // earlier call has left another.
    QCOMPARE(setHost(host.isEmpty() ? nullptr : host.constData()), 1);

    QByteArray url(urlLength, 'u');
    QByteArray memory(1024 + 64, '#');
    function(url.constData(), memory.data());

    const QByteArray full = expectedFor(host.isEmpty() ? QByteArray(BuildSettings::RankHost) : host, url);
    // Without a terminator in the first 1,024 bytes this gives 1024, which the next check reports.
    const int written = int(qstrnlen(memory.constData(), 1024));
    QVERIFY2(written < 1024, "no terminator inside the buffer");
    // An address that is too long is cut to 1,023 characters, not refused, and the last byte is
    // left for the terminator.
    QCOMPARE(written, int(qMin<qsizetype>(full.size(), 1023)));
    // What remains after the cut must be the beginning of the full address, so host and parameters
    // are complete and only the page is shortened.
    QCOMPARE(memory.left(written), full.left(written));
    QCOMPARE(memory.mid(1024), QByteArray(64, '#'));
    if (written < 1023)
        QCOMPARE(memory.mid(written + 1, 1024 - written - 1), QByteArray(1024 - written - 1, '#'));
}

// The host lives in the library, shared by every loader of it: each loader's calls still name the
// loader's own host, and a loader without one the built-in host.
void TestQvr::eachLoaderItsOwnHost()
{
    RankLibraryLoader first(ProgramFolder() + QVR_LIBRARY, "127.0.0.1:48242");
    RankLibraryLoader builtIn(ProgramFolder() + QVR_LIBRARY);
    RankLibraryLoader second(ProgramFolder() + QVR_LIBRARY, "engine.test:48243");
    QByteArray buffer(1024, ' ');
    // The second round matters for `first`: its call now follows one of `second`, so it fails if a
    // loader sets its host only once.
    for (int round = 0; round < 2; ++round) {
        QVERIFY(first.GetGoogleRank("a", buffer));
        QCOMPARE(textOf(buffer), expectedFor("127.0.0.1:48242", "a"));
        QVERIFY(builtIn.GetGoogleRank("b", buffer));
        QCOMPARE(textOf(buffer), expectedFor(BuildSettings::RankHost, "b"));
        QVERIFY(second.GetGoogleRank("c", buffer));
        QCOMPARE(textOf(buffer), expectedFor("engine.test:48243", "c"));
    }
}

void TestQvr::libraryRefusesHost_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::newRow("path") << QByteArray("engine.test/x:80");
    QTest::newRow("query") << QByteArray("engine.test:80?q=");
    QTest::newRow("fragment") << QByteArray("engine.test#:80");
    QTest::newRow("user part") << QByteArray("me@engine.test:80");
    QTest::newRow("escape") << QByteArray("engine%2Etest:80");
    QTest::newRow("space") << QByteArray("engine test:80");
    QTest::newRow("line break") << QByteArray("engine.test:80\r\nX: 1");
    // The literal is split because "c" is a hexadecimal digit and would otherwise be read as part
    // of the escape.
    QTest::newRow("high byte") << QByteArray("b\xFC"
                                             "cher.test:80");
    // LongestHost has 271 characters, so this one has 272, the first length that is refused.
    QTest::newRow("one too long") << LongestHost + 'x';
    QTest::newRow("far too long") << QByteArray(5000, 'h');
}

// The library checks for itself whatever host it is handed: a refused one changes nothing.
void TestQvr::libraryRefusesHost()
{
    QFETCH(QByteArray, host);
    const RankFunction function = rawFunction(QVR_LIBRARY);
    const SetHostFunction setHost = rawSetHost();
    QVERIFY(function);
    QVERIFY(setHost);

    // A host other than the built-in one is set first. The address afterwards then shows that the
    // refused host neither took effect nor reset the library.
    QCOMPARE(setHost("127.0.0.1:48244"), 1);
    QCOMPARE(setHost(host.constData()), 0);
    QByteArray buffer(1024, ' ');
    function("u", buffer.data());
    QCOMPARE(textOf(buffer), expectedFor("127.0.0.1:48244", "u"));

    // Null and empty go back to the built-in host.
    QCOMPARE(setHost(""), 1);
    function("u", buffer.data());
    QCOMPARE(textOf(buffer), expectedFor(BuildSettings::RankHost, "u"));
    // The host is set again so that the null call has something to undo; after the empty text the
    // library was back at the built-in host already.
    QCOMPARE(setHost("127.0.0.1:48244"), 1);
    QCOMPARE(setHost(nullptr), 1);
    function("u", buffer.data());
    QCOMPARE(textOf(buffer), expectedFor(BuildSettings::RankHost, "u"));
}

// A host the library will not take is a call that cannot be made, never an address to another host.
void TestQvr::loaderWithRefusedHost()
{
    // Making the loader gives no sign of the refusal; it shows in the result of the call and in
    // the error text.
    RankLibraryLoader loader(ProgramFolder() + QVR_LIBRARY, "engine.test/evil:80");
    QByteArray buffer(1024, ' ');
    QVERIFY(!loader.GetGoogleRank("x", buffer));
    QVERIFY2(
        loader.ErrorString().contains("refused the rank host engine.test/evil:80"), qPrintable(loader.ErrorString()));
    // The buffer is unchanged, so a caller that overlooked the result would not find an address in
    // it.
    QCOMPARE(buffer, QByteArray(1024, ' '));
}

// A library without SetRankHost still gives its addresses, with its own host, and says so once.
void TestQvr::olderLibraryKeepsItsHost()
{
    const QString path = ProgramFolder() + "libqvr-fixedhost.so";
    RankLibraryLoader loader(path, "127.0.0.1:48245");
    QByteArray buffer(1024, ' ');
    // The expected warning must be announced before the call that causes it and must match in
    // full; the test fails if it does not come.
    QTest::ignoreMessage(QtWarningMsg,
        qPrintable(path + " cannot be given a rank host; its rank addresses name the host it was built with"));
    QVERIFY2(loader.GetGoogleRank("x", buffer), qPrintable(loader.ErrorString()));
    QCOMPARE(textOf(buffer), expectedFor("fixed.test", "x"));
    QVERIFY(loader.GetGoogleRank("y", buffer));
    QCOMPARE(textOf(buffer), expectedFor("fixed.test", "y"));
    // Not being able to set the host is a warning only, so a call that succeeds leaves no error
    // text.
    QVERIFY(loader.ErrorString().isEmpty());
}

void TestQvr::loaderPadsShortBuffer()
{
    RankLibraryLoader loader(ProgramFolder() + QVR_LIBRARY);
    // The buffer has 10 bytes where the library may write 1,024, so the loader has to enlarge it
    // before the call. The page of 3,000 characters makes the library use the full length, down to
    // the terminator at 1023.
    QByteArray buffer(10, ' ');
    const QByteArray url(3000, 'v');
    QVERIFY(loader.GetGoogleRank(url, buffer));
    QCOMPARE(buffer.size(), 1024);
    QCOMPARE(buffer.at(1023), '\0');
    QVERIFY(textOf(buffer).startsWith("http://"));
}

void TestQvr::loaderFailures_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("missing library") << ProgramFolder() + "libqvr-absent.so";
    // This library loads, so the failure comes only when the function is looked up.
    QTest::newRow("missing export") << ProgramFolder() + "libqvr-noexport.so";
    // The test's own source file serves as a file that exists but cannot be loaded.
    QTest::newRow("not a library") << QFINDTESTDATA("tst_qvr.cpp");
}

void TestQvr::loaderFailures()
{
    QFETCH(QString, path);
    RankLibraryLoader loader(path);
    QByteArray buffer(1024, ' ');
    QVERIFY(!loader.GetGoogleRank("x", buffer));
    QVERIFY(!loader.ErrorString().isEmpty());
    // A failed call must leave the caller's buffer as it was.
    QCOMPARE(buffer, QByteArray(1024, ' '));
    // It keeps failing, and says so, on a later call too.
    QVERIFY(!loader.GetGoogleRank("x", buffer));
}

void TestQvr::loaderDefaultPath()
{
    // With no arguments the loader looks for "libqvr.so" in the program's folder and uses the
    // built-in host, so the library has to lie beside the test program.
    RankLibraryLoader loader;
    QCOMPARE(loader.LibraryPath(), ProgramFolder() + "libqvr.so");
    QByteArray buffer(1024, ' ');
    QVERIFY(loader.GetGoogleRank("a", buffer));
    QCOMPARE(textOf(buffer), expectedFor(BuildSettings::RankHost, "a"));
}

QTEST_GUILESS_MAIN(TestQvr)
#include "tst_qvr.moc"
