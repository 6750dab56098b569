// Every answer of a graph index, one line a node in id order: id, name, rank, host count, whether its name finds
// it again, its in-link count and every in-linking id, best-ranked first; then the meta values but "built". Two
// builds of one release by two versions of the store must print the same bytes (bench/engine-dump-compare).
//
//   engine_dump INDEX-FOLDER
#include "store/LinkIndex.h"

#include <QString>
#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: engine_dump INDEX-FOLDER\n");
        return 2;
    }
    LinkIndex index;
    QString error;
    if (!index.open(QString::fromLocal8Bit(argv[1]), &error)) {
        std::fprintf(stderr, "engine_dump: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("nodes %llu edges %llu level %s www %s source %s\n", static_cast<unsigned long long>(index.nodeCount()),
        static_cast<unsigned long long>(index.edgeCount()), index.level() == GraphLevel::Domain ? "domain" : "host",
        index.www() == WwwNames::Kept ? "kept" : "dropped", qPrintable(index.source()));
    for (const char *key : { "level", "nodes", "edges", "source", "www", "wwwreason" })
        std::printf("meta %s %s\n", key, index.meta(key).value_or("(none)").c_str());
    constexpr quint32 kPage = 1000;
    std::vector<quint32> sources;
    quint64 faults = 0;
    for (quint32 id = 0; id < index.nodeCount(); ++id) {
        ReadError e;
        const std::string name = index.name(id, &e);
        const quint64 hosts = index.hostCount(id, &e);
        const std::optional<quint32> found = index.find(name, &e);
        sources.clear();
        const quint64 count = index.inlinks(id, 0, kPage, &sources, &e);
        std::printf("%u\t%s\t%d\t%llu\t%s\t%llu\t", id, name.c_str(), index.rank(id),
            static_cast<unsigned long long>(hosts), found == id ? "found" : "NOT FOUND",
            static_cast<unsigned long long>(count));
        // Pages of a thousand, as serve reads them, so a page past the first is answered too.
        for (quint64 start = 0; start < count && !e.failed(); start += kPage) {
            if (start > 0) {
                sources.clear();
                index.inlinks(id, start, kPage, &sources, &e);
            }
            for (const quint32 source : sources)
                std::printf(" %u", source);
        }
        std::printf("\n");
        if (e.failed() && faults++ < 20)
            std::fprintf(stderr, "engine_dump: node %u: %s\n", id, e.what.c_str());
    }
    return faults == 0 ? 0 : 1;
}
