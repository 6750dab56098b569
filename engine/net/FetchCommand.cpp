/*
 * Runs the fetch command: turns a listing, local or downloaded first, into download items and has
 * downloadFiles bring them into a folder. fetchCommand locks the folder and installs the signal
 * handlers before the first transfer; planFetch then samples the entries, drops repeats and
 * refuses places that lead out of the folder. The counts gather in one report, from which the end
 * line and the exit code are taken. A signal only sets a shared flag, which downloadFiles gets as
 * its cancel and fetchCommand looks at afterwards.
 */
#include "net/FetchCommand.h"

#include "core/Owned.h"

#include "indexer/TerminalProgress.h"
#include "net/Download.h"
#include "net/Listing.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QUrl>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Nothing resets this, so a stop during the listing's download also keeps the listed files from
// being started.
std::atomic<bool> stopRequested { false };

// Runs in signal context, where little is allowed: it stores to an atomic and leaves messages and
// the exit code to fetchCommand.
void onStop(int)
{
    stopRequested.store(true);
}

int usage(const QString &why)
{
    return usageError(fetchSpec(), why);
}

// Units are powers of 1024, with kB the smallest: 1536 gives "1.5 kB", 5242880 gives "5.0 MB" and
// 0 gives "0.0 kB".
QString sizeText(quint64 bytes)
{
    if (bytes >= quint64(1) << 30)
        return QStringLiteral("%1 GB").arg(double(bytes) / double(quint64(1) << 30), 0, 'f', 2);
    if (bytes >= quint64(1) << 20)
        return QStringLiteral("%1 MB").arg(double(bytes) / double(1 << 20), 0, 'f', 1);
    return QStringLiteral("%1 kB").arg(double(bytes) / 1024.0, 0, 'f', 1);
}

// Empty when the file cannot be opened or read; a SHA-256 has 32 bytes, so a readable file never
// matches an unreadable one.
QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result();
}

// The listing goes beside its files, where `index FOLDER` and `pages FOLDER/…paths.gz` read it; a different
// file of that name already there is the user's and stays.
void placeListing(const QString &listing, const QString &folder)
{
    const QString target = QDir(folder).filePath(QFileInfo(listing).fileName());
    // Canonical paths see through links and relative spellings, so a listing that already lies in
    // the folder is recognised. A missing target gives an empty path, which cannot equal that of
    // the existing listing.
    if (QFileInfo(target).canonicalFilePath() == QFileInfo(listing).canonicalFilePath())
        return;
    if (QFileInfo::exists(target)) {
        if (fileDigest(target) != fileDigest(listing))
            std::fprintf(stderr, "quorvane-engine fetch: %s differs from %s; keeping it as it is\n", qPrintable(target),
                qPrintable(listing));
        return;
    }
    // A failed copy is only reported: fetchCommand goes on reading the listing from where the user
    // has it.
    if (!QFile::copy(listing, target))
        std::fprintf(
            stderr, "quorvane-engine fetch: cannot copy %s into %s\n", qPrintable(listing), qPrintable(folder));
}

// A key's place is inside the folder by its text; a symbolic link on the way must not lead it out.
bool staysInside(const QString &root, const QString &path)
{
    QString parent = QFileInfo(path).absolutePath();
    // The parent has to exist before it can be resolved, since canonicalFilePath() is empty for a
    // missing path.
    if (!QDir().mkpath(parent))
        return false;
    const QString real = QFileInfo(parent).canonicalFilePath();
    // The slash keeps a sibling out: with root /data/out, /data/out/a passes and /data/out2 does
    // not, though its text starts with the root. The root must be canonical itself.
    return !real.isEmpty() && (real == root || real.startsWith(root + QLatin1Char('/')));
}

} // namespace

