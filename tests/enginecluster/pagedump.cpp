// Prints every key and value of a page index, so that two builds of it can be compared whatever their store's
// random id.
#include "store/PageIndex.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qv-pagedump FOLDER\n");
        return 2;
    }
    PageIndex index;
    QString error;
    std::string out;
    if (!index.open(QString::fromLocal8Bit(argv[1]), &error) || !index.dump(&out, &error)) {
        std::fprintf(stderr, "qv-pagedump: %s\n", qPrintable(error));
        return 1;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
