#include "indexer/Release.h"

#include "indexer/GzipLines.h"
#include "store/NameMatch.h"

#include <QDir>
#include <QFileInfo>
#include <cstring>

namespace {

constexpr auto fault = &EngineError::ofFile;

// A part is read only where its real path (every symbolic link followed) lies inside the release folder's.
bool insideRelease(const QDir &dir, const QString &path, EngineError *error)
{
    const QString root = QFileInfo(dir.absolutePath()).canonicalFilePath();
    const QString real = QFileInfo(path).canonicalFilePath();
    if (root.isEmpty() || real.isEmpty() || !real.startsWith(root + QLatin1Char('/'))) {
        *error = fault(ErrorKind::Usage, path,
            QStringLiteral("leads outside the release folder (a symbolic link to %1); not reading it")
                .arg(real.isEmpty() ? QStringLiteral("nothing") : real));
        return false;
    }
    return true;
}

// Exactly one file matching `pattern`, "" if none; false (with the error) if several.
bool single(const QDir &dir, const QString &pattern, QString *path, EngineError *error)
{
    const QStringList found = dir.entryList({ pattern }, QDir::Files, QDir::Name);
    if (found.size() > 1) {
        *error = fault(ErrorKind::Format, dir.path(),
            QStringLiteral("several files match %1 (%2)").arg(pattern, found.join(QStringLiteral(", "))));
        return false;
    }
    *path = found.isEmpty() ? QString() : dir.filePath(found.first());
    return path->isEmpty() || insideRelease(dir, *path, error);
}

// A paths file lists each part by its place in the release's bucket; here the part is looked for by that
// path, then by its last two components (`vertices/part-00000.gz`) under the release folder. `bucketName` gets
// the release named in the keys (`projects/hyperlinkgraph/RELEASE/…`), if they name one.
bool readPaths(const QDir &dir, const QString &pathsFile, QStringList *parts, QString *bucketName, EngineError *error)
{
    GzipLines lines;
    if (Result<void> opened = lines.open(pathsFile); !opened) {
        *error = std::move(opened).error();
        return false;
    }
    std::string_view line;
    while (lines.next(&line)) {
        const QString listed = QString::fromUtf8(line.data(), qsizetype(line.size())).trimmed();
        if (listed.isEmpty())
            continue;
        const QStringList components = listed.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        // A listing names places in the release's bucket, never a file elsewhere on this machine.
        if (listed.startsWith(QLatin1Char('/')) || components.contains(QStringLiteral(".."))) {
            *error = fault(ErrorKind::Usage, pathsFile,
                QStringLiteral("lists %1, outside the release folder; not reading it")
                    .arg(QLatin1Char('"') + listed.left(200) + QLatin1Char('"')));
            error->atLine(lines.lineNumber());
            return false;
        }
        QStringList candidates { dir.filePath(listed) };
        if (components.size() >= 2)
            candidates << dir.filePath(components.mid(components.size() - 2).join(QLatin1Char('/')));
        QString found;
        for (const QString &candidate : candidates) {
            if (QFileInfo(candidate).isFile()) {
                found = candidate;
                break;
            }
        }
        if (found.isEmpty()) {
            *error = fault(ErrorKind::NotFound, pathsFile, QStringLiteral("listed file %1 is missing").arg(listed));
            error->atLine(lines.lineNumber());
            return false;
        }
        if (!insideRelease(dir, found, error))
            return false;
        if (bucketName->isEmpty() && components.size() > 3 && components[0] == QLatin1String("projects")
            && components[1] == QLatin1String("hyperlinkgraph"))
            *bucketName = components[2];
        parts->append(found);
    }
    if (lines.failed()) {
        *error = lines.failure();
        return false;
    }
    if (parts->isEmpty()) {
        *error = fault(ErrorKind::Format, pathsFile, QStringLiteral("lists no files"));
        return false;
    }
    return true;
}

bool find(const QString &folder, ReleaseFiles *files, EngineError *error)
{
    const QDir dir(folder);
    if (!dir.exists()) {
        *error = fault(ErrorKind::NotFound, folder, QStringLiteral("no such folder"));
        return false;
    }
    *files = ReleaseFiles();
    files->folder = folder;
    QString domainVertices, hostVertexPaths, bucketName;
    if (!single(dir, QStringLiteral("*-domain-vertices.txt.gz"), &domainVertices, error)
        || !single(dir, QStringLiteral("*-vertices.paths.gz"), &hostVertexPaths, error))
        return false;
    if (!domainVertices.isEmpty()) {
        files->level = GraphLevel::Domain;
        files->vertexParts << domainVertices;
        QString edges;
        if (!single(dir, QStringLiteral("*-domain-edges.txt.gz"), &edges, error)
            || !single(dir, QStringLiteral("*-domain-ranks.txt.gz"), &files->ranks, error))
            return false;
        if (edges.isEmpty()) {
            *error = fault(
                ErrorKind::NotFound, folder, QStringLiteral("the edges file (*-domain-edges.txt.gz) is missing"));
            return false;
        }
        files->edgeParts << edges;
    } else if (!hostVertexPaths.isEmpty()) {
        files->level = GraphLevel::Host;
        if (!readPaths(dir, hostVertexPaths, &files->vertexParts, &bucketName, error))
            return false;
        QString edgePaths;
        if (!single(dir, QStringLiteral("*-edges.paths.gz"), &edgePaths, error))
            return false;
        if (!edgePaths.isEmpty()) {
            if (!readPaths(dir, edgePaths, &files->edgeParts, &bucketName, error))
                return false;
        } else {
            const QDir edges(dir.filePath(QStringLiteral("edges")));
            for (const QString &name : edges.entryList({ QStringLiteral("part-*.gz") }, QDir::Files, QDir::Name)) {
                if (!insideRelease(dir, edges.filePath(name), error))
                    return false;
                files->edgeParts << edges.filePath(name);
            }
            if (files->edgeParts.isEmpty()) {
                *error = fault(ErrorKind::NotFound, folder,
                    QStringLiteral("the edges (*-edges.paths.gz or edges/part-*.gz) are missing"));
                return false;
            }
        }
        if (!single(dir, QStringLiteral("*-ranks.txt.gz"), &files->ranks, error))
            return false;
    } else {
        *error = fault(ErrorKind::Format, folder,
            QStringLiteral("not a web-graph release (no *-domain-vertices.txt.gz or *-vertices.paths.gz)"));
        return false;
    }
    if (files->ranks.isEmpty()) {
        *error = fault(ErrorKind::NotFound, folder, QStringLiteral("the ranks file (*-ranks.txt.gz) is missing"));
        return false;
    }
    // Not even a gzip header: what a download cut short at its start leaves, never a release's own file.
    for (const QString &part : std::as_const(files->edgeParts)) {
        if (QFileInfo(part).size() == 0) {
            *error = fault(ErrorKind::Damaged, part,
                QStringLiteral("0 bytes, so none of its links: a download cut short? Fetch it again"));
            return false;
        }
    }
    // The release's own name: from the listings' keys, else the files' names, else the folder's.
    QString name = bucketName;
    const std::pair<QString, const char *> named[]
        = { { domainVertices, "-domain-vertices.txt.gz" }, { hostVertexPaths, "-host-vertices.paths.gz" },
              { hostVertexPaths, "-vertices.paths.gz" }, { files->ranks, "-domain-ranks.txt.gz" },
              { files->ranks, "-host-ranks.txt.gz" }, { files->ranks, "-ranks.txt.gz" } };
    for (const auto &[path, end] : named) {
        const QString file = QFileInfo(path).fileName();
        if (name.isEmpty() && file.size() > qsizetype(std::strlen(end)) && file.endsWith(QLatin1String(end)))
            name = file.chopped(qsizetype(std::strlen(end)));
    }
    files->name = name.isEmpty() ? QFileInfo(QDir::cleanPath(dir.absolutePath())).fileName() : name;
    return true;
}

} // namespace

