// The owners of descriptors and maps, and the write that must go out whole.
#include "core/Owned.h"

#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <thread>

namespace {

// F_GETFD only asks the kernel about the number itself, so closed numbers fail and nothing is read
// or changed. It cannot tell one file from another: a number closed and then given out again
// counts as open.
bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

std::atomic<int> g_interruptions { 0 };

// Runs in signal context on whichever thread the kernel picks, so it does no more than an atomic
// add. A real handler is needed, because an ignored signal would interrupt nothing.
void onAlarm(int)
{
    g_interruptions.fetch_add(1, std::memory_order_relaxed);
}

// The product repeats every 256 bytes, so i / 4096 shifts each block by one to expose swapped
// blocks: byte 0 is 0, byte 4096 is 1. The whole repeats after 1 MiB, so callers compare sizes as
// well as contents.
QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 4096) & 0xff);
    return bytes;
}

} // namespace

class TestOwned : public QObject
{
    Q_OBJECT

private slots:
    void descriptorClosesWhatItHolds_data();
    void descriptorClosesWhatItHolds();
    void writeAllThroughInterruptions();
    void writeAllFailures_data();
    void writeAllFailures();
    void writeAllAtLeavesThePosition();
    void mapShowsTheFile();
};

void TestOwned::descriptorClosesWhatItHolds_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("firstOpen"); // after the step, is the first descriptor still open

    // "scope" matches no branch in the test, which leaves the destructor alone to close the
    // descriptor.
    QTest::newRow("end of scope") << "scope" << false;
    QTest::newRow("reset to another") << "reset" << false;
    QTest::newRow("moved over") << "assign" << false;
    QTest::newRow("moved out, then the new owner ends") << "move" << false;
    QTest::newRow("released") << "release" << true;
}

void TestOwned::descriptorClosesWhatItHolds()
{
    QFETCH(QString, how);
    QFETCH(bool, firstOpen);
    const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QVERIFY(first >= 0 && second >= 0);
    int released = -1;
    {
        FileDescriptor fd(first);
        if (how == u"reset") {
            fd.reset(second);
            QCOMPARE(fd.get(), second);
        } else if (how == u"assign") {
            fd = FileDescriptor(second);
            QCOMPARE(fd.get(), second);
        } else if (how == u"move") {
            // The new owner ends with this branch, before fd does, so first is closed here and
            // fd's own destructor must then find nothing to close.
            FileDescriptor other(std::move(fd));
            // The moved-from owner is empty by design: that is what is checked.
            QVERIFY(!fd.isOpen()); // NOLINT(bugprone-use-after-move)
            QCOMPARE(other.get(), first);
            QVERIFY(isOpen(first));
        } else if (how == u"release") {
            released = fd.release();
            QVERIFY(!fd.isOpen());
        }
        // In these rows second was never handed to an owner, so no step may have touched it.
        if (how == u"scope" || how == u"move" || how == u"release")
            QVERIFY(isOpen(second));
    }
    // The kernel reuses the lowest free number, so opening anything between the end of the block
    // and this check could make a closed first look open.
    QCOMPARE(isOpen(first), firstOpen);
    if (released >= 0)
        QCOMPARE(released, first);
    // Whatever the step, the second one went with its owner or is still ours to close.
    if (how == u"reset" || how == u"assign")
        QVERIFY(!isOpen(second));
    else
        ::close(second);
    if (firstOpen)
        ::close(first);
}

// A write into a pipe that a slow reader drains, under a timer's signals without SA_RESTART: the writes come
// back short or interrupted, and every byte must still arrive once, in order.
void TestOwned::writeAllThroughInterruptions()
{
    int ends[2];
    QVERIFY(::pipe2(ends, O_CLOEXEC) == 0);
    FileDescriptor reading(ends[0]), writing(ends[1]);
    struct sigaction action
    {
    }, before {};
    // The flags stay zero from the empty initialiser, so SA_RESTART is off and a blocked call
    // returns EINTR.
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    QVERIFY(::sigaction(SIGALRM, &action, &before) == 0);
    const QByteArray sent = pattern(8 << 20);
    QByteArray received;
    // The 8 MiB far exceed what a pipe holds by default, so without a second thread draining it
    // the write would block for good.
    std::thread reader([&] {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(reading.get(), chunk, sizeof chunk);
            // The timer signals the process, not one thread, so this read can be interrupted too;
            // that is not the end of the data.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            received.append(chunk, n);
        }
    });
    itimerval every {};
    every.it_interval.tv_usec = 200;
    every.it_value.tv_usec = 200;
    ::setitimer(ITIMER_REAL, &every, nullptr);
    int code = 0;
    const bool ok = writeAll(writing.get(), sent.constData(), std::size_t(sent.size()), code);
    // A zero value disarms the timer. This comes before the old action is restored, since
    // SIGALRM's default action ends the process.
    const itimerval off {};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    // The reader stops only at end of file, which needs the write end closed; joining first would
    // hang.
    writing.reset();
    reader.join();
    ::sigaction(SIGALRM, &before, nullptr);
    // The checks wait until after the join: a failing QVERIFY returns at once, and destroying a
    // thread still joinable terminates the program.
    QVERIFY2(ok, qPrintable(qt_error_string(code)));
    QCOMPARE(received.size(), sent.size());
    QVERIFY(received == sent);
}

