#pragma once

// The table that gives each player id of the feed one shared QString key.

#include "app/proximity/player_position.h"

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tesselvoice::positions {

/// The keys of the messages being read. A feed sends the same players message after message, so a
/// key's text is made once and shared by every later message that names the player (the costliest
/// part of an entry otherwise: a string allocated, and freed with the message it replaces). The
/// table also finds an entry made earlier in the same message, so a later duplicate can replace it
/// in place. Keys not seen in the latest message are dropped once they outnumber the ones that were.
class KeyInterner {
public:
    /// The program decodes on its one event loop; a table per thread keeps other users (tests,
    /// benchmarks) safe without a lock.
    static KeyInterner& forThisThread();

    /// Starts a message whose entries go to `entries`.
    void begin(std::vector<PlayerPositions::Entry>& entries, size_t expected);

    /// Adds an entry under the key whose text, in UTF-8, is `utf8`; `makeKey` makes that text as a
    /// QString when the table does not know it yet.
    template <class MakeKey>
    void add(std::string_view utf8, MakeKey&& makeKey, const PlayerPosition& position)
    {
        const std::uint64_t hash = hashOf(utf8);
        size_t i = static_cast<size_t>(hash) & m_mask;
        for (;; i = (i + 1) & m_mask) {
            Slot& slot = m_slots[i];
            if (slot.record == kEmpty)
                break;
            Record& record = m_records[slot.record];
            if (slot.hash != hash || record.utf8 != utf8)
                continue;
            if (record.message == m_message) {
                (*m_entries)[record.entry].second = position; // a later duplicate, in the first one's place
            } else {
                record.message = m_message;
                record.entry = m_entries->size();
                m_entries->emplace_back(record.key, position);
            }
            return;
        }
        m_slots[i] = Slot{hash, static_cast<std::uint32_t>(m_records.size())};
        m_records.push_back(Record{std::string(utf8), std::forward<MakeKey>(makeKey)(), m_message, m_entries->size()});
        m_entries->emplace_back(m_records.back().key, position);
        if (m_records.size() * 2 > m_slots.size())
            rehash(m_slots.size() * 2);
    }

    /// Ends the message: forgets the keys it did not name when they have become the majority, and
    /// everything after a huge message.
    void end();

private:
    static constexpr std::uint32_t kEmpty = ~std::uint32_t(0);
    static constexpr size_t kMaxSlots = 1 << 17;
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t record = kEmpty;
    };
    struct Record {
        std::string utf8; // short ids stay inside the string itself
        QString key;
        std::uint64_t message = 0; // the last message that named it
        size_t entry = 0;          // its entry in that message
    };

    static std::uint64_t hashOf(std::string_view bytes)
    {
        // FNV-1a, folded: cheap for the short ids of the feed; a hash match is always confirmed by
        // comparing the texts.
        std::uint64_t h = 14695981039346656037ULL;
        for (const char c : bytes) {
            h ^= static_cast<unsigned char>(c);
            h *= 1099511628211ULL;
        }
        return h ^ (h >> 29);
    }
    void reserve(size_t keys);
    void rehash(size_t capacity);

    std::vector<Slot> m_slots;
    std::vector<Record> m_records;
    size_t m_mask = 0;
    std::uint64_t m_message = 0;
    std::vector<PlayerPositions::Entry>* m_entries = nullptr;
};

} // namespace tesselvoice::positions
