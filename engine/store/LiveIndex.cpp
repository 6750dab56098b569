#include "store/LiveIndex.h"

#include "store/Segment.h"

#include <QDir>
#include <QFile>
#include <sys/stat.h>

std::optional<LiveFolder::Identity> LiveFolder::identity() const
{
    // The table of contents of the index's store, which a build writes last; an older index's one LMDB file.
    struct stat file;
    if (::stat(QFile::encodeName(QDir(m_folder).filePath(QLatin1String(SegmentFormat::kTocName))).constData(), &file)
            != 0
        && ::stat(QFile::encodeName(QDir(m_folder).filePath(QStringLiteral("data.mdb"))).constData(), &file) != 0)
        return std::nullopt;
    return Identity { file.st_dev, file.st_ino };
}

std::optional<LiveFolder::Identity> LiveFolder::changed() const
{
    const auto now = std::chrono::steady_clock::now();
    if (now < m_nextCheck || m_folder.isEmpty())
        return std::nullopt;
    m_nextCheck = now + m_interval;
    const auto found = identity();
    if (!found || *found == m_identity || found == m_refused)
        return std::nullopt;
    return found;
}

QString summaryOf(const LinkIndex &index)
{
    return QStringLiteral("%1 nodes, %2 links")
        .arg(QString::number(index.nodeCount()), QString::number(index.edgeCount()));
}
