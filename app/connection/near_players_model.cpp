/*
 * Reconciles a flat list of rows with each mixer pass, sending views the narrowest model signals
 * that describe the difference. Whole passes come in through update; talk events and gain or mute
 * changes arrive between passes and touch single fields of the same m_rows. Field edits funnel
 * into dataChanged with a list of roles, while edits to the row set are bracketed by Qt's
 * begin/end calls, which must surround the change to m_rows.
 */
#include "app/connection/near_players_model.h"

#include <QSet>

#include <utility>

namespace tesselvoice {

int NearPlayersModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant NearPlayersModel::data(const QModelIndex& index, int role) const
{
    // Tested while still signed: a negative row cast to size_t would become a huge index.
    if (!index.isValid() || index.row() < 0 || index.row() >= count())
        return {};
    const Row& row = m_rows[static_cast<size_t>(index.row())];
    switch (role) {
    case IdentityRole:
        return row.identity;
    case Qt::DisplayRole:
    case NameRole:
        return row.name.isEmpty() ? row.identity : row.name;
    case SpeakingRole:
        return row.speaking;
    case StepRole:
        return row.step;
    case GainRole:
        return row.audio.gain;
    case MutedRole:
        return row.audio.muted;
    default:
        return {};
    }
}

QHash<int, QByteArray> NearPlayersModel::roleNames() const
{
    return {{IdentityRole, "identity"}, {NameRole, "name"}, {SpeakingRole, "speaking"},
            {StepRole, "step"},         {GainRole, "gain"}, {MutedRole, "muted"}};
}

NearPlayersModel::Row NearPlayersModel::rowFrom(const NearPlayer& player)
{
    return Row{player.identity, player.key, player.name, player.speaking, player.proximity, player.audio};
}

// The caller has already matched the identities, so identity is neither compared nor written.
void NearPlayersModel::change(int row, const NearPlayer& player)
{
    Row& current = m_rows[static_cast<size_t>(row)];
    // Compared field by field, and only what changed is written: a steady pass copies nothing.
    QList<int> roles;
    if (current.name != player.name) {
        current.name = player.name;
        // data() answers both roles from the name, so both go stale together.
        roles << NameRole << Qt::DisplayRole;
    }
    if (current.speaking != player.speaking) {
        current.speaking = player.speaking;
        roles << SpeakingRole;
    }
    if (current.step != player.proximity) {
        current.step = player.proximity;
        roles << StepRole;
    }
    changeAudio(row, roles, player.audio);
}

// Adds to the roles the caller gathered, so one dataChanged covers the whole row.
void NearPlayersModel::changeAudio(int row, QList<int>& roles, const PlayerAudio& audio)
{
    Row& current = m_rows[static_cast<size_t>(row)];
    if (current.audio.gain != audio.gain)
        roles << GainRole;
    if (current.audio.muted != audio.muted)
        roles << MutedRole;
    // Stored before the signal, because a view may call data() from inside it.
    current.audio = audio;
    // Qt reads an empty role list as "everything changed", so an unchanged row must send nothing.
    if (!roles.isEmpty())
        emit dataChanged(index(row), index(row), roles);
}

void NearPlayersModel::update(const std::vector<NearPlayer>& players)
{
    const int before = count();
    // Usually the same players in the same order: every row is changed in place.
    size_t same = 0;
    while (same < players.size() && same < m_rows.size() && m_rows[same].identity == players[same].identity)
        ++same;
    if (same == players.size() && same == m_rows.size()) {
        for (size_t i = 0; i < same; ++i)
            change(static_cast<int>(i), players[i]);
        return;
    }
    // Rows whose player is no longer near go first, from the back.
    QSet<QString> wanted;
    wanted.reserve(static_cast<qsizetype>(players.size()));
    for (const auto& player : players)
        wanted.insert(player.identity);
    // Going backwards, an erase shifts only rows already checked.
    for (int row = count() - 1; row >= 0; --row) {
        if (wanted.contains(m_rows[static_cast<size_t>(row)].identity))
            continue;
        beginRemoveRows({}, row, row);
        m_rows.erase(m_rows.begin() + row);
        endRemoveRows();
    }
    // Then each place in turn: the row already there, a row moved up from further down, or a
    // new one.
    for (size_t i = 0; i < players.size(); ++i) {
        // Rows before place are already settled. With rows A, B, C and players C, A, D: B was
        // removed above, C moves from 1 to 0, A then matches at 1, and D is inserted at 2.
        const int place = static_cast<int>(i);
        const NearPlayer& player = players[i];
        if (place < count() && m_rows[i].identity == player.identity) {
            change(place, player);
            continue;
        }
        int found = -1;
        for (int row = place + 1; row < count(); ++row) {
            if (m_rows[static_cast<size_t>(row)].identity == player.identity) {
                found = row;
                break;
            }
        }
        if (found >= 0) {
            // Qt counts the destination in positions before the move; since found is greater than
            // place, that is place itself.
            beginMoveRows({}, found, found, {}, place);
            Row moved = std::move(m_rows[static_cast<size_t>(found)]);
            m_rows.erase(m_rows.begin() + found);
            // The erase happened behind place, so place still names the same spot.
            m_rows.insert(m_rows.begin() + place, std::move(moved));
            endMoveRows();
            // Only after the move has ended does index(place) refer to this player's row.
            change(place, player);
        } else {
            beginInsertRows({}, place, place);
            m_rows.insert(m_rows.begin() + place, rowFrom(player));
            endInsertRows();
        }
    }
    // One signal per pass at most, and none when arrivals equal departures.
    if (count() != before)
        emit countChanged();
}

void NearPlayersModel::setSpeaking(const QString& identity, bool speaking)
{
    const int row = rowOf(identity);
    if (row < 0 || m_rows[static_cast<size_t>(row)].speaking == speaking)
        return;
    m_rows[static_cast<size_t>(row)].speaking = speaking;
    emit dataChanged(index(row), index(row), {SpeakingRole});
}

void NearPlayersModel::setAudio(const QString& key, PlayerAudio audio)
{
    // No break after a match, since several rows may share a key.
    for (int row = 0; row < count(); ++row) {
        if (m_rows[static_cast<size_t>(row)].key != key)
            continue;
        // Fresh for each row, as changeAudio appends to it.
        QList<int> roles;
        changeAudio(row, roles, audio);
    }
}

void NearPlayersModel::clear()
{
    // An already empty list resets nothing and stays silent.
    if (m_rows.empty())
        return;
    beginResetModel();
    m_rows.clear();
    endResetModel();
    emit countChanged();
}

int NearPlayersModel::rowOf(const QString& identity) const
{
    for (size_t row = 0; row < m_rows.size(); ++row) {
        if (m_rows[row].identity == identity)
            return static_cast<int>(row);
    }
    return -1;
}

QString NearPlayersModel::keyOf(const QString& identity) const
{
    const int row = rowOf(identity);
    return row < 0 ? QString() : m_rows[static_cast<size_t>(row)].key;
}

} // namespace tesselvoice
