// Runs of edges keyed (target << 32 | source) in target order: filled by several threads in bounded buffers,
// written out as compactly coded temporary files when a buffer is full, then merged in key order.
#pragma once

#include "core/Owned.h"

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
    // One thread's buffer; a full buffer is put in target order and written as a run. `capacity` keys take twice their
    // size (the sort's scratch space); ids are below 2^idBits.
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
    // the value is the in-link list as the index stores it (IndexWriter::appendInlinks), made for a chain
    // in which the targets delivered before are the lists before it; count its sources. Merges
    // on `threads` threads, its buffers within half of `memory` (the sort's memory, free by then) however many
    // runs there are: more runs than fit are merged into fewer first. Stops at the first false from deliver.
    bool merge(int threads, std::uint64_t memory,
        const std::function<bool(std::uint32_t, std::string_view, std::uint64_t)> &deliver);
    void clear();
    // The most run files the final merge reads at once: each is open once, and each merging thread keeps a
    // buffer of at least kMinReadBuffer for each.
    static std::uint64_t fanIn(int threads, std::uint64_t memory, std::uint64_t openLimit);
    static constexpr std::size_t kMinReadBuffer = 16 << 10;
    static constexpr std::size_t kMaxReadBuffer = 1 << 20;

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
        unsigned sourceBits = 32; // keys are coded as the step between targets above the source
        std::vector<Mark> marks;
        FileDescriptor fd; // open while merging
        Mark markBefore(std::uint64_t key) const;
        // A byte offset past which no key below `key` starts.
        std::uint64_t stopBefore(std::uint64_t key) const;
    };
    class RunWriter;
    class SliceQueue;
    struct Slice
    {
        struct Entry
        {
            std::uint32_t target;
            std::size_t at; // where its value starts
            std::uint64_t count;
        };
        std::string bytes;
        std::vector<Entry> entries;
        std::uint64_t links = 0;
    };
    // What a merging thread sorts in, kept from slice to slice.
    struct SliceMemory
    {
        std::vector<std::uint64_t> keys, scratch;
        std::vector<std::uint32_t> sources, scratch32;
        std::vector<unsigned char> read;
    };
    static constexpr std::size_t kSliceRead = 256 << 10;
    bool mergeSlice(std::uint32_t low, std::uint64_t high, Slice *out, SliceMemory *memory);
    bool writeRun(std::vector<std::uint64_t> &keys, unsigned sourceBits);
    QString newRunPath();
    static std::uint64_t mergeBudget(std::uint64_t memory);
    bool mergeFiles(const std::vector<FileRun> &group, std::size_t buffer, FileRun *out);
    bool reduceRuns(int threads, std::uint64_t fanIn, std::uint64_t budget);
    std::uint64_t memoryForMerge(std::uint64_t memory) const;
    bool openRuns();
    std::vector<std::uint64_t> sliceBounds(int threads, std::uint64_t sliceLinks) const;
    bool mergeInOrder(int threads, const std::vector<std::uint64_t> &bounds, std::uint64_t sliceLinks,
        const std::function<bool(std::uint32_t, std::string_view, std::uint64_t)> &deliver);
    void keepRun(std::vector<std::uint64_t> &&keys);
    void setError(const QString &message);

    QString m_folder;
    mutable std::mutex m_mutex;
    std::vector<FileRun> m_files;
    std::vector<std::vector<std::uint64_t>> m_memory;
    std::uint64_t m_edges = 0;
    std::uint64_t m_runNumber = 0;
    QString m_error;
};
