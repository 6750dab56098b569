// Sorted runs of edges keyed (target << 32 | source): filled by several threads in bounded buffers, written
// out as delta-coded temporary files when a buffer is full, then merged in key order.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class EdgeRuns
{
public:
    // One thread's buffer; a full buffer is sorted and written as a run. `capacity` keys take twice their size
    // (the sort's scratch space); ids are below 2^idBits.
    class Buffer
    {
    public:
        Buffer(EdgeRuns &runs, std::uint64_t capacity, unsigned idBits);
        bool add(std::uint64_t key)
        {
            m_keys.push_back(key);
            return m_keys.size() < m_capacity || spill();
        }
        // Hands what is left to the merge as a run kept in memory.
        void finish();

    private:
        bool spill();
        EdgeRuns &m_runs;
        std::uint64_t m_capacity;
        unsigned m_idBits;
        std::vector<std::uint64_t> m_keys;
        std::vector<std::uint64_t> m_scratch;
    };

    explicit EdgeRuns(const QString &folder);
    ~EdgeRuns();

    // Calls deliver(target, value, count) from this thread once a target with in-links, targets ascending;
    // the value is the index's encoding of the sources (count, then ascending deltas, no duplicates). Merges
    // on `threads` threads. Stops at the first false from deliver.
    bool merge(int threads, const std::function<bool(std::uint32_t, std::string_view, std::uint64_t)> &deliver);
    void clear();
    // Every merging thread holds every run file open: the threads that fit the open-file limit, 0 if none does.
    static int mergeThreads(int threads, std::uint64_t runFiles, std::uint64_t openLimit);

    std::uint64_t edgeCount() const { return m_edges; }
    std::uint64_t fileCount() const { return m_files.size(); }
    QString error() const;

    // Where reading a run file can start: the key at position `index`, its varint's byte offset, the key before.
    struct Mark
    {
        std::uint64_t key = 0;
        std::uint64_t offset = 0;
        std::uint64_t previous = 0;
        std::uint64_t index = 0;
    };

private:
    struct FileRun
    {
        QString path;
        std::uint64_t keys = 0;
        std::vector<Mark> marks;
    };
    struct Slice
    {
        std::string bytes;
        std::vector<std::pair<std::uint32_t, std::size_t>> entries; // target, where its value starts
        std::uint64_t links = 0;
    };
    bool mergeSlice(std::uint32_t low, std::uint64_t high, Slice *out);
    bool writeRun(std::vector<std::uint64_t> &keys);
    void keepRun(std::vector<std::uint64_t> &&keys);
    void setError(const QString &message);

    QString m_folder;
    mutable std::mutex m_mutex;
    std::vector<FileRun> m_files;
    std::vector<std::vector<std::uint64_t>> m_memory;
    std::uint64_t m_edges = 0;
    QString m_error;
};
