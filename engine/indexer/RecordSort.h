// Sorting records (a byte-string key and two numbers) in bounded memory: each thread fills a buffer of its
// own; a full one is sorted and written to a temporary file as a run, and the runs are read back merged in
// (key, first number) order. Nothing is written when everything fits.
//
// The files are written front-coded (the bytes a key shares with the one before are not repeated), so sorted
// names take a fraction of their size. They are created only inside the given folder, never over an existing
// file or through a symbolic link, and readable by their owner alone.
#pragma once

#include "core/Owned.h"

#include <QString>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct Record
{
    std::string_view key; // valid until the next call on the source it came from
    std::uint32_t first = 0; // sorted on after the key
    std::uint32_t second = 0; // carried along
};

// Records one at a time; next() is false at the end and on an error (then error() says which).
class RecordSource
{
public:
    virtual ~RecordSource() = default;
    virtual bool next(Record *record) = 0;
    virtual QString error() const = 0;
};

class RecordFileWriter
{
public:
    RecordFileWriter() = default;
    ~RecordFileWriter();
    RecordFileWriter(const RecordFileWriter &) = delete;
    RecordFileWriter &operator=(const RecordFileWriter &) = delete;

    bool create(const QString &path);
    bool put(const Record &record);
    // Writes out what is buffered and closes the file.
    bool close();
    std::uint64_t records() const { return m_records; }
    QString error() const { return m_error; }

private:
    bool flush();
    bool fail(const QString &what, int code);

    QString m_path;
    FileDescriptor m_fd;
    std::string m_buffer;
    std::string m_previous;
    std::uint32_t m_previousFirst = 0;
    std::uint64_t m_records = 0;
    QString m_error;
};

class RecordFileReader : public RecordSource
{
public:
    static constexpr std::size_t kDefaultBuffer = 1 << 20;
    ~RecordFileReader() override;
    bool open(const QString &path, std::size_t bufferBytes = kDefaultBuffer);
    bool next(Record *record) override;
    QString error() const override { return m_error; }

private:
    bool fill();
    bool fail(const QString &why);

    QString m_path;
    FileDescriptor m_fd;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_eof = false;
    std::string m_key;
    std::uint32_t m_first = 0;
    QString m_error;
};

// Several record files read one after the other.
class RecordFileChain : public RecordSource
{
public:
    explicit RecordFileChain(std::vector<QString> paths);
    bool next(Record *record) override;
    QString error() const override { return m_error; }

private:
    std::vector<QString> m_paths;
    std::size_t m_current = 0;
    std::unique_ptr<RecordFileReader> m_reader;
    QString m_error;
};

class RecordSort
{
public:
    // A key's bytes are at most this many.
    static constexpr std::size_t kMaxKeyBytes = 4096;

    // Run files are `folder/name-N`; `memory` is for all buffers together and for the merge.
    RecordSort(const QString &folder, const QString &name, std::uint64_t memory);
    ~RecordSort();
    // What the input can hold at most, when known before the buffers are made: no buffer then takes more
    // than that of its share, so a `memory` beyond what the machine has costs nothing on a small release.
    void setMost(std::uint64_t records, std::uint64_t keyBytes)
    {
        m_mostRecords = records;
        m_mostKeyBytes = keyBytes;
    }
    // How many sorts are read at the same time: they share the process's file descriptors.
    void setReaders(int readers) { m_readers = std::max(1, readers); }
    RecordSort(const RecordSort &) = delete;
    RecordSort &operator=(const RecordSort &) = delete;

    // One thread's buffer, `memory` / `buffers` of it (an even share for each of `buffers` threads).
    class Buffer
    {
    public:
        Buffer(RecordSort &sort, int buffers);
        ~Buffer();
        Buffer(const Buffer &) = delete;
        Buffer &operator=(const Buffer &) = delete;
        bool add(std::string_view key, std::uint32_t first, std::uint32_t second);
        // Hands what is left to the sort; kept in memory when nothing went to disk.
        bool finish();

    private:
        friend class RecordSort;
        struct Entry;
        bool spill();
        void sortEntries();
        RecordSort &m_sort;
        std::size_t m_share = 0; // the buffer's memory, and its run's while kept
        std::size_t m_keyBytes = 0;
        std::size_t m_maxEntries = 0;
        std::string m_keys;
        std::vector<Entry> m_entries;
    };

    // Every record added, in order; once every buffer has finished. Runs beyond what may be open at once, or
    // than the memory reads well, are merged into fewer first.
    std::unique_ptr<RecordSource> read();
    // The most run files read at once.
    std::size_t fanIn() const;
    std::uint64_t runFiles() const { return m_runsWritten; }
    QString error() const;
    // Removes the run files.
    void clear();

private:
    struct MemoryRun;
    class MemorySource;
    class BufferSource;
    class Merge;
    QString newRunPath();
    // Writes a sorted source to a new run file.
    bool writeRun(RecordSource &source, QString *path);
    void addMemoryRun(std::unique_ptr<MemoryRun> run);
    bool setError(const QString &message);
    std::unique_ptr<RecordSource> merge(const std::vector<QString> &files, std::size_t bufferBytes);

    QString m_folder;
    QString m_name;
    std::uint64_t m_memory;
    std::uint64_t m_mostRecords = ~std::uint64_t(0);
    std::uint64_t m_mostKeyBytes = ~std::uint64_t(0);
    int m_readers = 1;
    mutable std::mutex m_mutex;
    std::vector<QString> m_files;
    std::vector<std::unique_ptr<MemoryRun>> m_memoryRuns;
    std::uint64_t m_runNumber = 0;
    std::uint64_t m_runsWritten = 0;
    QString m_error;
};