// Built once, on the first call. The defaults for connections, tries and wait named in the help
// are only words: fetchCommand takes the real ones from DownloadOptions, so a change there has to
// be made here too.
const CommandSpec &fetchSpec()
{
    static const CommandSpec spec {
        .program = QStringLiteral("quorvane-engine"),
        .name = QStringLiteral("fetch"),
        .positional = { QStringLiteral("LISTING"), QStringLiteral("FOLDER") },
        .minPositional = 2,
        .maxPositional = 2,
        .countError = QStringLiteral("fetch takes a listing and a folder"),
        .summary = QStringLiteral("Downloads the files a *.paths.gz listing names (a crawl's WAT files, a web graph's "
                                  "host parts) into\nFOLDER by their keys, or one file when LISTING is the address of a "
                                  "file that is no listing. A second\nrun skips the files there and resumes the "
                                  "partial ones."),
        .options = {
            { .name = QStringLiteral("--base"), .valueName = QStringLiteral("URL"),
                .help = QStringLiteral("the data host the keys are paths on (default %1)")
                            .arg(QLatin1String(kDefaultDataHost)),
                .takes = QStringLiteral("an http(s) address") },
            { .name = QStringLiteral("--sample"), .valueName = QStringLiteral("PERCENT"),
                .help = QStringLiteral("a fixed share of the listed files, the same one pages --sample reads"),
                .takes = QStringLiteral("a percentage above 0, at most 100"),
                .check = [](const QString &value, QString *) {
                    bool ok = false;
                    // Refuses 0, -5, 101 and text that is no number; 0.5 and 100 pass.
                    // fetchCommand converts the value again without a check of its own.
                    const double percent = value.toDouble(&ok);
                    return ok && percent > 0 && percent <= 100;
                } },
            { .name = QStringLiteral("--connections"), .valueName = QStringLiteral("N"),
                .help = QStringLiteral("files fetched at once (default 2)"), .kind = OptionKind::Number, .low = 1,
                .high = 16 },
            { .name = QStringLiteral("--tries"), .valueName = QStringLiteral("N"),
                .help = QStringLiteral("attempts in a row without progress before a file is given up (default 8)"),
                .kind = OptionKind::Number, .low = 1, .high = 100 },
            { .name = QStringLiteral("--retry-wait"), .valueName = QStringLiteral("MS"),
                .help = QStringLiteral("the first retry's longest wait, doubled each time (default 1000)"),
                .kind = OptionKind::Number, .low = 0, .high = 600000, .unit = QStringLiteral("milliseconds") },
        },
    };
    return spec;
}

namespace {

// Two runs into one folder would write the same .part files: the second is refused while the first holds this.
FileDescriptor takeFolderLock(const QString &folder)
{
    const QString lockPath = QDir(folder).filePath(QStringLiteral(".quorvane-fetch.lock"));
    // The lock belongs to the open descriptor, not to the file's existence: the kernel drops it
    // when the process ends, so a lock file left over from a crash blocks nobody.
    FileDescriptor lock(::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "quorvane-engine fetch: another fetch is writing into %s (%s)\n", qPrintable(folder),
            qPrintable(lockPath));
        return {};
    }
    return lock;
}

void catchStopSignals()
{
    // Zeroed, so no flag is set: the handler stays installed after the first signal, and a second
    // one sets stopRequested again rather than ending the process.
    struct sigaction action
    {
    };
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        sigaction(signal, &action, nullptr);
}

// Sums field by field; a counter added to DownloadReport needs its line here, or the end line
// misses it.
void addReport(DownloadReport &total, const DownloadReport &report)
{
    total.fetched += report.fetched;
    total.present += report.present;
    total.failed += report.failed;
    total.bytes += report.bytes;
    total.retries += report.retries;
    total.errors += report.errors;
}

// What a listing asks for, within the sample: each file once, never one that leads out of the folder.
struct FetchPlan
{
    std::vector<DownloadItem> items;
    // Files picked by the sample once repeats are dropped, including those then refused for a
    // symbolic link.
    std::size_t sampled = 0;
    QStringList refused; // lines not fetched, said why
    QStringList repeated;
};

FetchPlan planFetch(const std::vector<ListingEntry> &entries, QStringList refused, const QString &listing,
    const QString &folder, const QString &base, double percent)
{
    FetchPlan plan;
    plan.refused = std::move(refused);
    const QString root = QFileInfo(folder).canonicalFilePath();
    // A file listed twice is fetched once: a second item would be counted as already there, or written at once
    // by two connections.
    QHash<QString, quint64> firstLine;
    for (const ListingEntry &entry : entries) {
        if (!inListingSample(entry.key, percent))
            continue;
        const auto first = firstLine.constFind(entry.place);
        if (first != firstLine.constEnd()) {
            plan.repeated.append(QStringLiteral("%1 line %2: %3 is listed on line %4 already; fetching it once")
                                     .arg(listing, QString::number(entry.line), entry.key, QString::number(*first)));
            continue;
        }
        firstLine.insert(entry.place, entry.line);
        ++plan.sampled;
        const QString path = QDir(folder).filePath(entry.place);
        if (!staysInside(root, path)) {
            plan.refused.append(QStringLiteral("%1 line %2: %3 leads outside %4 (a symbolic link); not fetching it")
                                    .arg(listing, QString::number(entry.line), entry.key, folder));
            continue;
        }
        // An entry's own address wins. Otherwise the key is percent-encoded with its slashes kept,
        // so "a b/c.gz" becomes "a%20b/c.gz" after the base, which has to end in a slash.
        plan.items.push_back(
            { entry.url.isEmpty() ? base + QString::fromLatin1(QUrl::toPercentEncoding(entry.key, "/")) : entry.url,
                path });
    }
    return plan;
}

} // namespace

