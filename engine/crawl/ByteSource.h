// Where the bytes of a crawl file come from: a local file here; an HTTP stream can stand in for it, so the
// readers never know whether a file is on disk or being downloaded.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>

class ByteSource
{
public:
    virtual ~ByteSource() = default;
    // Up to `size` bytes; 0 at the end; -1 on an error, which error() then names.
    virtual std::int64_t read(unsigned char *buffer, std::size_t size) = 0;
    virtual QString error() const = 0;
    // The whole size when known (for progress), else 0.
    virtual std::uint64_t size() const { return 0; }
};

class FileSource final : public ByteSource
{
public:
    FileSource() = default;
    ~FileSource() override;
    FileSource(const FileSource &) = delete;
    FileSource &operator=(const FileSource &) = delete;

    bool open(const QString &path, QString *error);
    std::int64_t read(unsigned char *buffer, std::size_t size) override;
    QString error() const override { return m_error; }
    std::uint64_t size() const override { return m_size; }
    // Reads go on from `offset`; false (and error()) when the file cannot.
    bool seek(std::uint64_t offset);
    // Up to `size` bytes at `offset`, leaving where reads go on as it is; -1 on an error.
    std::int64_t readAt(std::uint64_t offset, unsigned char *buffer, std::size_t size);

private:
    int m_fd = -1;
    std::uint64_t m_size = 0;
    QString m_error;
};
