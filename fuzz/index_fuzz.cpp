// The index store over damaged files: a small index is written once; each input damages a copy of its files
// (bit flips, byte writes, a file truncated, stretches copied over others as stale or swapped blocks would be)
// and reads it the way serve does. Every answer is the undamaged one or an error, never a crash; the whole check
// must find what a read found.
#include "store/IndexFormat.h"
#include "store/IndexWriter.h"
#include "store/LinkIndex.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::uint32_t kNodes = 600;

void check(bool condition, int line = __builtin_LINE())
{
    if (!condition) {
        std::fprintf(stderr, "index_fuzz.cpp:%d: check failed\n", line);
        std::abort();
    }
}

std::string nameOf(std::uint32_t ordinal)
{
    // Ascending in ordinal, with shared prefixes of several lengths.
    char text[64];
    std::snprintf(text, sizeof text, "com.example%02u.host%04u", ordinal / 40, ordinal);
    return text;
}

// Node ids differ from name order: id = ordinal * 7 mod kNodes (7 and 600 are coprime).
std::uint32_t idOf(std::uint32_t ordinal)
{
    return ordinal * 7 % kNodes;
}

struct Pristine
{
    QTemporaryDir dir;
    // The index's files laid end to end, and where each begins.
    QStringList files;
    std::vector<std::size_t> starts;
    QByteArray data;
    std::vector<std::string> names; // by id
    std::vector<std::vector<std::uint32_t>> inlinks; // by id
};

const Pristine &pristine()
{
    static Pristine *made = [] {
        auto *p = new Pristine;
        const QString folder = p->dir.filePath(QStringLiteral("index"));
        QDir().mkpath(folder);
        IndexWriter writer;
        QString error;
        check(writer.create(folder, &error));
        p->names.resize(kNodes);
        std::vector<std::uint32_t> ordinalOf(kNodes);
        check(writer.beginNames());
        for (std::uint32_t o = 0; o < kNodes; ++o) {
            p->names[idOf(o)] = nameOf(o);
            ordinalOf[idOf(o)] = o;
            check(writer.putName(nameOf(o), idOf(o)));
        }
        check(writer.beginPositions());
        for (std::uint32_t id = 0; id < kNodes; ++id)
            check(writer.putPosition(id, ordinalOf[id]));
        // Node 0 has every other node as source (several segments); others a few; every third none.
        p->inlinks.resize(kNodes);
        std::uint64_t edges = 0;
        check(writer.beginInlinks());
        for (std::uint32_t id = 0; id < kNodes; ++id) {
            std::vector<std::uint32_t> &sources = p->inlinks[id];
            for (std::uint32_t s = 0; s < kNodes; ++s) {
                if (s != id && (id == 0 || (id % 3 != 2 && (s * 31 + id) % 97 < 3)))
                    sources.push_back(s);
            }
            if (sources.empty())
                continue;
            std::string value;
            auto varint = [&](std::uint64_t v) {
                for (; v >= 0x80; v >>= 7)
                    value.push_back(char(v | 0x80));
                value.push_back(char(v));
            };
            varint(sources.size());
            std::uint32_t last = 0;
            for (std::uint32_t s : sources) {
                varint(s - last);
                last = s;
            }
            edges += sources.size();
            check(writer.putInlinks(id, value));
        }
        check(writer.putMeta("level", "host") && writer.putMeta("nodes", std::to_string(kNodes))
            && writer.putMeta("edges", std::to_string(edges)) && writer.putMeta("source", "fuzz")
            && writer.putMeta("format", IndexFormat::kFormatVersion) && writer.finish());
        writer.close();
        for (const QString &name : QDir(folder).entryList(QDir::Files, QDir::Name)) {
            QFile file(QDir(folder).filePath(name));
            check(file.open(QIODevice::ReadOnly));
            p->files << name;
            p->starts.push_back(std::size_t(p->data.size()));
            p->data += file.readAll();
        }
        return p;
    }();
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t size)
{
    const Pristine &base = pristine();
    QByteArray data = base.data;
    const std::size_t pages = std::size_t(data.size()) / kPage;
    // Where each file ends; a truncation moves one file's end back.
    std::vector<std::size_t> ends(base.starts.begin() + 1, base.starts.end());
    ends.push_back(std::size_t(data.size()));
    // Each mutation: an op byte, then up to 4 bytes of position and 1 of value.
    for (std::size_t i = 0; i + 6 <= size; i += 6) {
        std::uint32_t where;
        std::memcpy(&where, input + i + 1, 4);
        const std::uint8_t value = input[i + 5];
        const std::size_t at = where % std::size_t(data.size());
        switch (input[i] % 4) {
        case 0: // flip a bit
            data[qsizetype(at)] = char(data[qsizetype(at)] ^ (1 << (value % 8)));
            break;
        case 1: // write a byte
            data[qsizetype(at)] = char(value);
            break;
        case 2: { // truncate the file holding `at` there
            const std::size_t file
                = std::size_t(std::upper_bound(base.starts.begin(), base.starts.end(), at) - base.starts.begin() - 1);
            ends[file] = std::min(ends[file], at);
            break;
        }
        case 3: { // copy one 4 KiB stretch over another: swapped or stale blocks
            if (pages < 2)
                break;
            const std::size_t from = where % (pages - 1) * kPage + value, to = (where >> 8) % (pages - 1) * kPage;
            if (from + kPage <= std::size_t(data.size()) && to != from)
                std::memmove(data.data() + to, data.constData() + from, kPage);
            break;
        }
        }
    }

    QTemporaryDir dir;
    for (qsizetype f = 0; f < base.files.size(); ++f) {
        QFile file(dir.filePath(base.files[f]));
        const std::size_t from = base.starts[std::size_t(f)];
        const std::size_t to = std::max(from, ends[std::size_t(f)]);
        check(file.open(QIODevice::WriteOnly)
            && file.write(data.constData() + from, qint64(to - from)) == qint64(to - from));
    }
    LinkIndex index;
    QString error;
    if (!index.open(dir.path(), &error))
        return 0;
    bool anyError = false;
    std::string firstError;
    auto note = [&](const ReadError &e) {
        if (e.failed() && firstError.empty())
            firstError = e.what;
    };
    for (std::uint32_t id = 0; id < kNodes; ++id) {
        ReadError e;
        const std::string name = index.name(id, &e);
        check(e.failed() || name == base.names[id]);
        anyError |= e.failed();
        note(e);
        ReadError f;
        const auto found = index.find(base.names[id], &f);
        check(f.failed() || found == std::optional<quint32>(id));
        anyError |= f.failed();
        note(f);
        ReadError g;
        std::vector<quint32> page;
        const quint64 start = id == 0 ? 300 : 0;
        const quint64 count = index.inlinks(id, start, 100, &page, &g);
        anyError |= g.failed();
        note(g);
        if (!g.failed()) {
            const auto &all = base.inlinks[id];
            check(count == all.size());
            const auto from = all.begin() + std::ptrdiff_t(std::min<std::size_t>(start, all.size()));
            const auto to = all.begin() + std::ptrdiff_t(std::min<std::size_t>(start + 100, all.size()));
            check(std::equal(page.begin(), page.end(), from, to) && page.size() == std::size_t(to - from));
        }
    }
    ReadError e;
    check(e.failed() || !index.find("com.example99.absent", &e));
    anyError |= e.failed();
    note(e);
    if (anyError && index.check([](const std::string &) {}) == 0) {
        std::fprintf(stderr, "a read found \"%s\", the check nothing\n", firstError.c_str());
        std::abort();
    }
    return 0;
}
