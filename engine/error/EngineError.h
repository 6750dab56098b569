// The engine's one error type. A failure carries its kind, the file (or the part of an index) it concerns and
// where in it, the system's errno when the system said no, the message and the next step; the printed text,
// the exit status and the HTTP status are each made from it in one place below.
#pragma once

#include <QString>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

enum class ErrorKind : std::uint8_t
{
    Usage, // the command line or the request is wrong: say how to write it
    NotFound, // a file, a folder, a name or a page is not there
    Io, // the system refused a read or a write (errno says why)
    Damaged, // the bytes are there but do not verify: build again
    Format, // not the layout expected: another program's file, a malformed line
    OldFormat, // made by an earlier version of the engine: build again with this one
    Network, // a transfer failed or a server answered no
    Busy, // held by another build or server; at its limits: try again later
    Interrupted, // stopped by a signal or a cancel
    OutOfMemory,
    Internal, // what the engine did not expect of itself
};

// Where in the file the failure is: a line of a text file, a byte of a binary one, or a numbered part
// (a block, a node) of an index.
enum class ErrorAt : std::uint8_t
{
    Nowhere,
    Line,
    Byte,
    Item,
};

struct EngineError
{
    ErrorKind kind = ErrorKind::Internal;
    // The message, UTF-8, without the file and the place (the printed text adds them) and without the program.
    std::string what;
    std::string file;
    ErrorAt at = ErrorAt::Nowhere;
    std::uint64_t position = 0;
    int sysErrno = 0;
    // The next step, printed after the message.
    std::string hint;

    // An error that was never set is no failure: a call taking `EngineError *` leaves it empty on success.
    bool failed() const { return !what.empty(); }

    static EngineError make(ErrorKind kind, const QString &what, const QString &hint = {})
    {
        return { kind, what.toStdString(), {}, ErrorAt::Nowhere, 0, 0, hint.toStdString() };
    }
    static EngineError ofFile(ErrorKind kind, const QString &file, const QString &what)
    {
        EngineError error = make(kind, what);
        error.file = file.toStdString();
        return error;
    }
    // The failure of a system call on `file`, errno taken now.
    static EngineError fromErrno(const QString &what, const QString &file, int sysErrno);

    EngineError &in(const QString &path)
    {
        file = path.toStdString();
        return *this;
    }
    EngineError &atLine(std::uint64_t line) { return place(ErrorAt::Line, line); }
    EngineError &atByte(std::uint64_t byte) { return place(ErrorAt::Byte, byte); }
    EngineError &atItem(std::uint64_t item) { return place(ErrorAt::Item, item); }

private:
    EngineError &place(ErrorAt where, std::uint64_t value)
    {
        at = where;
        position = value;
        return *this;
    }
};

// What the store's reads have always called the error they fill in.
using ReadError = EngineError;

// The text of the failure as printed and logged: "FILE line N: what (strerror); hint" with the parts it has.
std::string errorMessage(const EngineError &error);
QString errorText(const EngineError &error);
// The status a command exits with: 2 for a usage error, as every command's own usage errors are, else 1.
int exitStatus(const EngineError &error);
// The status a server answers with when a request meets this failure.
int httpStatus(const EngineError &error);
// The kind's name in a finding or a log line.
const char *kindName(ErrorKind kind);
// Prints "who: message" on `out` and gives the exit status: a command's failure ends in one call.
int reportError(std::FILE *out, std::string_view who, const EngineError &error);

// A value or the failure that stopped it being made.
template <typename T> class [[nodiscard]] Result
{
public:
    // NOLINTBEGIN(google-explicit-constructor): a function returns its value or its error as it is.
    Result(T value)
        : m_state(std::in_place_index<0>, std::move(value))
    { }
    Result(EngineError error)
        : m_state(std::in_place_index<1>, std::move(error))
    { }
    // NOLINTEND(google-explicit-constructor)

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }
    T &value() & { return std::get<0>(m_state); }
    const T &value() const & { return std::get<0>(m_state); }
    T &&value() && { return std::get<0>(std::move(m_state)); }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    const EngineError &error() const & { return std::get<1>(m_state); }
    EngineError &&error() && { return std::get<1>(std::move(m_state)); }

private:
    static_assert(!std::is_same_v<T, EngineError>, "Result<EngineError> could not tell its value from its error");
    std::variant<T, EngineError> m_state;
};

template <> class [[nodiscard]] Result<void>
{
public:
    Result() = default;
    // NOLINTNEXTLINE(google-explicit-constructor): as for Result<T>.
    Result(EngineError error)
        : m_error(std::move(error))
    { }

    bool ok() const { return !m_error; }
    explicit operator bool() const { return ok(); }
    const EngineError &error() const & { return *m_error; }
    EngineError &&error() && { return std::move(*m_error); }

private:
    std::optional<EngineError> m_error;
};
