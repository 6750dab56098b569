#include "indexer/GzipLines.h"

#include <QFile>
#include <algorithm>
#include <cstring>
#include <zlib.h>

namespace {
constexpr std::size_t kBufferSize = 1 << 20;
}

GzipLines::~GzipLines()
{
    if (m_file)
        gzclose_r(static_cast<gzFile>(m_file));
}

bool GzipLines::open(const QString &path, QString *error)
{
    m_path = path;
    m_file = gzopen(QFile::encodeName(path).constData(), "rb");
    if (!m_file) {
        m_error = QStringLiteral("%1: cannot open (%2)").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        if (error)
            *error = m_error;
        return false;
    }
    gzbuffer(static_cast<gzFile>(m_file), 256 * 1024);
    m_buffer.resize(kBufferSize);
    return true;
}

std::uint64_t GzipLines::compressedOffset() const
{
    return m_file ? std::uint64_t(gzoffset(static_cast<gzFile>(m_file))) : 0;
}

QString GzipLines::lineError(const QString &what) const
{
    return QStringLiteral("%1 line %2: %3").arg(m_path).arg(m_line).arg(what);
}

bool GzipLines::fill()
{
    if (m_eof || !m_file)
        return false;
    // Keep the unfinished line at the front; grow when one line fills the whole buffer.
    const std::size_t rest = m_end - m_begin;
    if (m_begin > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, rest);
        m_begin = 0;
        m_end = rest;
    }
    if (m_end == m_buffer.size())
        m_buffer.resize(m_buffer.size() * 2);
    const int got = gzread(static_cast<gzFile>(m_file), m_buffer.data() + m_end, unsigned(m_buffer.size() - m_end));
    int errnum = Z_OK;
    const char *message = gzerror(static_cast<gzFile>(m_file), &errnum);
    if (got < 0 || (errnum != Z_OK && errnum != Z_STREAM_END)) {
        QString detail = QString::fromLocal8Bit(message);
        // zlib puts the path in front of its message; the path is said once already.
        const QString prefix = m_path + QStringLiteral(": ");
        if (detail.startsWith(prefix))
            detail = detail.mid(prefix.size());
        const QString why = errnum == Z_BUF_ERROR ? QStringLiteral("the gzip data ends early (truncated file)")
                                                  : QStringLiteral("bad gzip data (%1)").arg(detail);
        m_error = QStringLiteral("%1 line %2: %3").arg(m_path).arg(m_line + 1).arg(why);
        m_eof = true;
        return false;
    }
    if (got == 0) {
        m_eof = true;
        return false;
    }
    m_end += std::size_t(got);
    return true;
}

bool GzipLines::next(std::string_view *line)
{
    for (;;) {
        const char *start = m_buffer.data() + m_begin;
        const void *newline = m_end > m_begin ? std::memchr(start, '\n', m_end - m_begin) : nullptr;
        if (newline) {
            const std::size_t length = static_cast<const char *>(newline) - start;
            *line = std::string_view(start, length);
            m_begin += length + 1;
            ++m_line;
            return true;
        }
        if (!fill()) {
            if (failed() || m_end == m_begin)
                return false;
            // A last line without a newline.
            *line = std::string_view(m_buffer.data() + m_begin, m_end - m_begin);
            m_begin = m_end;
            ++m_line;
            return true;
        }
    }
}

bool GzipLines::nextBlock(std::string *block, std::uint64_t *firstLine)
{
    for (;;) {
        const char *start = m_buffer.data() + m_begin;
        const std::size_t size = m_end - m_begin;
        const void *last = size > 0 ? memrchr(start, '\n', size) : nullptr;
        if (last || (m_eof && size > 0)) {
            const std::size_t length = last ? std::size_t(static_cast<const char *>(last) - start) + 1 : size;
            block->assign(start, length);
            *firstLine = m_line + 1;
            m_line += std::uint64_t(std::count(start, start + length, '\n'));
            if (!last)
                ++m_line;
            m_begin += length;
            return true;
        }
        if (!fill() && (failed() || m_end == m_begin))
            return false;
    }
}
