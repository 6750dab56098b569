/*
 * Mounts a size-limited tmpfs over a temporary folder and detaches it when the object goes, so
 * that tests meet real disk errors. The constructor only records a failed mount: callers check
 * ok() first and can show reason() when they skip. Files a test needs must be written before
 * fill() or remountReadOnly(), since later writes are meant to fail.
 */
#pragma once
// A small tmpfs mounted for one test, to give a full disk or a read-only folder for real.
#include <QByteArray>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

class TmpfsMount
{
public:
    explicit TmpfsMount(const char *size = "64k")
        : m_options(QByteArray("size=") + size)
    {
        if (!m_dir.isValid()) {
            m_reason = QStringLiteral("no temporary folder");
            return;
        }
        if (::mount("tmpfs", m_dir.path().toLocal8Bit().constData(), "tmpfs", 0, m_options.constData()) != 0) {
            m_reason = QStringLiteral("cannot mount a tmpfs here (%1)").arg(qt_error_string(errno));
            return;
        }
        m_mounted = true;
    }
    ~TmpfsMount()
    {
        // Only a mount that was made is undone. MNT_DETACH lets it go even while a file in it is
        // open, and it must go before m_dir, destroyed after this body, removes the folder.
        if (m_mounted)
            ::umount2(m_dir.path().toLocal8Bit().constData(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount &) = delete;
    TmpfsMount &operator=(const TmpfsMount &) = delete;

    bool ok() const { return m_mounted; }
    QString reason() const { return m_reason; }
    QString path(const QString &name = QString()) const { return m_dir.path() + u'/' + name; }

    bool remountReadOnly()
    {
        return ::mount(nullptr, m_dir.path().toLocal8Bit().constData(), nullptr, MS_REMOUNT | MS_RDONLY,
                   m_options.constData())
            == 0;
    }

    // Writes a filler file until the file system has no room left.
    bool fill()
    {
        const int fd = ::open(path(QStringLiteral("filler")).toLocal8Bit().constData(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0)
            return false;
        const QByteArray block(512, 'f');
        bool full = false;
        // At the default 64k, 128 blocks of 512 bytes would use it all; the bound ends the loop
        // after about 51 MB if no write fails.
        for (int i = 0; i < 100000 && !full; ++i) {
            if (::write(fd, block.constData(), size_t(block.size())) != block.size())
                full = errno == ENOSPC || errno == 0;
        }
        ::close(fd);
        return full;
    }

    // Hidden files are listed too, so a temporary file left by a failed save shows up.
    QStringList entries() const
    {
        QStringList names = QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        names.removeAll(QStringLiteral("filler"));
        names.sort();
        return names;
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_options;
    bool m_mounted = false;
    QString m_reason;
};
