#pragma once

#include <QHash>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace tesselvoice {

/// The local wall clock that positions are stamped with.
using WallClock = std::chrono::system_clock;

/// One player's position from the positions feed, in game units.
struct PlayerPosition {
    double x = 0;
    double y = 0;
    double z = 0;
    bool operator==(const PlayerPosition&) const = default;
};

/// Insertion-ordered map from a player's id (as the feed sent it) to its position. Assigning an
/// existing key replaces the value and keeps the key's place.
///
/// Every change gives the map a new revision, unique in the process; a copy keeps the revision of
/// the content it copied. Equal revisions therefore mean equal content, which lets the mixer keep
/// what it derives from the map (its normalised key map) until the positions really change.
///
/// The lookup index is built on first use: a map made whole from a feed message (fromDistinct) is
/// usually only iterated.
class PlayerPositions {
public:
    using Entry = std::pair<QString, PlayerPosition>;

    PlayerPositions() = default;

    /// The map of `entries` in their order; their keys must be distinct.
    [[nodiscard]] static PlayerPositions fromDistinct(std::vector<Entry> entries)
    {
        PlayerPositions positions;
        positions.m_entries = std::move(entries);
        positions.m_indexed = positions.m_entries.empty();
        positions.touch();
        return positions;
    }

    /// The entries, leaving the map empty: to be written over by the next map made from a feed.
    [[nodiscard]] std::vector<Entry> takeEntries() &&
    {
        touch();
        m_index.clear();
        m_indexed = true;
        return std::exchange(m_entries, {});
    }

    void insertOrAssign(const QString& key, const PlayerPosition& position)
    {
        touch();
        ensureIndex();
        const auto it = m_index.constFind(key);
        if (it != m_index.cend()) {
            m_entries[*it].second = position;
            return;
        }
        m_index.insert(key, m_entries.size());
        m_entries.emplace_back(key, position);
    }

    [[nodiscard]] const PlayerPosition* find(const QString& key) const
    {
        ensureIndex();
        const auto it = m_index.constFind(key);
        return it == m_index.cend() ? nullptr : &m_entries[*it].second;
    }

    void reserve(qsizetype n)
    {
        m_entries.reserve(static_cast<size_t>(n));
        if (m_indexed)
            m_index.reserve(n);
    }
    void clear()
    {
        touch();
        m_entries.clear();
        m_index.clear();
        m_indexed = true;
    }
    [[nodiscard]] bool isEmpty() const { return m_entries.empty(); }
    [[nodiscard]] qsizetype size() const { return static_cast<qsizetype>(m_entries.size()); }
    [[nodiscard]] const std::vector<Entry>& entries() const { return m_entries; }
    [[nodiscard]] auto begin() const { return m_entries.begin(); }
    [[nodiscard]] auto end() const { return m_entries.end(); }

    /// Names the current content; 0 only for a map that was never changed (and so is empty).
    [[nodiscard]] std::uint64_t revision() const { return m_revision; }

private:
    void touch()
    {
        static std::atomic<std::uint64_t> lastRevision{0};
        m_revision = lastRevision.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    void ensureIndex() const
    {
        if (m_indexed)
            return;
        m_index.clear();
        m_index.reserve(size());
        for (size_t i = 0; i < m_entries.size(); ++i)
            m_index.insert(m_entries[i].first, i);
        m_indexed = true;
    }

    std::vector<Entry> m_entries;
    mutable QHash<QString, size_t> m_index;
    mutable bool m_indexed = true;
    std::uint64_t m_revision = 0;
};

} // namespace tesselvoice
