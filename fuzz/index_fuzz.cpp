// The index store over damaged data files: a small index is written once; each input damages a copy of its
// data file (bit flips, byte writes, truncation, pages swapped or copied) and reads it the way serve does. Every
// answer is the undamaged one or an error, never a crash; the whole check must find what a read found.
//
// LMDB 0.9 trusts the structure of its own pages (the page header, the table of node offsets, the nodes' headers)
// and may crash or abort on an assertion on damage there, or on a branch or overflow page put where another
// belongs: the mutations leave those bytes alone and swap leaf pages only, so that what is found is the store's.
#include "store/IndexWriter.h"
#include "store/LinkIndex.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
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
            && writer.putMeta("format", "2") && writer.finish());
        writer.close();
        QFile file(folder + QStringLiteral("/data.mdb"));
        check(file.open(QIODevice::ReadOnly));
        p->data = file.readAll();
        return p;
    }();
    return *made;
}

// LMDB's own structure on a branch or leaf page: its header, its table of node offsets and each node's header
// (sizes, flags, a child's page number).
bool structural(const QByteArray &data, std::size_t at)
{
    const std::size_t page = at / kPage * kPage;
    if (page < 2 * kPage)
        return true; // the meta pages: LMDB checks them at open
    const auto *p = reinterpret_cast<const unsigned char *>(data.constData()) + page;
    const std::size_t offset = at - page;
    if (offset < 16)
        return true;
    const unsigned flags = p[10] | p[11] << 8;
    if ((flags & 3) == 0)
        return false; // overflow data
    const unsigned lower = std::min<unsigned>(p[12] | p[13] << 8, kPage);
    if (offset < lower)
        return true;
    for (unsigned ptr = 16; ptr + 1 < lower; ptr += 2) {
        const unsigned node = p[ptr] | p[ptr + 1] << 8;
        if (offset >= node && offset < node + 8)
            return true;
    }
    return false;
}

// A leaf page (P_LEAF alone), whose place in its tree LMDB takes from the branch above it.
bool leaf(const QByteArray &data, std::size_t page)
{
    const auto *p = reinterpret_cast<const unsigned char *>(data.constData()) + page * kPage;
    return (p[10] | p[11] << 8) == 2;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t size)
{
    const Pristine &base = pristine();
    QByteArray data = base.data;
    const std::size_t pages = std::size_t(data.size()) / kPage;
    // Each mutation: an op byte, then up to 4 bytes of position and 1 of value.
    for (std::size_t i = 0; i + 6 <= size; i += 6) {
        std::uint32_t where;
        std::memcpy(&where, input + i + 1, 4);
        const std::uint8_t value = input[i + 5];
        switch (input[i] % 4) {
        case 0: // flip a bit
        case 1: { // write a byte
            const std::size_t at = where % std::size_t(data.size());
            if (!structural(data, at))
                data[qsizetype(at)] = char(input[i] % 4 == 0 ? data[qsizetype(at)] ^ (1 << (value % 8)) : value);
            break;
        }
        case 2: // truncate
            data.truncate(qsizetype(where % std::size_t(data.size() + 1)));
            break;
        case 3: { // copy one leaf page over another: swapped or stale pages
            if (pages <= 3)
                break;
            const std::size_t from = 2 + where % (pages - 2), to = 2 + value % (pages - 2);
            if (to != from && (to + 1) * kPage <= std::size_t(data.size())
                && (from + 1) * kPage <= std::size_t(data.size()) && leaf(data, from) && leaf(data, to))
                std::memmove(data.data() + to * kPage, data.constData() + from * kPage, kPage);
            break;
        }
        }
        if (data.size() < qsizetype(3 * kPage))
            break;
    }

    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("data.mdb")));
    check(file.open(QIODevice::WriteOnly) && file.write(data) == data.size());
    file.close();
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
