#include "query/Changes.h"

void splitChanges(const std::vector<quint32> &is, std::vector<std::pair<quint32, quint32>> carried,
    std::vector<quint32> *gained, std::vector<quint32> *lost)
{
    std::sort(carried.begin(), carried.end());
    std::size_t c = 0;
    for (quint32 id : is) {
        while (c < carried.size() && carried[c].first < id)
            lost->push_back(carried[c++].second);
        if (c < carried.size() && carried[c].first == id) {
            while (c < carried.size() && carried[c].first == id)
                ++c;
        } else {
            gained->push_back(id);
        }
    }
    while (c < carried.size())
        lost->push_back(carried[c++].second);
    std::sort(lost->begin(), lost->end());
}
