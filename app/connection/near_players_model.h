#pragma once

// The players in hearing range, as the connected view lists them: one row per remote participant
// whose proximity volume is above 0, nearest first. Each mixer pass hands over its result; rows
// that stay change in place (dataChanged, and only for the roles that changed), and rows move,
// come or go only when the set or its order changes, so a control bound to a row (a slider being
// dragged) is not reset by a pass.

#include "app/proximity/proximity_mixer.h"

#include <QAbstractListModel>
#include <QString>

#include <vector>

namespace tesselvoice {

class NearPlayersModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        IdentityRole = Qt::UserRole + 1, ///< the participant's identity, as the room knows it
        NameRole,                        ///< the display name, else the identity
        SpeakingRole,                    ///< talking now
        StepRole,                        ///< the proximity volume's step: 1.0, 0.7, 0.4 or 0.1
        GainRole,                        ///< the player's own gain, 0.0 to 2.0
        MutedRole,                       ///< muted by the local player
    };
    Q_ENUM(Role)

    explicit NearPlayersModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
    [[nodiscard]] int count() const { return static_cast<int>(m_rows.size()); }

    /// Brings the rows in line with a pass's players (nearest first).
    void update(const std::vector<NearPlayer>& players);
    /// A participant started or stopped talking (between passes).
    void setSpeaking(const QString& identity, bool speaking);
    /// A player's own settings changed: every row of their normalised key shows them.
    void setAudio(const QString& key, PlayerAudio audio);
    /// No rows (the connection went).
    void clear();

    /// The row of a participant, or -1.
    [[nodiscard]] int rowOf(const QString& identity) const;
    /// The normalised key of a row's player, or empty.
    [[nodiscard]] QString keyOf(const QString& identity) const;

signals:
    void countChanged();

private:
    struct Row {
        QString identity;
        QString key;
        QString name;
        bool speaking = false;
        double step = 0;
        PlayerAudio audio;
    };
    [[nodiscard]] static Row rowFrom(const NearPlayer& player);
    /// Brings row `row` in line with `player` in place, telling the view which roles changed.
    void change(int row, const NearPlayer& player);
    /// The same for the player's own settings, after the roles already changed.
    void changeAudio(int row, QList<int>& roles, const PlayerAudio& audio);

    std::vector<Row> m_rows;
};

} // namespace tesselvoice
