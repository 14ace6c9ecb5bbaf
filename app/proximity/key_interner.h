#pragma once

// The table that gives each player id of the feed one shared QString key.

#include "app/proximity/player_position.h"

#include <QHashFunctions>
#include <QString>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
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

    /// Starts a message whose entries go to `entries`. What `entries` holds already is written
    /// over in place (see recycle) and cut off at the end.
    void begin(std::vector<PlayerPositions::Entry>& entries, size_t expected);

    /// Takes back the entries of a message that is done with, to write the next one's into. Most
    /// entries of a feed's next message name the same player at the same place: its key is then
    /// already there, and the entry costs no count of the shared string's references (two atomic
    /// operations per player and message: one to copy the key in, one when the old message goes).
    /// A list grown by a huge message is let go, as the table lets go of its keys.
    void recycle(std::vector<PlayerPositions::Entry> entries)
    {
        if (entries.capacity() <= kMaxSlots / 2)
            m_spare = std::move(entries);
        else
            m_spare = {};
    }
    /// The entries taken back, to pass to begin(); empty when there are none.
    [[nodiscard]] std::vector<PlayerPositions::Entry> takeSpare() { return std::exchange(m_spare, {}); }

    /// Adds an entry under the key whose text, in UTF-8, is `utf8`; `makeKey` makes that text as a
    /// QString when the table does not know it yet.
    template <class MakeKey>
    void add(std::string_view utf8, MakeKey&& makeKey, const PlayerPosition& position)
    {
        // A feed lists its players in the same order message after message: the key the last
        // message had at this place is tried first, without a hash or a probe.
        if (const std::uint32_t guess = lastAtThisPlace(); guess != kEmpty && sameText(m_records[guess].utf8, utf8)) {
            named(guess, position);
            return;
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
        m_records.push_back(Record{std::string(utf8), std::forward<MakeKey>(makeKey)(), hash, m_message, m_filled});
        put(m_records.back().key, position);
        m_order.push_back(index);
        if (m_records.size() * 2 > m_slots.size())
            rehash(m_slots.size() * 2);
    }

    /// Adds an entry whose id is the integer `id`, under its decimal digits. A key that an
    /// integer named at the same place of the last message is found by the number itself, without
    /// writing out its digits first.
    void addInteger(std::int64_t id, const PlayerPosition& position)
    {
        if (const std::uint32_t guess = lastAtThisPlace();
            guess != kEmpty && m_records[guess].isInteger && m_records[guess].integer == id) {
            named(guess, position);
            return;
        }
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
        const std::string_view text(digits, static_cast<size_t>(end - digits));
        add(
            text, [text] { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }, position);
        // The digits of an integer are its only text form, so the record named is this integer's.
        Record& record = m_records[m_order.back()];
        record.integer = id;
        record.isInteger = true;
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
        std::int64_t integer = 0;  // the integer id it was named by, when isInteger
        bool isInteger = false;
    };

    /// The ids are short: compared in place rather than with a call to memcmp, eight bytes at a
    /// time (an id of 9 to 16 bytes, the feed's usual, takes two overlapping loads from each side).
    static bool sameText(std::string_view a, std::string_view b)
    {
        const size_t n = a.size();
        if (n != b.size())
            return false;
        const auto word = [](const char* p) {
            std::uint64_t w;
            std::memcpy(&w, p, sizeof w);
            return w;
        };
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            if (word(a.data() + i) != word(b.data() + i))
                return false;
        }
        if (i == n)
            return true;
        if (n >= 8) // the rest, as the last eight bytes
            return word(a.data() + n - 8) == word(b.data() + n - 8);
        for (; i < n; ++i) {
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
    /// The record the last message named at the current place of this one, or kEmpty.
    [[nodiscard]] std::uint32_t lastAtThisPlace() const
    {
        const size_t place = m_order.size();
        if (place >= m_lastOrder.size() || m_lastOrder[place] >= m_records.size())
            return kEmpty;
        return m_lastOrder[place];
    }
    /// A known key named at the current place of the message.
    void named(std::uint32_t index, const PlayerPosition& position)
    {
        Record& record = m_records[index];
        if (record.message == m_message) {
            (*m_entries)[record.entry].second = position; // a later duplicate, in the first one's place
        } else {
            record.message = m_message;
            record.entry = m_filled;
            put(record.key, position);
        }
        m_order.push_back(index);
    }
    /// The next entry: written over a recycled one where there is one, keeping its key when it is
    /// the same string.
    void put(const QString& key, const PlayerPosition& position)
    {
        if (m_filled < m_entries->size()) {
            PlayerPositions::Entry& entry = (*m_entries)[m_filled];
            if (entry.first.constData() != key.constData() || entry.first.size() != key.size())
                entry.first = key;
            entry.second = position;
        } else {
            m_entries->emplace_back(key, position);
        }
        ++m_filled;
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
    size_t m_filled = 0; // entries of the current message; what lies past them is recycled
    std::vector<PlayerPositions::Entry> m_spare;
    // The record named at each place of the current message, and of the one before.
    std::vector<std::uint32_t> m_order;
    std::vector<std::uint32_t> m_lastOrder;
};

} // namespace tesselvoice::positions
