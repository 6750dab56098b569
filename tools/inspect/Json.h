#pragma once
// A small JSON writer that keeps fields in the order they are added (QJsonObject sorts them)
// and writes strings exactly as held, line breaks and lone surrogates included.
#include <QByteArray>
#include <QList>
#include <QLocale>
#include <QPair>
#include <QString>
#include <cmath>

namespace Json {

// Appends s as a JSON string. Runs of plain ASCII go in at once; a report of a million records is
// mostly such runs.
inline void appendString(QByteArray &out, QStringView s)
{
    out += '"';
    const char16_t *p = s.utf16();
    const qsizetype n = s.size();
    qsizetype i = 0;
    while (i < n) {
        qsizetype run = i;
        while (run < n && p[run] >= 0x20 && p[run] < 0x80 && p[run] != u'"' && p[run] != u'\\')
            ++run;
        if (run > i) {
            const qsizetype at = out.size();
            out.resize(at + (run - i));
            char *d = out.data() + at;
            for (qsizetype k = i; k < run; ++k)
                *d++ = char(p[k]);
            i = run;
            continue;
        }
        const char16_t c = p[i];
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
            out += s.sliced(i, 2).toUtf8();
            i += 2;
            continue;
        }
        if (QChar::isSurrogate(c) || c < 0x20) {
            switch (c) {
            case u'\b':
                out += "\\b";
                break;
            case u'\f':
                out += "\\f";
                break;
            case u'\n':
                out += "\\n";
                break;
            case u'\r':
                out += "\\r";
                break;
            case u'\t':
                out += "\\t";
                break;
            default:
                out += "\\u" + QByteArray::number(c, 16).rightJustified(4, '0');
            }
        } else if (c == u'"') {
            out += "\\\"";
        } else if (c == u'\\') {
            out += "\\\\";
        } else {
            out += s.sliced(i, 1).toUtf8();
        }
        ++i;
    }
    out += '"';
}

inline QByteArray string(QStringView s)
{
    QByteArray out;
    out.reserve(s.size() + 2);
    appendString(out, s);
    return out;
}

inline QByteArray number(double d)
{
    if (!std::isfinite(d))
        return "null";
    if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0)
        return QByteArray::number(qint64(d));
    return QString::number(d, 'g', QLocale::FloatingPointShortest).toLatin1();
}

inline QByteArray boolean(bool b)
{
    return b ? "true" : "false";
}

// Fields in insertion order; values are already JSON text.
class Object
{
public:
    Object &add(const char *key, const QByteArray &json)
    {
        m_fields.append({ key, json });
        return *this;
    }

    QByteArray compact() const
    {
        QByteArray out = "{";
        for (qsizetype i = 0; i < m_fields.size(); ++i)
            out += (i ? ", " : "") + string(QString::fromLatin1(m_fields[i].first)) + ": " + m_fields[i].second;
        return out + "}";
    }

    // One field a line; arrays with one element a line.
    QByteArray pretty() const
    {
        QByteArray out = "{\n";
        for (qsizetype i = 0; i < m_fields.size(); ++i) {
            out += "  " + string(QString::fromLatin1(m_fields[i].first)) + ": " + m_fields[i].second;
            out += i + 1 < m_fields.size() ? ",\n" : "\n";
        }
        return out + "}\n";
    }

private:
    QList<QPair<QByteArray, QByteArray>> m_fields;
};

inline QByteArray array(const QList<QByteArray> &elements)
{
    if (elements.isEmpty())
        return "[]";
    QByteArray out = "[\n";
    for (qsizetype i = 0; i < elements.size(); ++i)
        out += "    " + elements[i] + (i + 1 < elements.size() ? ",\n" : "\n");
    return out + "  ]";
}

} // namespace Json
