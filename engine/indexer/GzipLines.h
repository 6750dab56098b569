// Reads a gzip-compressed text file line by line, counting lines so that errors can name them. Inflates with
// ISA-L (about twice zlib's speed); a file of several gzip members reads as one.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct inflate_state;

class GzipLines
{
public:
    // Longer than any line of a release (a name is at most a few hundred bytes), short enough that a file of
    // one endless line is refused at once rather than filling the memory.
    static constexpr std::size_t kMaxLineBytes = 64 << 10;

    GzipLines();
    ~GzipLines();
    GzipLines(const GzipLines &) = delete;
    GzipLines &operator=(const GzipLines &) = delete;

    bool open(const QString &path, QString *error);
    // The next line without its newline; false at the end of the file or on an error (then error() says which).
    bool next(std::string_view *line);
    // The next run of whole lines (each ending in a newline, but for a last line without one), up to about
    // kBlockBytes, and the number of its first line: for handing lines to other threads (a block string
    // used before is filled without allocating). Do not mix with next().
    bool nextBlock(std::string *block, std::uint64_t *firstLine);
    static constexpr std::size_t kBlockBytes = 1 << 20;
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
    bool keepUnfinishedLine();
    bool inflateSome();
    bool fail(std::uint64_t line, const QString &why);
    bool tooLong(std::uint64_t line);

    int m_fd = -1;
    std::unique_ptr<inflate_state> m_state;
    std::vector<unsigned char> m_input;
    std::uint64_t m_read = 0;
    bool m_inputEnd = false;
    bool m_inMember = false;
    QString m_path;
    QString m_error;
    std::string m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_eof = false;
    std::uint64_t m_line = 0;
};
