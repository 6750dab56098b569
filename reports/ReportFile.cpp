#include "reports/ReportFile.h"

#include "core/CodePage.h"
#include "core/RegularFile.h"

#include <QIODevice>
#include <charconv>
#include <cstring>
#include <limits>

namespace {

// A NUL, or one of the five bytes Windows-1252 leaves undefined: no report Save writes holds one,
// so a line with one is no report's line.
constexpr bool isForeignByte(unsigned char b)
{
    return b == 0 || b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
}

struct DecodeTable
{
    char16_t character[256];
    unsigned char foreign[256];
};

constexpr DecodeTable makeDecodeTable()
{
    DecodeTable t {};
    for (int b = 0; b < 256; ++b) {
        t.character[b] = (b >= 0x80 && b < 0xA0) ? CodePage::detail::High[b - 0x80] : char16_t(b);
        t.foreign[b] = isForeignByte(static_cast<unsigned char>(b)) ? 1 : 0;
    }
    return t;
}

constexpr DecodeTable Decode = makeDecodeTable();

// Decodes into the string's own storage, so a reused string costs no allocation per line. Returns
// -1, or the first byte that no report holds; the test costs no branch per byte.
int decodeInto(QByteArrayView bytes, QString &out)
{
    const qsizetype n = bytes.size();
    out.resize(n);
    char16_t *d = reinterpret_cast<char16_t *>(out.data());
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
    unsigned foreign = 0;
    for (qsizetype i = 0; i < n; ++i) {
        d[i] = Decode.character[s[i]];
        foreign |= Decode.foreign[s[i]];
    }
    if (!foreign)
        return -1;
    for (qsizetype i = 0; i < n; ++i) {
        if (Decode.foreign[s[i]])
            return s[i];
    }
    return -1;
}

// Worst case of a number line, for writing lines in place: a sign, 20 digits and a space.
constexpr qsizetype MaxNumberLine = 22;

char *putNumber(char *d, qint64 value)
{
    *d++ = value < 0 ? '-' : ' ';
    // Through the unsigned magnitude, so the most negative value has digits too.
    const quint64 magnitude = value < 0 ? quint64(0) - quint64(value) : quint64(value);
    d = std::to_chars(d, d + 20, magnitude).ptr;
    *d++ = ' ';
    return d;
}

char *putLineEnd(char *d)
{
    *d++ = '\r';
    *d++ = '\n';
    return d;
}

// Reads lines that end at a CR, an LF directly after the CR belonging to the line end. A lone LF is
// an ordinary character. Reads in chunks so a long file never sits in memory twice.
class LineReader
{
public:
    explicit LineReader(QIODevice &device)
        : m_device(device)
    { }

    // True when no byte is left (a pending line-end LF is used up first).
    bool atEnd()
    {
        fill();
        return m_pos >= m_buffer.size();
    }

    bool readLine(QString &line, QString &error)
    {
        ++m_lineNumber;
        if (atEnd()) {
            error = m_error.isEmpty() ? QStringLiteral("the file ends before line %1").arg(m_lineNumber) : m_error;
            return false;
        }
        // Only a line that runs past the buffer is gathered here; most are decoded straight from it.
        QByteArray carried;
        for (;;) {
            const char *from = m_buffer.constData() + m_pos;
            const qsizetype left = m_buffer.size() - m_pos;
            const void *cr = std::memchr(from, '\r', size_t(left));
            const qsizetype length = cr ? static_cast<const char *>(cr) - from : left;
            if (carried.size() + length > ReportLimits::MaxLineBytes) {
                error = QStringLiteral("line %1 is longer than %2 bytes")
                            .arg(m_lineNumber)
                            .arg(ReportLimits::MaxLineBytes);
                return false;
            }
            if (cr && carried.isEmpty()) {
                m_pos += length + 1;
                m_skipLf = true;
                return decoded(decodeInto(QByteArrayView(from, length), line), error);
            }
            carried.append(from, length);
            if (cr) {
                m_pos += length + 1;
                m_skipLf = true;
                break;
            }
            m_pos = m_buffer.size();
            if (!fill() && m_pos >= m_buffer.size())
                break; // the last line may go without a line end
        }
        if (!m_error.isEmpty()) {
            error = m_error;
            return false;
        }
        return decoded(decodeInto(carried, line), error);
    }

