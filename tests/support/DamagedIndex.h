#pragma once
// Damage for an index's data file that LinkIndex must catch: bytes of stored values, never LMDB's own page
// structure (which LMDB 0.9 trusts and may crash on: that is LMDB's to check).
#include <QByteArray>
#include <algorithm>

namespace DamagedIndex {

// LMDB's own structure on a branch or leaf page: its header, its table of node offsets and each node's header.
inline bool lmdbStructure(const QByteArray &data, qint64 at)
{
    const qint64 page = at / 4096 * 4096, offset = at - page;
    const auto u16 = [&](qint64 i) { return unsigned(uchar(data[page + i]) | uchar(data[page + i + 1]) << 8); };
    if (offset < 16)
        return true;
    if ((u16(10) & 3) == 0)
        return false;
    const unsigned lower = std::min(u16(12), 4096u);
    if (offset < lower)
        return true;
    for (unsigned ptr = 16; ptr + 1 < lower; ptr += 2) {
        if (offset >= u16(ptr) && offset < u16(ptr) + 8)
            return true;
    }
    return false;
}

// `data` with a bit flipped in every `step`-th byte of [from, to) that is not LMDB's structure.
inline QByteArray flipped(const QByteArray &data, qint64 from, qint64 to, qint64 step)
{
    QByteArray out = data;
    for (qint64 at = std::max<qint64>(from, 2 * 4096); at < std::min<qint64>(to, data.size()); at += step) {
        if (!lmdbStructure(data, at))
            out[at] = char(out[at] ^ 0x10);
    }
    return out;
}

} // namespace DamagedIndex
