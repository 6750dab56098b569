#include "cli/CommandLine.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Usage lines are wrapped before this column, as a terminal of 120 shows them.
constexpr qsizetype kWidth = 118;

QString shownOption(const OptionSpec &option)
{
    return option.valueName.isEmpty() ? option.name : option.name + u' ' + option.valueName;
}

QString synopsisOf(const OptionSpec &option)
{
    const QString shown = shownOption(option);
    if (option.kind == OptionKind::Repeated)
        return option.missing.isEmpty() ? u'[' + shown + QStringLiteral("]...")
                                        : shown + QStringLiteral(" [") + shown + QStringLiteral("]...");
    return option.missing.isEmpty() ? u'[' + shown + u']' : shown;
}

// Words after `lead`, wrapped under the first of them.
QString wrapped(const QString &lead, const QStringList &words)
{
    QString text = lead;
    qsizetype lineStart = 0;
    const qsizetype indent = lead.size() + 1;
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (i > 0 && text.size() - lineStart + 1 + words[i].size() > kWidth) {
            text += u'\n';
            lineStart = text.size();
            text += QString(indent, u' ');
        } else {
            text += u' ';
        }
        text += words[i];
    }
    return text;
}

QString indented(const QString &text)
{
    if (text.isEmpty())
        return {};
    QString out;
    for (const QString &line : text.split(u'\n'))
        out += QStringLiteral("  ") + line + u'\n';
    return out;
}

QString takesText(const OptionSpec &option)
{
    if (!option.takes.isEmpty())
        return option.takes;
    if (option.kind == OptionKind::Number) {
        QString range = option.high == std::numeric_limits<qint64>::max()
            ? QStringLiteral("a number from ") + QString::number(option.low)
            : QString::number(option.low) + QStringLiteral(" to ") + QString::number(option.high);
        return option.unit.isEmpty() ? range : range + u' ' + option.unit;
    }
    return QStringLiteral("a value");
}

EngineError usage(const QString &why)
{
    return EngineError::make(ErrorKind::Usage, why);
}

// The value's error, or nothing when the option takes it.
std::optional<QString> refusal(const OptionSpec &option, const QString &value)
{
    const QString takes = option.name + QStringLiteral(" takes ") + takesText(option);
    if (option.kind == OptionKind::Number) {
        bool ok = false;
        const qint64 number = value.trimmed().toLongLong(&ok);
        if (!ok || number < option.low || number > option.high)
            return takes;
    } else if (value.trimmed().isEmpty()) {
        return takes;
    }
    QString why;
    if (option.check && !option.check(value, &why))
        return why.isEmpty() ? takes : why;
    return std::nullopt;
}

} // namespace

QString CommandSpec::who() const
{
    return name.isEmpty() ? program : program + u' ' + name;
}

QString CommandSpec::usageLines() const
{
    QStringList words = positional;
    for (const OptionSpec &option : options) {
        if (option.inSynopsis)
            words << synopsisOf(option);
    }
    QString text = wrapped(QStringLiteral("usage: ") + who(), words) + u'\n';
    for (const QString &form : forms)
        text += wrapped(QStringLiteral("       ") + who(), form.split(u' ', Qt::SkipEmptyParts)) + u'\n';
    return text;
}

QString CommandSpec::help() const
{
    QString text = usageLines() + indented(summary);
    qsizetype column = 0;
    for (const OptionSpec &option : options)
        column = std::max(column, shownOption(option).size());
    for (const OptionSpec &option : options) {
        const QStringList lines = option.help.split(u'\n');
        text += QStringLiteral("  ") + shownOption(option).leftJustified(column + 2) + lines.first() + u'\n';
        for (qsizetype i = 1; i < lines.size(); ++i)
            text += QString(column + 4, u' ') + lines[i] + u'\n';
    }
    return text + indented(notes);
}

const OptionSpec *CommandSpec::option(const QString &optionName) const
{
    const auto found = std::find_if(
        options.begin(), options.end(), [&optionName](const OptionSpec &option) { return option.name == optionName; });
    return found == options.end() ? nullptr : &*found;
}

const QStringList &CommandArgs::given(const QString &name) const
{
    if (m_spec == nullptr || m_spec->option(name) == nullptr)
        throw std::logic_error((QStringLiteral("no option ") + name + QStringLiteral(" is declared")).toStdString());
    static const QStringList none;
    const auto found = m_values.find(name);
    return found == m_values.end() ? none : found->second;
}

bool CommandArgs::has(const QString &name) const
{
    return !given(name).isEmpty();
}

QString CommandArgs::value(const QString &name, const QString &fallback) const
{
    const QStringList &values = given(name);
    return values.isEmpty() ? fallback : values.last();
}

QStringList CommandArgs::values(const QString &name) const
{
    return given(name);
}

qint64 CommandArgs::number(const QString &name, qint64 fallback) const
{
    const QStringList &values = given(name);
    return values.isEmpty() ? fallback : values.last().trimmed().toLongLong();
}

bool asksForHelp(const QStringList &args)
{
    return std::any_of(args.begin(), args.end(),
        [](const QString &arg) { return arg == QLatin1String("--help") || arg == QLatin1String("-h"); });
}

Result<CommandArgs> parseArguments(const CommandSpec &spec, const QStringList &args)
{
    CommandArgs parsed(&spec);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg.size() < 2 || !arg.startsWith(u'-')) {
            if (spec.maxPositional >= 0 && parsed.m_positional.size() >= spec.maxPositional)
                return usage(QStringLiteral("unexpected argument \"") + arg + u'"');
            parsed.m_positional << arg;
            continue;
        }
        const qsizetype equals = arg.indexOf(u'=');
        const QString name = equals < 0 ? arg : arg.left(equals);
        const OptionSpec *option = spec.option(name);
        if (option == nullptr)
            return usage(QStringLiteral("unknown option \"") + name + u'"');
        QStringList &values = parsed.m_values[name];
        if (option->once && !values.isEmpty())
            return usage(name + QStringLiteral(" is given once"));
        if (option->kind == OptionKind::Flag) {
            if (equals >= 0)
                return usage(name + QStringLiteral(" takes no value"));
            values << QString();
            continue;
        }
        QString value;
        if (equals >= 0)
            value = arg.mid(equals + 1);
        else if (i + 1 < args.size())
            value = args[++i];
        else
            return usage(name + QStringLiteral(" takes ") + takesText(*option));
        if (const std::optional<QString> why = refusal(*option, value))
            return usage(*why);
        values << value;
    }
    if (parsed.m_positional.size() < spec.minPositional)
        return usage(spec.countError.isEmpty()
                ? QStringLiteral("name the ") + spec.positional.join(QStringLiteral(" and the "))
                : spec.countError);
    for (const OptionSpec &option : spec.options) {
        if (!option.missing.isEmpty() && !parsed.has(option.name))
            return usage(option.missing);
    }
    return parsed;
}

int usageError(const CommandSpec &spec, const EngineError &error)
{
    const int status = reportError(stderr, spec.who().toStdString(), error);
    std::fputs(spec.help().toUtf8().constData(), stderr);
    return status;
}

int usageError(const CommandSpec &spec, const QString &why)
{
    return usageError(spec, usage(why));
}
