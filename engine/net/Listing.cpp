#include "net/Listing.h"

#include "indexer/GzipLines.h"
#include "net/Curl.h"

#include <xxhash.h>

QString listingPlace(const QString &key, QString *why)
{
    if (key.isEmpty()) {
        *why = QStringLiteral("an empty key");
        return {};
    }
    for (const QChar c : key) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('\\')) {
            *why = QStringLiteral("a key with a control byte or a backslash");
            return {};
        }
    }
    if (key.startsWith(QLatin1Char('/'))) {
        *why = QStringLiteral("an absolute path");
        return {};
    }
    const QStringList components = key.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (components.contains(QStringLiteral("..")) || components.contains(QStringLiteral("."))) {
        *why = QStringLiteral("a path with \"..\" or \".\"");
        return {};
    }
    // "http://…", "file:…", "C:…": a key is a path in the bucket, never an address of its own.
    if (components.first().contains(QLatin1Char(':'))) {
        *why = QStringLiteral("an address with a scheme, not a path in the bucket");
        return {};
    }
    if (components.size() >= 6 && components[0] == QLatin1String("projects")
        && components[1] == QLatin1String("hyperlinkgraph"))
        return components.mid(components.size() - 2).join(QLatin1Char('/'));
    return components.join(QLatin1Char('/'));
}

bool readListing(const QString &path, std::vector<ListingEntry> *entries, QStringList *refused, QString *error)
{
    GzipLines lines;
    if (Result<void> opened = lines.open(path); !opened) {
        *error = errorText(opened.error());
        return false;
    }
    std::string_view line;
    while (lines.next(&line)) {
        const QString listed = QString::fromUtf8(line.data(), qsizetype(line.size())).trimmed();
        if (listed.isEmpty())
            continue;
        QString key = listed;
        QString url;
        QString why;
        // A whole address is fetched as it is and kept by its path, the key it stands for.
        const qsizetype scheme = listed.indexOf(QLatin1String("://"));
        if (scheme >= 0) {
            if (isHttpUrl(listed, &why)) {
                url = listed;
                const qsizetype slash = listed.indexOf(QLatin1Char('/'), scheme + 3);
                key = slash < 0 ? QString() : listed.mid(slash + 1);
            } else {
                key.clear();
                why = QStringLiteral("a scheme other than http(s)");
            }
        }
        const QString place = key.isEmpty() && !why.isEmpty() ? QString() : listingPlace(key, &why);
        if (place.isEmpty()) {
            refused->append(lines.lineError(QStringLiteral("lists %1, %2; not fetching it")
                                                .arg(QLatin1Char('"') + listed.left(200) + QLatin1Char('"'), why)));
            continue;
        }
        entries->push_back({ key, place, url, lines.lineNumber() });
    }
    if (lines.failed()) {
        *error = lines.error();
        return false;
    }
    return true;
}

bool inListingSample(const QString &key, double percent)
{
    if (percent >= 100)
        return true;
    const QByteArray bytes = key.toUtf8();
    // Ten-thousandths of a percent; the key alone decides, not its place in the listing.
    const std::uint64_t bucket = XXH3_64bits(bytes.constData(), std::size_t(bytes.size())) % 1000000;
    return double(bucket) < percent * 10000.0;
}