    int lineNumber() const { return m_lineNumber; }

    bool decoded(int foreign, QString &error) const
    {
        if (foreign < 0)
            return true;
        error = foreign == 0 ? QStringLiteral("line %1 holds a NUL byte").arg(m_lineNumber)
                             : QStringLiteral("line %1 holds the byte 0x%2, which is no character")
                                   .arg(m_lineNumber)
                                   .arg(QString::number(foreign, 16).toUpper());
        return false;
    }
    // Set when the device failed or the file is too large; the end of the file is then no clean end.
    const QString &error() const { return m_error; }

private:
    // Makes unread bytes available if the device has any; false at the device's end or on an error.
    bool fill()
    {
        for (;;) {
            if (m_skipLf && m_pos < m_buffer.size()) {
                if (m_buffer[m_pos] == '\n')
                    ++m_pos;
                m_skipLf = false;
            }
            if (m_pos < m_buffer.size())
                return true;
            if (!m_error.isEmpty())
                return false;
            if (m_total >= ReportLimits::MaxFileBytes) {
                // One byte more than the limit tells a full-size file from a bigger one.
                char probe;
                if (m_device.read(&probe, 1) == 1)
                    m_error = RegularFile::tooLarge(ReportLimits::MaxFileBytes);
                return false;
            }
            m_buffer.resize(qMin<qint64>(Chunk, ReportLimits::MaxFileBytes - m_total));
            const qint64 n = m_device.read(m_buffer.data(), m_buffer.size());
            m_pos = 0;
            if (n <= 0) {
                m_buffer.clear();
                if (n < 0)
                    m_error = QStringLiteral("read error: %1").arg(m_device.errorString());
                return false;
            }
            m_buffer.resize(n);
            m_total += n;
        }
    }

    static constexpr qint64 Chunk = 64 * 1024;
    QIODevice &m_device;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
    qint64 m_total = 0;
    bool m_skipLf = false;
    int m_lineNumber = 0;
    QString m_error;
};

bool readNumber(
    LineReader &reader, QString &line, qint64 min, qint64 max, const char *what, qint64 &value, QString &error)
{
    if (!reader.readLine(line, error))
        return false;
    if (!ReportFile::parseNumber(line, min, max, value)) {
        error = QStringLiteral("line %1 is no valid %2: \"%3\"")
                    .arg(reader.lineNumber())
                    .arg(QLatin1String(what), line.left(40));
        return false;
    }
    return true;
}

// Every character of a line read is one byte of the file, so its length is its written length.
bool addressFits(const LineReader &reader, const QString &line, QString &error)
{
    if (line.size() <= ReportLimits::MaxAddressLength)
        return true;
    error = QStringLiteral("line %1 holds an address longer than %2 characters")
                .arg(reader.lineNumber())
                .arg(ReportLimits::MaxAddressLength);
    return false;
}

} // namespace