void TestOwned::writeAllFailures_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("code");

    QTest::newRow("a full disk") << "/dev/full" << ENOSPC;
    QTest::newRow("opened to read only") << "/dev/zero" << EBADF;
    // The null target skips both opens, so fd stays empty and its get() is what gets passed on.
    QTest::newRow("closed") << QString() << EBADF;
}

void TestOwned::writeAllFailures()
{
    QFETCH(QString, target);
    QFETCH(int, code);
    FileDescriptor fd;
    if (target == u"/dev/full")
        fd.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    else if (!target.isEmpty())
        fd.reset(::open(QFile::encodeName(target).constData(), O_RDONLY | O_CLOEXEC));
    QVERIFY(target.isEmpty() || fd.isOpen());
    const QByteArray bytes = pattern(10000);
    int got = 0;
    QVERIFY(!writeAll(fd.get(), bytes.constData(), std::size_t(bytes.size()), got));
    QCOMPARE(got, code);
    // Cleared so that the code left by writeAll cannot satisfy the second comparison.
    got = 0;
    QVERIFY(!writeAllAt(fd.get(), bytes.constData(), std::size_t(bytes.size()), 0, got));
    // A pipe or device that cannot seek is not the case here: /dev/full takes pwrite too.
    QCOMPARE(got, code);
}

void TestOwned::writeAllAtLeavesThePosition()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FileDescriptor fd(::open(
        QFile::encodeName(dir.filePath(QStringLiteral("f"))).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    QVERIFY(fd.isOpen());
    int code = 0;
    QVERIFY(writeAll(fd.get(), "head", 4, code));
    // The position is 4 here and must stay there: "next" then fills bytes 4 to 7, and bytes 8 and
    // 9 are a gap that reads as zeros.
    QVERIFY(writeAllAt(fd.get(), "XY", 2, 10, code));
    QVERIFY(writeAll(fd.get(), "next", 4, code));
    QVERIFY(fd.close());
    QFile file(dir.filePath(QStringLiteral("f")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The length is given because the literal holds zero bytes, where a plain conversion would
    // stop.
    QCOMPARE(file.readAll(), QByteArray("headnext\0\0XY", 12));
}

void TestOwned::mapShowsTheFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("m"));
    // 12305 bytes, deliberately no multiple of 4096, so a size rounded up to whole pages would
    // fail the comparison below.
    const QByteArray bytes = pattern(3 * 4096 + 17);
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
    }
    FileDescriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    QVERIFY(fd.isOpen());
    MemoryMap map;
    // Cleared so that an older EINVAL cannot pass for the one an empty mapping must give.
    errno = 0;
    QVERIFY(!map.map(fd.get(), 0));
    QCOMPARE(errno, EINVAL);
    QVERIFY(!map.isMapped());
    // The same object is used again, so a failed map must leave it fit for another try.
    QVERIFY(map.map(fd.get(), std::size_t(bytes.size())));
    // The map outlives the descriptor it was made from.
    fd.reset();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(map.data()), qsizetype(map.size())), bytes);
    MemoryMap moved(std::move(map));
    // The moved-from owner is empty by design: that is what is checked.
    QVERIFY(!map.isMapped()); // NOLINT(bugprone-use-after-move)
    QCOMPARE(map.size(), std::size_t(0)); // NOLINT(bugprone-use-after-move)
    QVERIFY(moved.isMapped());
    QCOMPARE(moved.data()[bytes.size() - 1], static_cast<unsigned char>(bytes.back()));
    moved.reset();
    QVERIFY(!moved.isMapped());
}

QTEST_GUILESS_MAIN(TestOwned)
#include "tst_owned.moc"
