// The report reader on any bytes: a report or a reason, never a crash, and memory bounded by its
// limits however long a line or a file grows. What it accepts must write back and read again the same,
// and whatever Save writes, from any contents, Open must read back.
#include "core/CodePage.h"
#include "reports/ReportFile.h"

#include <QIODevice>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// A device that plays its bytes over and over up to a length, so that a small input can stand for a
// file far larger than libFuzzer ever hands over: an endless line, millions of records.
class RepeatDevice : public QIODevice
{
public:
    RepeatDevice(QByteArrayView bytes, qint64 length)
        : m_bytes(bytes)
        , m_length(m_bytes.isEmpty() ? 0 : length)
    {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_length - m_pos + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin(maxSize, m_length - m_pos);
        for (qint64 done = 0; done < n;) {
            const qint64 at = (m_pos + done) % m_bytes.size();
            const qint64 piece = qMin<qint64>(n - done, m_bytes.size() - at);
            std::memcpy(data + done, m_bytes.data() + at, size_t(piece));
            done += piece;
        }
        m_pos += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArrayView m_bytes;
    qint64 m_length;
    qint64 m_pos = 0;
};

bool sameContents(const ReportContents &a, const ReportContents &b)
{
    if (a.YourURL != b.YourURL || a.Competitor != b.Competitor || a.YourTag != b.YourTag || a.YourState != b.YourState
        || a.CompTag != b.CompTag || a.CompState != b.CompState || a.Records.size() != b.Records.size())
        return false;
    for (size_t i = 0; i < a.Records.size(); ++i) {
        const LinkRecord &x = a.Records[i];
        const LinkRecord &y = b.Records[i];
        if (x.URL != y.URL || x.PageRank != y.PageRank || x.IsYours != y.IsYours)
            return false;
    }
    return true;
}

// Whether the writer puts value as it stands: no CR or NUL, every character one of the code page's.
bool writtenAsIs(const QString &value)
{
    for (const QChar ch : value) {
        const char16_t c = ch.unicode();
        if (c == u'\r' || c == 0 || (c >= 0x80 && c < 0xA0) || CodePage::codeOf(c) < 0)
            return false;
    }
    return true;
}

// Contents made from the input read as UTF-16 (any character, unpaired surrogates included), cut
// into fields at U+0001, as the window might hold them: addresses typed or found, counts, records.
ReportContents fromUnits(QByteArrayView bytes)
{
    QString text(reinterpret_cast<const QChar *>(bytes.data()), bytes.size() / 2);
    const QStringList fields = text.split(QChar(1));
    ReportContents c;
    c.YourURL = fields.value(0);
    c.Competitor = fields.value(1);
    c.YourTag = fields.value(2);
    c.YourState = qint16(fields.value(3).size() % 3);
    c.CompTag = fields.value(4);
    c.CompState = qint16(fields.value(5).size() % 3);
    for (qsizetype i = 6; i < fields.size(); ++i)
        c.Records.push_back({ fields[i], fields[i].size() % 2 == 0, qint32(fields[i].size() * 7919) - 40000 });
    return c;
}

bool readDevice(QIODevice &device, ReportContents &contents, QString &error)
{
    const bool ok = ReportFile::read(device, contents, &error);
    // A reason exactly when it failed; the header complete whenever records were read.
    check(ok == error.isEmpty());
    check(contents.HeaderValuesRead >= 0 && contents.HeaderValuesRead <= 6);
    check(contents.Records.empty() || contents.HeaderValuesRead == 6);
    check(qsizetype(contents.Records.size()) <= ReportLimits::MaxRecords);
    if (ok) {
        check(contents.HeaderValuesRead == 6);
        check(contents.YourState >= 0 && contents.YourState <= 2);
        check(contents.CompState >= 0 && contents.CompState <= 2);
    }
    return ok;
}

// Whatever Save writes, Open reads back: the same values where the writer put them as they stand, and
// a report that writes again to the very same bytes.
void saveThenOpen(const ReportContents &c)
{
    QByteArray bytes;
    QString error;
    if (!ReportFile::encode(c, bytes, &error)) {
        check(!error.isEmpty());
        return;
    }
    RepeatDevice device(bytes, bytes.size());
    ReportContents back;
    check(readDevice(device, back, error));
    check(back.Records.size() == c.Records.size());
    auto same = [](const QString &written, const QString &read) { return !writtenAsIs(written) || written == read; };
    check(same(c.YourURL, back.YourURL) && same(c.Competitor, back.Competitor) && same(c.YourTag, back.YourTag)
        && same(c.CompTag, back.CompTag));
    check(back.YourState == c.YourState && back.CompState == c.CompState);
    for (size_t i = 0; i < c.Records.size(); ++i) {
        check(same(c.Records[i].URL, back.Records[i].URL));
        check(back.Records[i].PageRank == c.Records[i].PageRank && back.Records[i].IsYours == c.Records[i].IsYours);
        // An address the code page cannot hold comes back percent-encoded: still an address, and the
        // same length the writer counted.
        check(back.Records[i].URL.size() == ReportText::length(c.Records[i].URL));
    }
    check(ReportFile::toBytes(back) == bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArrayView rest(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));

    ReportContents contents;
    QString error;
    bool ok;
    if (data[0] == 0xFE) {
        saveThenOpen(fromUnits(rest));
        return 0;
    }
    if (data[0] == 0xFF) {
        // The rest, played to just past the longest line: endless lines and a great many records.
        RepeatDevice device(rest, ReportLimits::MaxLineBytes + 4096);
        ok = readDevice(device, contents, error);
    } else {
        RepeatDevice device(rest, rest.size());
        ok = readDevice(device, contents, error);
    }
    if (!ok)
        return 0;

    // Save writes what Open read; read again, it is the same report, and writing is then stable.
    saveThenOpen(contents);
    const QByteArray written = ReportFile::toBytes(contents);
    RepeatDevice again(written, written.size());
    ReportContents reread;
    QString rereadError;
    check(readDevice(again, reread, rereadError));
    check(sameContents(contents, reread));
    check(ReportFile::toBytes(reread) == written);
    return 0;
}
