#include "app/proximity/key_interner.h"

#include <QRandomGenerator>

#include <algorithm>

namespace tesselvoice::positions {

KeyInterner& KeyInterner::forThisThread()
{
    thread_local KeyInterner table;
    return table;
}

size_t KeyInterner::randomSeed()
{
    // From the system's source, whatever QT_HASH_SEED says (it may fix Qt's own seed); never 0,
    // which would make qHashBits fall back to its unseeded form.
    size_t seed = 0;
    while (seed == 0)
        seed = static_cast<size_t>(QRandomGenerator::system()->generate64());
    return seed;
}

void KeyInterner::begin(std::vector<PlayerPositions::Entry>& entries, size_t expected)
{
    m_entries = &entries;
    m_filled = 0;
    m_longestProbe = 0;
    ++m_message;
    m_order.clear();
    // A feed names mostly the players it named before: room for the larger of the two sets, and the
    // table grows as it fills if the message brings many new ones.
    reserve(std::max(m_records.size(), expected));
}

void KeyInterner::end()
{
    const size_t entryCount = m_filled;
    m_entries->erase(m_entries->begin() + static_cast<std::ptrdiff_t>(m_filled),
                     m_entries->end()); // recycled ones left over
    m_entries = nullptr;
    if (m_slots.size() > kMaxSlots) {
        m_records = {};
        m_slots = {};
        m_mask = 0;
        m_order = {};
        m_lastOrder = {};
        return;
    }
    if (m_records.size() > 2 * entryCount + 1024) {
        // Only records this message named stay; the places keep pointing at them.
        std::vector<std::uint32_t> moved(m_records.size(), kEmpty);
        std::uint32_t kept = 0;
        for (size_t r = 0; r < m_records.size(); ++r) {
            if (m_records[r].message == m_message)
                moved[r] = kept++;
        }
        std::erase_if(m_records, [this](const Record& r) { return r.message != m_message; });
        for (std::uint32_t& index : m_order)
            index = moved[index];
        rehash(m_slots.size());
    }
    std::swap(m_order, m_lastOrder);
    m_order.clear();
}

void KeyInterner::reserve(size_t keys)
{
    size_t capacity = std::max<size_t>(m_slots.size(), 64);
    while (capacity < keys * 2)
        capacity *= 2;
    if (capacity != m_slots.size())
        rehash(capacity);
}

void KeyInterner::rehash(size_t capacity)
{
    m_slots.assign(capacity, Slot{});
    m_mask = capacity - 1;
    for (std::uint32_t r = 0; r < m_records.size(); ++r) {
        const std::uint64_t hash = m_records[r].hash;
        size_t i = static_cast<size_t>(hash) & m_mask;
        while (m_slots[i].record != kEmpty)
            i = (i + 1) & m_mask;
        m_slots[i] = Slot{checkOf(hash), r};
    }
}

} // namespace tesselvoice::positions
