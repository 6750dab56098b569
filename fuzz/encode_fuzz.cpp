// URLEncode and the reading of a rank answer on any text. The encoding must decode back to the
// text's Windows-1252 bytes, or fail exactly where the text is too long or has no code; the rank
// read from an answer is always "0" to "10" and follows the last characters of the answer.
#include "core/CodePage.h"
#include "core/SearchQuery.h"
#include "core/URLEncode.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

int hexValue(QChar c)
{
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return -1; // lower-case digits are not what the encoding writes
}

bool isAlnum(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// The bytes an encoded text stands for; false when it holds anything the encoding never writes.
bool decodeQuery(const QString &encoded, QByteArray &bytes)
{
    bytes.clear();
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        const char16_t c = encoded[i].unicode();
        if (c == u'+') {
            bytes += ' ';
        } else if (isAlnum(c)) {
            bytes += char(c);
        } else if (c == u'%' && i + 2 < encoded.size()) {
            const int hi = hexValue(encoded[i + 1]);
            const int lo = hexValue(encoded[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            const int code = hi * 16 + lo;
            // Letters, digits and the space have their own forms and are never escaped.
            if (code == ' ' || isAlnum(char16_t(code)))
                return false;
            bytes += char(code);
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

void checkEncoding(const QString &text)
{
    QString encoded = QStringLiteral("stale");
    QString error;
    const bool ok = URLEncode(text, encoded, &error);
    QByteArray codes;
    const bool representable = CodePage::encode(text, codes);
    check(ok == (text.size() < 32768 && representable));
    check(ok == error.isEmpty());
    if (!ok) {
        check(encoded.isEmpty());
        return;
    }
    QByteArray back;
    check(decodeQuery(encoded, back));
    check(back == codes);

    // The same string as input and output.
    QString same = text;
    check(URLEncode(same, same));
    check(same == encoded);
}

// The rank-answer rule, written out plainly.
QString expectedRank(const QString &body)
{
    QString text;
    for (QChar c : body) {
        if (c != u'\n' && c != u'\r')
            text += c;
    }
    if (text.endsWith(QLatin1String("10")))
        return QStringLiteral("10");
    if (text.isEmpty())
        return QStringLiteral("0");
    const QChar last = text.back();
    return last >= u'0' && last <= u'9' ? QString(last) : QStringLiteral("0");
}

void checkRank(const QString &body)
{
    const QString rank = SearchQuery::ReadRank(body);
    bool number = false;
    const int value = rank.toInt(&number);
    check(number && value >= 0 && value <= 10);
    check(rank == QString::number(value));
    check(rank == expectedRank(body));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses how the rest is read: as the code page, or as raw UTF-16 so that
    // characters outside the code page and lone surrogates come in; and whether it is repeated up to
    // either side of the longest text the encoding takes (rarely: such inputs are slow).
    const QByteArrayView rest(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    QString text;
    if (data[0] & 1)
        text = QString(reinterpret_cast<const QChar *>(rest.data()), rest.size() / 2);
    else
        text = CodePage::decode(rest);

    checkRank(text);
    if ((data[0] & 0x0E) == 0x0E && !text.isEmpty()) {
        const qsizetype length = 32767 + ((data[0] >> 4) & 1);
        QString longText;
        longText.reserve(length);
        while (longText.size() < length)
            longText += text;
        longText.truncate(length);
        checkEncoding(longText);
    } else {
        checkEncoding(text);
    }
    return 0;
}
