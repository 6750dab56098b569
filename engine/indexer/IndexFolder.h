// The folder an index is built into: the checks before a build may replace it, the build's own temporary
// folder beside it, and the move into place at the end.
//
// INDEX must be a folder holding an index (recognised by its format record, holding nothing but the index's
// own files), an empty folder or a name not yet taken. A symbolic link as INDEX is refused: following it
// would build on another file system than the one the rename lands on, and replacing it would empty the
// link's target. One build at a time per INDEX: INDEX.lock is held (flock) for the whole build, and a second
// build is refused while it is. Holding the lock, work folders INDEX.tmp-* left by dead builds are
// reclaimed: only real folders of this user that a build marked as its own (or the pid-named ones older
// builds left, holding nothing but their files), never what a symbolic link points to.
#pragma once

#include "core/Owned.h"

#include <QString>

class IndexFolder
{
public:
    IndexFolder() = default;
    // Removes the work folder unless committed, and releases the lock.
    ~IndexFolder();
    IndexFolder(const IndexFolder &) = delete;
    IndexFolder &operator=(const IndexFolder &) = delete;

    bool prepare(const QString &target, QString *error);
    // The build's temporary folder (mode 0700, a fresh unique name); the index is written there.
    QString work() const { return m_work; }
    // Swaps the work folder into INDEX's place; the old index's files go with the work folder.
    bool commit(QString *error);

    // A folder holding an index: a segment store with a meta table, or (an older format, or a page index)
    // data.mdb with a meta database that has a format record.
    static bool isIndex(const QString &folder);
    // Removes a folder and everything under it without following symbolic links; false if `path` is not a
    // real folder (a link is left alone).
    static bool removeTree(const QString &path);

private:
    void release();

    QString m_target;
    QString m_work;
    QString m_lockPath;
    FileDescriptor m_lock;
};
