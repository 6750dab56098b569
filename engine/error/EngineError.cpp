#include "error/EngineError.h"

#include <cerrno>
#include <cstring>

EngineError EngineError::fromErrno(const QString &what, const QString &file, int sysErrno)
{
    EngineError error = make(sysErrno == ENOENT ? ErrorKind::NotFound
            : sysErrno == ENOMEM                ? ErrorKind::OutOfMemory
            : sysErrno == EINTR                 ? ErrorKind::Interrupted
                                                : ErrorKind::Io,
        what);
    error.in(file);
    error.sysErrno = sysErrno;
    return error;
}

std::string errorMessage(const EngineError &error)
{
    std::string text;
    if (!error.file.empty()) {
        text = error.file;
        switch (error.at) {
        case ErrorAt::Nowhere:
            break;
        case ErrorAt::Line:
            text += " line " + std::to_string(error.position);
            break;
        case ErrorAt::Byte:
            text += " at byte " + std::to_string(error.position);
            break;
        case ErrorAt::Item:
            text += ' ' + std::to_string(error.position);
            break;
        }
        text += ": ";
    }
    text += error.what;
    if (error.sysErrno != 0) {
        // strerror's buffer is shared between threads; the GNU strerror_r fills ours or gives a constant.
        char buffer[256] = {};
        text += " (";
        text += strerror_r(error.sysErrno, buffer, sizeof buffer);
        text += ')';
    }
    if (!error.hint.empty())
        text += "; " + error.hint;
    return text;
}

QString errorText(const EngineError &error)
{
    return QString::fromStdString(errorMessage(error));
}

int exitStatus(const EngineError &error)
{
    return error.kind == ErrorKind::Usage ? 2 : 1;
}

int httpStatus(const EngineError &error)
{
    switch (error.kind) {
    case ErrorKind::Usage:
        return 400;
    case ErrorKind::NotFound:
        return 404;
    case ErrorKind::Busy:
    case ErrorKind::Interrupted:
    case ErrorKind::OutOfMemory:
        return 503;
    case ErrorKind::Network:
        return 502;
    case ErrorKind::Io:
    case ErrorKind::Damaged:
    case ErrorKind::Format:
    case ErrorKind::OldFormat:
    case ErrorKind::Internal:
        break;
    }
    return 500;
}

const char *kindName(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::Usage:
        return "usage";
    case ErrorKind::NotFound:
        return "not found";
    case ErrorKind::Io:
        return "input/output";
    case ErrorKind::Damaged:
        return "damaged";
    case ErrorKind::Format:
        return "format";
    case ErrorKind::OldFormat:
        return "old format";
    case ErrorKind::Network:
        return "network";
    case ErrorKind::Busy:
        return "busy";
    case ErrorKind::Interrupted:
        return "interrupted";
    case ErrorKind::OutOfMemory:
        return "out of memory";
    case ErrorKind::Internal:
        break;
    }
    return "internal";
}

int reportError(std::FILE *out, std::string_view who, const EngineError &error)
{
    const std::string text = errorMessage(error);
    std::fprintf(out, "%.*s: %s\n", int(who.size()), who.data(), text.c_str());
    return exitStatus(error);
}
