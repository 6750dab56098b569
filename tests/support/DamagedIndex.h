#pragma once
// Damage for an index folder that its reader must catch: the folder's files laid end to end, so that a flip
// or an overwrite can fall anywhere in any of them, and written back file by file.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace DamagedIndex {

struct Files
{
    QStringList names;
    std::vector<qint64> starts;
    QByteArray all;
    // Where the file `name` begins in `all`, -1 if the folder has none.
    qint64 start(const QString &name) const
    {
        const qsizetype i = names.indexOf(name);
        return i < 0 ? -1 : starts[std::size_t(i)];
    }
    qint64 size(const QString &name) const
    {
        const qsizetype i = names.indexOf(name);
        return i < 0
            ? -1
            : (std::size_t(i) + 1 < starts.size() ? starts[std::size_t(i) + 1] : all.size()) - starts[std::size_t(i)];
    }
};

inline Files read(const QString &folder)
{
    Files files;
    for (const QString &name : QDir(folder).entryList(QDir::Files, QDir::Name)) {
        QFile file(QDir(folder).filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        files.names << name;
        files.starts.push_back(files.all.size());
        files.all += file.readAll();
    }
    return files;
}

// The folder's files with the bytes of `all`, laid out as `files` says; `all` has the size of files.all.
inline bool write(const QString &folder, const Files &files, const QByteArray &all)
{
    if (!QDir().mkpath(folder) || all.size() != files.all.size())
        return false;
    for (qsizetype i = 0; i < files.names.size(); ++i) {
        const qint64 from = files.starts[std::size_t(i)];
        const qint64 to = std::size_t(i) + 1 < files.starts.size() ? files.starts[std::size_t(i) + 1] : all.size();
        QFile file(QDir(folder).filePath(files.names[i]));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(all.mid(from, to - from)) != to - from)
            return false;
    }
    return true;
}

// `data` with a bit flipped in every `step`-th byte of [from, to).
inline QByteArray flipped(const QByteArray &data, qint64 from, qint64 to, qint64 step)
{
    QByteArray out = data;
    for (qint64 at = std::max<qint64>(from, 0); at < std::min<qint64>(to, data.size()); at += step)
        out[at] = char(out[at] ^ 0x10);
    return out;
}

// The index of `from` put in place of the one in `to` as a build does: each file a new one in its place,
// the table of contents last.
inline bool replace(const QString &from, const QString &to, const QString &toc)
{
    QStringList names = QDir(from).entryList(QDir::Files, QDir::Name);
    names.removeAll(toc);
    names << toc;
    for (const QString &name : names) {
        const QString next = QDir(to).filePath(name + QStringLiteral(".next"));
        QFile::remove(next);
        if (!QFile::copy(QDir(from).filePath(name), next)
            || std::rename(qPrintable(next), qPrintable(QDir(to).filePath(name))) != 0)
            return false;
    }
    return true;
}

} // namespace DamagedIndex
