#pragma once

// The table that gives each player id of the feed one shared QString key.

#include "app/proximity/player_position.h"

#include <QHashFunctions>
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
///
/// The ids come from the network, so the table hashes them with a secret seed of its own: ids
/// crafted to share a slot only share one by chance, and probing stays short whatever is sent.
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
        // A feed lists its players in the same order message after message: the key the last
        // message had at this place is tried first, without a hash or a probe.
        const size_t place = m_order.size();
        if (place < m_lastOrder.size()) {
            const std::uint32_t guess = m_lastOrder[place];
            if (guess < m_records.size() && sameText(m_records[guess].utf8, utf8)) {
                named(guess, position);
                return;
            }
        }
        const std::uint64_t hash = hashOf(utf8);
        size_t i = static_cast<size_t>(hash) & m_mask;
        for (size_t probe = 0;; i = (i + 1) & m_mask, ++probe) {
            Slot& slot = m_slots[i];
            if (probe > m_longestProbe)
                m_longestProbe = probe;
            if (slot.record == kEmpty)
                break;
            if (slot.check != checkOf(hash) || !sameText(m_records[slot.record].utf8, utf8))
                continue;
            named(slot.record, position);
            return;
        }
        const auto index = static_cast<std::uint32_t>(m_records.size());
        m_slots[i] = Slot{checkOf(hash), index};
        m_records.push_back(Record{std::string(utf8), std::forward<MakeKey>(makeKey)(), hash, m_message,
                                   m_entries->size()});
        m_entries->emplace_back(m_records.back().key, position);
        m_order.push_back(index);
        if (m_records.size() * 2 > m_slots.size())
            rehash(m_slots.size() * 2);
    }

    /// Ends the message: forgets the keys it did not name when they have become the majority, and
    /// everything after a huge message.
    void end();

    /// The most slots one lookup of the current (or last) message went past before it found its
    /// key or a free slot.
    [[nodiscard]] size_t longestProbe() const { return m_longestProbe; }

private:
    static constexpr std::uint32_t kEmpty = ~std::uint32_t(0);
    static constexpr size_t kMaxSlots = 1 << 17;
    // Eight bytes a slot, so that the table of a thousand players stays within the first-level
    // cache: the hash's high half settles most mismatches without a look at the record.
    struct Slot {
        std::uint32_t check = 0;
        std::uint32_t record = kEmpty;
    };
    static std::uint32_t checkOf(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
    struct Record {
        std::string utf8; // short ids stay inside the string itself
        QString key;
        std::uint64_t hash = 0;
        std::uint64_t message = 0; // the last message that named it
        size_t entry = 0;          // its entry in that message
    };

    /// The ids are short: compared in place rather than with a call to memcmp.
    static bool sameText(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] != b[i])
                return false;
        }
        return true;
    }
    [[nodiscard]] std::uint64_t hashOf(std::string_view bytes) const
    {
        // Qt's seeded hash (AES-based where the processor has it, SipHash otherwise); a hash match
        // is always confirmed by comparing the texts.
        return qHashBits(bytes.data(), bytes.size(), m_seed);
    }
    /// A known key named at the current place of the message.
    void named(std::uint32_t index, const PlayerPosition& position)
    {
        Record& record = m_records[index];
        if (record.message == m_message) {
            (*m_entries)[record.entry].second = position; // a later duplicate, in the first one's place
        } else {
            record.message = m_message;
            record.entry = m_entries->size();
            m_entries->emplace_back(record.key, position);
        }
        m_order.push_back(index);
    }
    void reserve(size_t keys);
    void rehash(size_t capacity);

    static size_t randomSeed();

    size_t m_seed = randomSeed();
    std::vector<Slot> m_slots;
    std::vector<Record> m_records;
    size_t m_mask = 0;
    size_t m_longestProbe = 0;
    std::uint64_t m_message = 0;
    std::vector<PlayerPositions::Entry>* m_entries = nullptr;
    // The record named at each place of the current message, and of the one before.
    std::vector<std::uint32_t> m_order;
    std::vector<std::uint32_t> m_lastOrder;
};

} // namespace tesselvoice::positions
