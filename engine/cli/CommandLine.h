// A command's arguments declared once: the same declaration parses them, prints `--help`, and follows a usage
// error with the usage, so the help cannot list other options than the parser takes.
#pragma once

#include "error/EngineError.h"

#include <QString>
#include <QStringList>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <vector>

enum class OptionKind : std::uint8_t
{
    Flag, // no value
    Value, // one value, not empty; given again, the last one counts unless `once`
    Repeated, // a value each time it is given, all kept
    Number, // a whole number within [low, high]
};

struct OptionSpec
{
    QString name; // "--threads"
    QString valueName; // "N"; none for a flag
    QString help; // what it does; "\n" starts a line of its own under the others
    OptionKind kind = OptionKind::Value;
    qint64 low = 0;
    qint64 high = std::numeric_limits<qint64>::max();
    // What the value must be, for the error "--name takes ...": by default the range of a number, or "a value".
    QString takes;
    // A number's unit, after the range in that error ("seconds").
    QString unit;
    // Refused when given twice, with "--name is given once".
    bool once = false;
    // Must be given: the error when it is not. Shown without brackets in the usage line.
    QString missing;
    // Part of the first usage line; options of the other forms only are shown with their form.
    bool inSynopsis = true;
    // A check beyond the kind: false, and the reason in *why, for a value it refuses (the reason is the whole
    // message; empty for "--name takes ...").
    std::function<bool(const QString &value, QString *why)> check;
};

// A number option in a range, for declarations built from plain texts (the generators').
inline OptionSpec numberOption(const char *name, const char *valueName, const char *help, qint64 low, qint64 high)
{
    return OptionSpec { .name = QLatin1String(name),
        .valueName = QLatin1String(valueName),
        .help = QLatin1String(help),
        .kind = OptionKind::Number,
        .low = low,
        .high = high };
}

struct CommandSpec
{
    QString program; // "quorvane-engine"
    QString name; // "index"; empty for a program that is one command
    // The positional arguments as the usage line names them; the last may end in "..." (any number more).
    QStringList positional;
    int minPositional = 0;
    int maxPositional = 0; // -1: any number
    // The error when fewer positional arguments are given than it needs.
    QString countError;
    QString summary; // the lines under the usage line
    std::vector<OptionSpec> options;
    // Other ways to call it, each written after the command's name; every option they name is declared above.
    QStringList forms;
    QString notes; // lines after the options

    // "quorvane-engine index", what errors begin with.
    QString who() const;
    // The usage lines alone, each starting "usage: " or its indent.
    QString usageLines() const;
    // The usage lines, the summary, the options and the notes: what `--help` prints.
    QString help() const;
    const OptionSpec *option(const QString &optionName) const;
};

// The arguments of one command as parsed: the positional ones, and each option's values in order.
class CommandArgs
{
public:
    CommandArgs() = default;
    explicit CommandArgs(const CommandSpec *spec)
        : m_spec(spec)
    { }

    const CommandSpec &spec() const { return *m_spec; }
    const QStringList &positional() const { return m_positional; }
    // `name` must be declared: asking for another is the command's own fault, and throws std::logic_error.
    bool has(const QString &name) const;
    QString value(const QString &name, const QString &fallback = {}) const;
    QStringList values(const QString &name) const;
    qint64 number(const QString &name, qint64 fallback) const;

private:
    friend Result<CommandArgs> parseArguments(const CommandSpec &spec, const QStringList &args);
    const QStringList &given(const QString &name) const;

    const CommandSpec *m_spec = nullptr;
    QStringList m_positional;
    std::map<QString, QStringList> m_values;
};

// True when the arguments ask for the help: "--help" or "-h" anywhere.
bool asksForHelp(const QStringList &args);
// The arguments after the command's name; an error of kind Usage says what is wrong. Options take their value
// as the next argument or after "=" ("--port 80", "--port=80").
Result<CommandArgs> parseArguments(const CommandSpec &spec, const QStringList &args);
// Prints "program command: why" and the command's usage on stderr; returns the usage error's status (2).
int usageError(const CommandSpec &spec, const QString &why);
int usageError(const CommandSpec &spec, const EngineError &error);