int fetchCommand(const CommandArgs &args)
{
    const QStringList &positional = args.positional();
    QString base = args.value(QStringLiteral("--base"), QString::fromLatin1(kDefaultDataHost));
    const double percent = args.value(QStringLiteral("--sample"), QStringLiteral("100")).toDouble();
    DownloadOptions options;
    options.connections = int(args.number(QStringLiteral("--connections"), options.connections));
    options.maxTries = int(args.number(QStringLiteral("--tries"), options.maxTries));
    options.backoffMs = int(args.number(QStringLiteral("--retry-wait"), options.backoffMs));
    QString error;
    if (!isHttpUrl(base, &error))
        return usage(QStringLiteral("--base: %1").arg(error));
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    const QString &listingArg = positional[0];
    const QString &folder = positional[1];
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "quorvane-engine fetch: cannot make the folder %s\n", qPrintable(folder));
        return 1;
    }
    // Taken before the first download and held over both the listing's and the files', until
    // finish() lets it go.
    FileDescriptor lock = takeFolderLock(folder);
    if (!lock)
        return 1;
    catchStopSignals();

    TerminalProgress terminal(stderr);
    std::function<void(const DownloadProgress &)> progress;
    // Left empty when stderr is no terminal, so a log gets no progress lines; finish() tests it to
    // know whether a line needs ending.
    if (::isatty(STDERR_FILENO))
        progress = [&terminal](const DownloadProgress &p) {
            terminal.update(QStringLiteral("fetch"), p.bytes, p.totalBytes, p.bytes);
        };

    QElapsedTimer timer;
    timer.start();
    DownloadReport total;
    const auto finish = [&]() {
        for (const QString &line : std::as_const(total.errors))
            std::fprintf(stderr, "quorvane-engine fetch: %s\n", qPrintable(line));
        if (progress)
            std::fputs("\n", stderr);
        lock.reset();
    };

    QString listing = listingArg;
    const bool remote = listingArg.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
        || listingArg.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    if (remote) {
        if (!isHttpUrl(listingArg, &error)) {
            return usage(error);
        }
        const QString name = QUrl(listingArg).fileName();
        // An address ending in a slash has no name to save under. A leading dot is refused too,
        // which rules out ".." and the folder's own lock file.
        if (name.isEmpty() || name.startsWith(QLatin1Char('.'))) {
            return usage(QStringLiteral("%1 names no file").arg(listingArg));
        }
        listing = QDir(folder).filePath(name);
        // A listing already under this name counts as present and is not fetched again, so a later
        // run works from the same list.
        const DownloadReport got = downloadFiles({ { listingArg, listing } }, options, progress, &stopRequested);
        const bool isListing = name.endsWith(QLatin1String(".paths.gz"));
        if (isListing) {
            // The end line counts the listed files; the listing is only how they were found.
            total.bytes += got.bytes;
            total.retries += got.retries;
            total.failed += got.failed;
            total.errors += got.errors;
        } else {
            addReport(total, got);
        }
        // Only a complete listing is read further. A plain file ends here, with 0 or 1 by its
        // outcome, or 130 after a signal.
        if (total.failed > 0 || stopRequested || !isListing) {
            finish();
            if (stopRequested)
                return 130;
            std::printf("%s %s\n", total.failed > 0 ? "failed:" : "fetched", qPrintable(listing));
            return total.failed > 0 ? 1 : 0;
        }
    } else {
        if (!QFileInfo(listing).isFile()) {
            return usage(QStringLiteral("%1: no such file (a *.paths.gz listing or an http(s) address)").arg(listing));
        }
        placeListing(listing, folder);
    }

    std::vector<ListingEntry> entries;
    QStringList refused;
    if (!readListing(listing, &entries, &refused, &error)) {
        std::fprintf(stderr, "quorvane-engine fetch: %s\n", qPrintable(error));
        return 1;
    }
    const FetchPlan plan = planFetch(entries, std::move(refused), listing, folder, base, percent);
    for (const QStringList *lines : { &plan.refused, &plan.repeated })
        for (const QString &line : *lines)
            std::fprintf(stderr, "quorvane-engine fetch: %s\n", qPrintable(line));
    addReport(total, downloadFiles(plan.items, options, progress, &stopRequested));
    finish();
    const double seconds = double(timer.elapsed()) / 1000.0;
    QString sample;
    if (percent < 100)
        sample = QStringLiteral(" (a %1% sample: %2 of %3 listed)")
                     .arg(QString::number(percent), QString::number(plan.sampled), QString::number(entries.size()));
    std::printf("fetched %d files (%s) in %.1f s%s; %d already there, %d retries, %lld refused, %d failed\n",
        total.fetched, qPrintable(sizeText(total.bytes)), seconds, qPrintable(sample), total.present, total.retries,
        static_cast<long long>(plan.refused.size()), total.failed);
    // Checked after the end line, so an interrupted run still shows its counts. 130 is the shell's
    // code for SIGINT (128 + 2) and stands here for SIGTERM and SIGHUP too.
    if (stopRequested) {
        std::printf("stopped; run the same command again to go on\n");
        return 130;
    }
    return total.failed > 0 ? 1 : 0;
}