namespace ReportFile {

bool parseNumber(QStringView line, qint64 min, qint64 max, qint64 &value)
{
    qsizetype i = 0;
    const qsizetype n = line.size();
    while (i < n && line[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (line[i] == u'-' || line[i] == u'+'))
        negative = line[i++] == u'-';
    const qsizetype digitsFrom = i;
    // Accumulated as a negative magnitude so the most negative value fits; anything past the range fails.
    qint64 magnitude = 0;
    const qint64 limit = negative ? min : -max;
    while (i < n && line[i] >= u'0' && line[i] <= u'9') {
        const int digit = line[i].unicode() - u'0';
        if (magnitude < (limit + digit) / 10)
            return false;
        magnitude = magnitude * 10 - digit;
        if (magnitude < limit)
            return false;
        ++i;
    }
    if (i == digitsFrom)
        return false;
    while (i < n && line[i] == u' ')
        ++i;
    if (i != n)
        return false;
    const qint64 result = negative ? magnitude : -magnitude;
    if (result < min || result > max)
        return false;
    value = result;
    return true;
}

bool parseBoolean(QStringView line, bool &value)
{
    // The words as the program writes them first: an exact comparison costs far less.
    if (line == u"True" || line == u"False") {
        value = line.size() == 4;
        return true;
    }
    if (line.compare(u"True", Qt::CaseInsensitive) == 0) {
        value = true;
        return true;
    }
    if (line.compare(u"False", Qt::CaseInsensitive) == 0) {
        value = false;
        return true;
    }
    // Any number will do; only zero or not matters, so the digits need not fit a type.
    qsizetype i = 0;
    while (i < line.size() && line[i] == u' ')
        ++i;
    if (i < line.size() && (line[i] == u'-' || line[i] == u'+'))
        ++i;
    const qsizetype digitsFrom = i;
    bool nonZero = false;
    while (i < line.size() && line[i] >= u'0' && line[i] <= u'9')
        nonZero |= line[i++] != u'0';
    if (i == digitsFrom)
        return false;
    while (i < line.size() && line[i] == u' ')
        ++i;
    if (i != line.size())
        return false;
    value = nonZero;
    return true;
}

QByteArray numberLine(qint64 value)
{
    char line[MaxNumberLine];
    return QByteArray(line, putNumber(line, value) - line);
}

bool read(QIODevice &device, ReportContents &contents, QString *error)
{
    contents = ReportContents {};
    contents.HeaderValuesRead = 0;
    LineReader reader(device);
    QString failure;
    auto fail = [&] {
        if (error)
            *error = failure;
        return false;
    };

    QString *const texts[]
        = { &contents.YourURL, &contents.Competitor, &contents.YourTag, nullptr, &contents.CompTag, nullptr };
    for (int i = 0; i < 6; ++i) {
        if (texts[i]) {
            if (!reader.readLine(*texts[i], failure))
                return fail();
            if (i < 2 && !addressFits(reader, *texts[i], failure))
                return fail();
        } else {
            qint64 state = 0;
            QString line;
            if (!readNumber(reader, line, 0, 2, "check box state (0, 1 or 2)", state, failure))
                return fail();
            (i == 3 ? contents.YourState : contents.CompState) = qint16(state);
        }
        contents.HeaderValuesRead = i + 1;
    }

    QString line; // the rank and boolean lines, one string for all
    while (!reader.atEnd()) {
        if (contents.Records.size() >= ReportLimits::MaxRecords) {
            failure = QStringLiteral("the file holds more than %1 records").arg(ReportLimits::MaxRecords);
            return fail();
        }
        LinkRecord &record = contents.Records.emplace_back();
        if (!reader.readLine(record.URL, failure) || !addressFits(reader, record.URL, failure))
            return fail();
        qint64 rank = 0;
        if (!readNumber(reader, line, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max(),
                "PageRank", rank, failure))
            return fail();
        record.PageRank = qint32(rank);
        if (!reader.readLine(line, failure))
            return fail();
        if (!parseBoolean(line, record.IsYours)) {
            failure = QStringLiteral("line %1 is neither True nor False: \"%2\"")
                          .arg(reader.lineNumber())
                          .arg(line.left(40));
            return fail();
        }
    }
    // A read error after the last complete record must not pass for the end of the file.
    if (!reader.error().isEmpty()) {
        failure = reader.error();
        return fail();
    }
    return true;
}

QByteArray toBytes(const ReportContents &contents)
{
    // Room for every line as plain Windows-1252, which nearly every address is, so every byte is
    // written in place.
    qsizetype room = contents.YourURL.size() + contents.Competitor.size() + contents.YourTag.size()
        + contents.CompTag.size() + 2 * MaxNumberLine + 6 * 2;
    for (const LinkRecord &record : contents.Records)
        room += record.URL.size() + MaxNumberLine + 5 + 3 * 2;
    // Beyond that, slack for the worst case of the value about to be written; taken only where a
    // character needs more than a byte, and grown by half when a value could need more than is left.
    qsizetype slack = qMax<qsizetype>(1 << 16, room / 4);
    QByteArray out(room + slack, Qt::Uninitialized);
    char *d = out.data();
    auto text = [&](QStringView value) {
        const qsizetype worst = (ReportText::MaxBytesPerUnit - 1) * value.size();
        if (slack < worst) {
            const qsizetype used = d - out.constData();
            const qsizetype grow = qMax(worst - slack, out.size() / 2);
            out.resize(out.size() + grow);
            d = out.data() + used;
            slack += grow;
        }
        char *const start = d;
        d = ReportText::put(d, value);
        slack -= (d - start) - value.size();
        d = putLineEnd(d);
    };
    text(contents.YourURL);
    text(contents.Competitor);
    text(contents.YourTag);
    d = putLineEnd(putNumber(d, contents.YourState));
    text(contents.CompTag);
    d = putLineEnd(putNumber(d, contents.CompState));
    for (const LinkRecord &record : contents.Records) {
        text(record.URL);
        d = putLineEnd(putNumber(d, record.PageRank));
        const char *word = record.IsYours ? "True" : "False";
        const size_t length = record.IsYours ? 4 : 5;
        std::memcpy(d, word, length);
        d = putLineEnd(d + length);
    }
    out.truncate(d - out.constData());
    return out;
}

bool encode(const ReportContents &contents, QByteArray &bytes, QString *error)
{
    auto fail = [&](const QString &reason) {
        if (error)
            *error = reason;
        bytes.clear();
        return false;
    };
    if (qsizetype(contents.Records.size()) > ReportLimits::MaxRecords)
        return fail(QStringLiteral("the list holds %1 links, more than the %2 a report can hold")
                        .arg(contents.Records.size())
                        .arg(ReportLimits::MaxRecords));
    if (!ReportLimits::addressFits(contents.YourURL))
        return fail(QStringLiteral("the address of your site is longer than the %1 characters a report can hold")
                        .arg(ReportLimits::MaxAddressLength));
    if (!ReportLimits::addressFits(contents.Competitor))
        return fail(QStringLiteral("the competitor's address is longer than the %1 characters a report can hold")
                        .arg(ReportLimits::MaxAddressLength));
    for (const QString *tag : { &contents.YourTag, &contents.CompTag }) {
        if (ReportText::length(*tag) > ReportLimits::MaxLineBytes)
            return fail(QStringLiteral("a count is longer than the %1 bytes a report line can hold")
                            .arg(ReportLimits::MaxLineBytes));
    }
    for (size_t i = 0; i < contents.Records.size(); ++i) {
        if (!ReportLimits::addressFits(contents.Records[i].URL))
            return fail(QStringLiteral("the address of link %1 is longer than the %2 characters a report can hold")
                            .arg(i + 1)
                            .arg(ReportLimits::MaxAddressLength));
    }
    bytes = toBytes(contents);
    if (bytes.size() > ReportLimits::MaxFileBytes)
        return fail(QStringLiteral("the report would take %1 bytes, more than the %2 a report can hold")
                        .arg(bytes.size())
                        .arg(ReportLimits::MaxFileBytes));
    return true;
}

bool write(QIODevice &device, const ReportContents &contents, QString *error)
{
    QByteArray bytes;
    if (!encode(contents, bytes, error))
        return false;
    if (device.write(bytes) != bytes.size()) {
        if (error)
            *error = device.errorString();
        return false;
    }
    return true;
}

} // namespace ReportFile
