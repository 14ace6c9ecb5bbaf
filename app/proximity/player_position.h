#pragma once

#include <QHash>
#include <QString>

#include <utility>
#include <vector>

namespace tesselvoice {

/// One player's position from the positions feed, in game units.
struct PlayerPosition {
    double x = 0;
    double y = 0;
    double z = 0;
    bool operator==(const PlayerPosition&) const = default;
};

/// Insertion-ordered map from a player's id (as the feed sent it) to its position. Assigning an
/// existing key replaces the value and keeps the key's place.
class PlayerPositions {
public:
    using Entry = std::pair<QString, PlayerPosition>;

    void insertOrAssign(const QString& key, const PlayerPosition& position)
    {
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
        const auto it = m_index.constFind(key);
        return it == m_index.cend() ? nullptr : &m_entries[*it].second;
    }

    void reserve(qsizetype n)
    {
        m_entries.reserve(static_cast<size_t>(n));
        m_index.reserve(n);
    }
    void clear()
    {
        m_entries.clear();
        m_index.clear();
    }
    [[nodiscard]] bool isEmpty() const { return m_entries.empty(); }
    [[nodiscard]] qsizetype size() const { return static_cast<qsizetype>(m_entries.size()); }
    [[nodiscard]] const std::vector<Entry>& entries() const { return m_entries; }
    [[nodiscard]] auto begin() const { return m_entries.begin(); }
    [[nodiscard]] auto end() const { return m_entries.end(); }

private:
    std::vector<Entry> m_entries;
    QHash<QString, size_t> m_index;
};

} // namespace tesselvoice
