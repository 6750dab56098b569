#pragma once
// The three collections of a results page. Numbered from 1; they hold references to the very
// items they are given, so one item may sit in two slots and outlive its collection.
#include "parser/PageItems.h"

#include <cstdint>
#include <memory>
#include <vector>

template <typename Item> class ItemCollection
{
public:
    using ItemRef = std::shared_ptr<Item>;

    void Add(ItemRef oAdd) { m_items.push_back(std::move(oAdd)); }

    void Remove(std::int32_t lIndex)
    {
        if (lIndex >= 1 && lIndex <= Count())
            m_items.erase(m_items.begin() + (lIndex - 1));
    }

    // A null reference outside 1..Count.
    ItemRef Items(std::int32_t lIndex) const
    {
        if (lIndex < 1 || lIndex > Count())
            return nullptr;
        return m_items[std::size_t(lIndex - 1)];
    }

    std::int32_t Count() const { return std::int32_t(m_items.size()); }

    void RemoveAll() { m_items.clear(); }

private:
    std::vector<ItemRef> m_items;
};

class GoogleResults : public ItemCollection<GoogleResultItem>
{
};

class GooglePageAds : public ItemCollection<GooglePageAdItem>
{
};

class GoogleAdWords : public ItemCollection<GoogleAdWordItem>
{
};
