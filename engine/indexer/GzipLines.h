// Reads a gzip-compressed text file line by line, counting lines so that errors can name them. Inflates with
// ISA-L (about twice zlib's speed); a file of several gzip members reads as one. A large file may be inflated on
// several threads (setThreads), with the same lines, line numbers and errors.
#pragma once

#include "core/Owned.h"
#include "error/EngineError.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct inflate_state;
class ParallelInflate;

// The words for an ISA-L inflate result (ISAL_INVALID_BLOCK, …), the same in every message about bad gzip data.
QString inflateProblem(int isalResult);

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

    // Threads to inflate a file of at least kParallelBytes with (before open); 1, the default, reads on the
    // calling thread only.
    void setThreads(int threads) { m_threads = threads; }
    static constexpr std::uint64_t kParallelBytes = 64 << 20;
    // For tests: the compressed bytes a thread takes at a time, and files from two of them up read in parallel.
    void setChunkBytes(std::size_t bytes);
    // Chunks of output the threads gave so far.
    std::uint64_t parallelChunks() const;

    Result<void> open(const QString &path);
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
    bool failed() const { return m_failure.failed(); }
    const EngineError &failure() const { return m_failure; }
    QString error() const { return errorText(m_failure); }
    QString path() const { return m_path; }
    // "PATH line N: what" for the current line.
    QString lineError(const QString &what) const;
    EngineError lineFailure(ErrorKind kind, const QString &what) const;

private:
    bool fill();
    bool keepUnfinishedLine();
    bool inflateSome();
    void startParallel();
    void startParallelAt(std::uint64_t offset);
    bool takeParallel();
    bool handOver();
    bool resume(std::uint64_t bit, const std::vector<unsigned char> &window);
    bool memberTrailer(std::uint64_t byte);
    void seekInput(std::uint64_t byte);
    bool cutBlock(std::string *block, std::uint64_t *firstLine);
    bool wholeLines(const char *text, std::size_t size, bool unended, std::uint64_t *firstLine);
    bool fail(std::uint64_t line, ErrorKind kind, const QString &why, int sysErrno = 0);
    bool readFailed();
    bool tooLong(std::uint64_t line);

    FileDescriptor m_fd;
    std::unique_ptr<inflate_state> m_state;
    std::vector<unsigned char> m_input;
    std::uint64_t m_read = 0;
    bool m_inputEnd = false;
    bool m_inMember = false;
    // A member taken up after its header, raw: its checksum is kept here.
    bool m_raw = false;
    std::uint32_t m_crc = 0;
    std::uint64_t m_size = 0;
    int m_threads = 1;
    std::size_t m_chunkBytes = 2 << 20;
    std::uint64_t m_parallelFrom = kParallelBytes;
    // A member shorter than this many chunks ends inflating in parallel.
    static constexpr std::uint64_t kShortMemberChunks = 64;
    std::uint64_t m_memberStart = 0;
    MemoryMap m_map;
    std::unique_ptr<ParallelInflate> m_parallel;
    std::uint64_t m_parallelChunks = 0;
    const unsigned char *m_piece = nullptr;
    std::size_t m_pieceSize = 0;
    QString m_path;
    EngineError m_failure;
    std::string m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_eof = false;
    std::uint64_t m_line = 0;
};
