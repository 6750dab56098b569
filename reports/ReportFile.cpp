#include "reports/ReportFile.h"

#include "platform/CodePage.h"

#include <QIODevice>
#include <limits>

namespace {

const QByteArray CrLf = QByteArrayLiteral("\r\n");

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
        QByteArray bytes;
        for (;;) {
            const qsizetype cr = m_buffer.indexOf('\r', m_pos);
            const qsizetype end = cr < 0 ? m_buffer.size() : cr;
            if (bytes.size() + (end - m_pos) > ReportLimits::MaxLineBytes) {
                error = QStringLiteral("line %1 is longer than %2 bytes")
                            .arg(m_lineNumber)
                            .arg(ReportLimits::MaxLineBytes);
                return false;
            }
            bytes.append(m_buffer.constData() + m_pos, end - m_pos);
            if (cr >= 0) {
                m_pos = cr + 1;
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
        line = CodePage::decode(bytes);
        return true;
    }

    int lineNumber() const { return m_lineNumber; }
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
                    m_error = QStringLiteral("the file is larger than %1 bytes").arg(ReportLimits::MaxFileBytes);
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

bool readNumber(LineReader &reader, qint64 min, qint64 max, const char *what, qint64 &value, QString &error)
{
    QString line;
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

void appendText(QByteArray &out, const QString &value)
{
    QByteArray bytes = CodePage::encodeLossy(value);
    if (bytes.contains('\r') || bytes.contains('\n'))
        bytes.replace("\r", "%0D").replace("\n", "%0A");
    out += bytes;
    out += CrLf;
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
    QByteArray out(value < 0 ? "-" : " ");
    // Through the unsigned magnitude, so the most negative value has digits too.
    const quint64 magnitude = value < 0 ? quint64(0) - quint64(value) : quint64(value);
    out += QByteArray::number(magnitude);
    out += ' ';
    return out;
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
        } else {
            qint64 state = 0;
            if (!readNumber(reader, 0, 2, "check box state (0, 1 or 2)", state, failure))
                return fail();
            (i == 3 ? contents.YourState : contents.CompState) = qint16(state);
        }
        contents.HeaderValuesRead = i + 1;
    }

    while (!reader.atEnd()) {
        if (contents.Records.size() >= ReportLimits::MaxRecords) {
            failure = QStringLiteral("the file holds more than %1 records").arg(ReportLimits::MaxRecords);
            return fail();
        }
        LinkRecord &record = contents.Records.emplace_back();
        if (!reader.readLine(record.URL, failure))
            return fail();
        qint64 rank = 0;
        if (!readNumber(reader, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max(), "PageRank",
                rank, failure))
            return fail();
        record.PageRank = qint32(rank);
        QString line;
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
    QByteArray out;
    out.reserve(64 + qsizetype(contents.Records.size()) * 64);
    appendText(out, contents.YourURL);
    appendText(out, contents.Competitor);
    appendText(out, contents.YourTag);
    out += numberLine(contents.YourState) + CrLf;
    appendText(out, contents.CompTag);
    out += numberLine(contents.CompState) + CrLf;
    for (const LinkRecord &record : contents.Records) {
        appendText(out, record.URL);
        out += numberLine(record.PageRank) + CrLf;
        out += (record.IsYours ? QByteArrayLiteral("True") : QByteArrayLiteral("False")) + CrLf;
    }
    return out;
}

bool write(QIODevice &device, const ReportContents &contents, QString *error)
{
    const QByteArray bytes = toBytes(contents);
    if (device.write(bytes) != bytes.size()) {
        if (error)
            *error = device.errorString();
        return false;
    }
    return true;
}

} // namespace ReportFile
