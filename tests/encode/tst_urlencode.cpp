// Query encoding: only ASCII letters and digits survive, codes come from Windows-1252.
#include "InspectRunner.h"
#include "core/CodePage.h"
#include "core/URLEncode.h"

#include <QtTest>

// Runs URLEncode over tables of input and expected output, then checks the same rules through the
// inspect tool's encode command. Together the slots cover the contract: one character or a
// three-character escape for each input character, an emptied output and an error text on failure,
// and a limit counted on the input. Each `_data` slot fills the rows for the slot of the same
// name, which QtTest then runs once a row. No state passes between slots, so they may run alone or
// in any order.
class TestUrlEncode : public QObject
{
    Q_OBJECT
private slots:
    void encodes_data();
    void encodes();
    void everyCodeRoundTrips();
    void rejects_data();
    void rejects();
    void lengthLimit_data();
    void lengthLimit();
    void sameStringInAndOut();
    void inspectCommand_data();
    void inspectCommand();
};

// The "range edges" row takes the neighbours of the three kept ranges: "/" and ":" around the
// digits, "@" and "[" around the capitals, "`" and "{" around the small letters. A comparison that
// is off by one in either direction fails there.
void TestUrlEncode::encodes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("space") << "a b"
                           << "a+b";
    QTest::newRow("letters and digits") << "Ab9"
                                        << "Ab9";
    QTest::newRow("unreserved punctuation") << "a-b.c"
                                            << "a%2Db%2Ec";
    QTest::newRow("slash") << "/"
                           << "%2F";
    QTest::newRow("colon") << ":"
                           << "%3A";
    QTest::newRow("tilde") << "~"
                           << "%7E";
    QTest::newRow("underscore") << "_"
                                << "%5F";
    QTest::newRow("tab") << "\t"
                         << "%09";
    QTest::newRow("line feed") << "\n"
                               << "%0A";
    QTest::newRow("nul") << QString(QChar(0)) << "%00";
    QTest::newRow("range edges") << "/09:@AZ[`az{"
                                 << "%2F09%3A%40AZ%5B%60az%7B";
    QTest::newRow("plus is escaped") << "a+b"
                                     << "a%2Bb";
    QTest::newRow("percent is escaped") << "100%"
                                        << "100%25";
    QTest::newRow("e acute") << QString(QChar(0xE9)) << "%E9";
    QTest::newRow("y diaeresis") << QString(QChar(0xFF)) << "%FF";
    QTest::newRow("euro from the code page") << QString(QChar(0x20AC)) << "%80";
    QTest::newRow("Y diaeresis from the code page") << QString(QChar(0x0178)) << "%9F";
    QTest::newRow("non-breaking space is not a space") << QString(QChar(0xA0)) << "%A0";
    QTest::newRow("address") << "http://www.example.com/a b?x=1&y=2"
                             << "http%3A%2F%2Fwww%2Eexample%2Ecom%2Fa+b%3Fx%3D1%26y%3D2";
}

void TestUrlEncode::encodes()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // The output string starts out filled, so an encoder that appended to it instead of replacing
    // it would fail, even on the empty row.
    QString encoded = QStringLiteral("left over");
    QString error;
    QVERIFY2(URLEncode(text, encoded, &error), qPrintable(error));
    QCOMPARE(encoded, expected);
}

// Whatever the code, decoding the escapes through the code page gives the character back.
void TestUrlEncode::everyCodeRoundTrips()
{
    for (int code = 0; code < 256; ++code) {
        const QString text(CodePage::charOf(uchar(code)));
        QString encoded;
        QVERIFY2(URLEncode(text, encoded), qPrintable(QString::number(code)));
        const bool alnum = (code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z');
        // Code 65 ("A") stays one character and code 32 becomes a single "+", while code 43 ("+")
        // becomes the three characters "%2B".
        QCOMPARE(encoded.size(), (alnum || code == ' ') ? 1 : 3);
        QByteArray raw = encoded.toLatin1();
        // This has to come before the percent decoding: a "+" here can only stand for a space, but
        // after decoding, the "%2B" of a real plus would be turned into a space too.
        raw.replace('+', ' ');
        QCOMPARE(CodePage::decode(QByteArray::fromPercentEncoding(raw)), text);
    }
}

// Every row holds a character with no Windows-1252 code. Two rows put valid characters in front of
// it, so that a half-finished result would show up in the output.
void TestUrlEncode::rejects_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("greek") << QString("ab") + QChar(0x03A9);
    QTest::newRow("cjk") << QString(QChar(0x4E2D));
    QTest::newRow("emoji outside the BMP") << QString::fromUtf8("x\xF0\x9F\x98\x80");
    QTest::newRow("unpaired surrogate") << QString(QChar(0xD800));
    QTest::newRow("lacking character after valid ones") << QString("http://a.b/") + QChar(0x0141);
}

