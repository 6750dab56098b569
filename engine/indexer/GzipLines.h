// Reads a gzip-compressed text file line by line, counting lines so that errors can name them.
#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class GzipLines
{
public:
    GzipLines() = default;
    ~GzipLines();
    GzipLines(const GzipLines &) = delete;
    GzipLines &operator=(const GzipLines &) = delete;

    bool open(const QString &path, QString *error);
    // The next line without its newline; false at the end of the file or on an error (then error() says which).
    bool next(std::string_view *line);
    // The next run of whole lines (each ending in a newline, but for a last line without one) and the number
    // of its first line: for handing lines to other threads. Do not mix with next().
    bool nextBlock(std::string *block, std::uint64_t *firstLine);
    // The number of the line next() returned last, from 1.
    std::uint64_t lineNumber() const { return m_line; }
    // Compressed bytes consumed so far, for progress.
    std::uint64_t compressedOffset() const;
    bool failed() const { return !m_error.isEmpty(); }
    QString error() const { return m_error; }
    QString path() const { return m_path; }
    // "PATH line N: what" for the current line.
    QString lineError(const QString &what) const;

private:
    bool fill();

    void *m_file = nullptr;
    QString m_path;
    QString m_error;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_eof = false;
    std::uint64_t m_line = 0;
};
