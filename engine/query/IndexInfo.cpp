#include "query/Query.h"

// Apart from the rest, so that what reads a graph in memory (the fuzz target) needs no LMDB.
IndexInfo indexInfo(const LinkIndex &index)
{
    IndexInfo info;
    info.level = index.level();
    info.release = index.source();
    info.built = QString::fromStdString(index.meta("built").value_or(std::string()));
    info.nodes = index.nodeCount();
    info.edges = index.edgeCount();
    info.wwwConvention = wwwName(index.www());
    return info;
}