void TestUrlEncode::rejects()
{
    QFETCH(QString, text);
    QString encoded = QStringLiteral("left over");
    QString error;
    QVERIFY(!URLEncode(text, encoded, &error));
    // A caller that ignores the return value gets an empty string, never the part encoded before
    // the bad character.
    QVERIFY(encoded.isEmpty());
    QVERIFY(!error.isEmpty());
    // Without an error text the answer is the same.
    QVERIFY(!URLEncode(text, encoded));
}

void TestUrlEncode::lengthLimit_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("ok");
    // The two rows at the boundary differ by one character, so the limit is pinned to exactly
    // 32,767 accepted and 32,768 refused.
    QTest::newRow("32,767 characters") << 32767 << true;
    QTest::newRow("32,768 characters") << 32768 << false;
    QTest::newRow("40,000 characters") << 40000 << false;
}

void TestUrlEncode::lengthLimit()
{
    QFETCH(int, length);
    QFETCH(bool, ok);
    QString encoded;
    QString error;
    QCOMPARE(URLEncode(QString(length, u'a'), encoded, &error), ok);
    QCOMPARE(encoded.size(), ok ? length : 0);
    QCOMPARE(error.isEmpty(), ok);
    // Escapes triple the output, the limit still counts input characters.
    QCOMPARE(URLEncode(QString(length, u'.'), encoded), ok);
    // For the longest accepted input this is 32,767 * 3 = 98,301 characters, well past the limit
    // itself.
    QCOMPARE(encoded.size(), ok ? length * 3 : 0);
}

// Input and output may be the same string: "a b/c" must still be read to its end while its own
// result, two characters longer, replaces it. The failing case must empty the string as well.
void TestUrlEncode::sameStringInAndOut()
{
    QString s = QStringLiteral("a b/c");
    QVERIFY(URLEncode(s, s));
    QCOMPARE(s, QStringLiteral("a+b%2Fc"));
    QString bad = QString(QChar(0x03A9));
    QVERIFY(!URLEncode(bad, bad));
    QVERIFY(bad.isEmpty());
}

// Exit code 0 goes with an encoded line, 1 with a text that cannot be encoded, and 2 with a wrong
// number of arguments. An empty text is a valid argument and prints just the line end, unlike a
// missing one.
void TestUrlEncode::inspectCommand_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");
    QTest::newRow("address") << QStringList { "encode", "http://a.test/x y" } << 0
                             << QByteArray("http%3A%2F%2Fa%2Etest%2Fx+y\n");
    QTest::newRow("euro") << QStringList { "encode", QString(QChar(0x20AC)) } << 0 << QByteArray("%80\n");
    QTest::newRow("empty text") << QStringList { "encode", "" } << 0 << QByteArray("\n");
    QTest::newRow("lacking character") << QStringList { "encode", QString(QChar(0x03A9)) } << 1 << QByteArray();
    QTest::newRow("too long") << QStringList { "encode", QString(32768, u'a') } << 1 << QByteArray();
    QTest::newRow("no text") << QStringList { "encode" } << 2 << QByteArray();
    QTest::newRow("two texts") << QStringList { "encode", "a", "b" } << 2 << QByteArray();
}

void TestUrlEncode::inspectCommand()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    InspectOptions options;
    options.timeoutMs = 10000;
    const InspectRun run = runInspect(args, options);
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(run.out, output);
    // A failure says why on standard error; success says nothing there.
    QCOMPARE(run.err.isEmpty(), exitCode == 0);
}

QTEST_APPLESS_MAIN(TestUrlEncode)
#include "tst_urlencode.moc"
