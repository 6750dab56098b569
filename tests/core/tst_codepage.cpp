// Windows-1252 byte by byte against the C library's own table, so that a wrong or swapped entry in
// ours cannot hide behind a test that reads the same table.
#include "core/CodePage.h"

#include <QtTest>
#include <cerrno>
#include <iconv.h>

namespace {

// The character iconv gives for one byte, or -1 when it has none (the five bytes Windows leaves
// undefined).
int systemCharOf(unsigned char byte)
{
    iconv_t cd = iconv_open("UTF-16LE", "WINDOWS-1252");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return -2;
    char in[1] = { static_cast<char>(byte) };
    unsigned char out[4] = {};
    char *inPtr = in;
    char *outPtr = reinterpret_cast<char *>(out);
    size_t inLeft = 1, outLeft = sizeof out;
    const size_t done = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (done == static_cast<size_t>(-1))
        return -1;
    return out[0] | (out[1] << 8);
}

} // namespace

class TestCodePage : public QObject
{
    Q_OBJECT

private slots:
    void everyByteMatchesTheSystemTable()
    {
        QVERIFY2(systemCharOf('A') == 'A', "iconv knows no WINDOWS-1252");
        int undefined = 0;
        for (int b = 0; b < 256; ++b) {
            const int expected = systemCharOf(static_cast<unsigned char>(b));
            const char16_t got = CodePage::charOf(static_cast<unsigned char>(b)).unicode();
            if (expected < 0) {
                // Undefined in Windows-1252: read as its C1 control, so that it survives a round trip.
                ++undefined;
                QCOMPARE(int(got), b);
            } else {
                QVERIFY2(int(got) == expected,
                    qPrintable(
                        QStringLiteral("byte 0x%1: U+%2, the system says U+%3")
                            .arg(QString::number(b, 16), QString::number(got, 16), QString::number(expected, 16))));
            }
            QCOMPARE(CodePage::codeOf(got), b);
        }
        QCOMPARE(undefined, 5);
    }

    void wholeRangeRoundTrips()
    {
        QByteArray all(256, Qt::Uninitialized);
        for (int b = 0; b < 256; ++b)
            all[b] = char(b);
        const QString text = CodePage::decode(all);
        QByteArray back;
        QVERIFY(CodePage::encode(text, back));
        QCOMPARE(back, all);
        QCOMPARE(CodePage::encodeLossy(text), all);
    }
};

QTEST_GUILESS_MAIN(TestCodePage)
#include "tst_codepage.moc"