Result<ReleaseFiles> findRelease(const QString &folder)
{
    ReleaseFiles found;
    EngineError failure;
    if (!find(folder, &found, &failure))
        return failure;
    return found;
}

WwwNames wwwConvention(const ReleaseFiles &release, quint64 nodes, quint64 wwwHosts, QString *why)
{
    // Enough hosts that a release keeping www would show hundreds of them.
    constexpr quint64 kTelling = 1000;
    if (release.level == GraphLevel::Host && (wwwHosts * 100 >= nodes || nodes >= kTelling) && nodes > 0) {
        const bool kept = wwwHosts * 100 >= nodes;
        *why = QStringLiteral("%1 of %2 host names begin with www.")
                   .arg(QString::number(wwwHosts), QString::number(nodes));
        return kept ? WwwNames::Kept : WwwNames::Dropped;
    }
    if (const auto byName = wwwOfRelease(release.name.toStdString())) {
        *why = *byName == WwwNames::Kept
            ? QStringLiteral("the release %1 is cc-main-2025-26-nov-dec-jan or newer, and those keep it")
                  .arg(release.name)
            : QStringLiteral("the release %1 is older than cc-main-2025-26-nov-dec-jan, and those drop it")
                  .arg(release.name);
        return *byName;
    }
    *why = QStringLiteral("nothing in the names or in the release's name %1 tells; taken as in releases before "
                          "cc-main-2025-26-nov-dec-jan, which drop it")
               .arg(release.name);
    return WwwNames::Dropped;
}
