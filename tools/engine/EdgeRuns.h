// Sorted runs of edges keyed (target << 32 | source): filled by several threads in bounded buffers, written
// out as delta-coded temporary files when a buffer is full, then merged in key order.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

    // Calls deliver(target, sources) once a target with in-links, targets ascending, sources ascending and
    // without duplicates. Stops at the first false from deliver.
    bool merge(const std::function<bool(std::uint32_t, const std::vector<std::uint32_t> &)> &deliver);
    void clear();

    std::uint64_t edgeCount() const { return m_edges; }
    std::uint64_t fileCount() const { return m_files.size(); }
    QString error() const;

private:
    struct FileRun
    {
        QString path;
        std::uint64_t keys = 0;
    };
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
