#pragma once

// A local Grimwold world for running the program: the token service (HTTPS) and the positions feed
// (secure WebSocket) on one address, and simulated players who walk around the players that have
// signed in. Codes the game would whisper are printed on standard output instead.
//
// The token service works as the real one is expected to: a code is six characters, valid for five
// minutes and good for one sign-in; five wrong codes in a row lock the player ID out (429) until a
// new code is asked for. A sign-in with a code issues a random device token, of which only a hash
// is kept; revoking a player's tokens makes the next reconnect of that device fail with 401. The
// hashes can be kept in a file, so that a device verified once is still known when the world runs
// again, as it would be by the real service.

#include <QHash>
#include <QHttpServer>
#include <QObject>
#include <QSet>
#include <QSslConfiguration>
#include <QTimer>
#include <QWebSocket>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tesselvoice::devstack {

struct WorldOptions {
    quint16 port = 8443;
    QSslConfiguration tls;
    QString livekitUrl;
    QString apiKey;
    QString apiSecret;
    QString room = QStringLiteral("gwd-production-main");
    double feedRateHz = 10.0; ///< "player_positions" messages per second
    qint64 codeLifetimeMs = 5 * 60 * 1000;
    /// Where the device tokens' hashes are kept from one run to the next (rewritten whole, through
    /// a file beside it, at each change); empty keeps them only while the world runs.
    QString deviceTokenFile;
    /// Sees each code the game would whisper (the world prints it too); tests sign in with it.
    std::function<void(const QString& identity, const QString& code)> onCode;
};

/// One simulated player: an id as the feed sends it and a path around the origin.
struct Walker {
    QString identity; // LiveKit identity of its simulated player
    bool idAsNumber;  // the feed sends some ids as JSON numbers, like the game does
    double minRadius; // game units
    double maxRadius;
    double periodSeconds;
};

struct Point {
    double x = 0;
    double y = 0;
    double z = 64;
};

/// The walkers `scripts/run` starts: two walk in and out across every step of the volume table
/// around a player at the origin (one of them sent with its id as a JSON number), and one always
/// stays out of hearing range.
std::vector<Walker> defaultWalkers();

class World : public QObject {
    Q_OBJECT
public:
    static constexpr int kCodeLength = 6;
    static constexpr int kWrongCodesAllowed = 5;

    World(WorldOptions options, std::vector<Walker> walkers);
    ~World() override;
    /// Reads the device-token file, then listens; false when the port cannot be bound. A file that
    /// cannot be read as one is moved aside (and said so on standard error), never lost.
    bool start();
    [[nodiscard]] quint16 port() const { return m_port; }

    /// Runs one terminal command (see `help`) and returns what to print for it.
    QString command(const QString& line);

    /// Forgets every device token issued to the player; false when there was none.
    bool revokeDeviceTokens(const QString& identity);
    /// Where the players who signed in stand (all at one place).
    void movePlayer(Point where);
    /// Stops a walker at a place of its own, or (with none) sends it back on its path.
    bool placeWalker(const QString& identity, std::optional<Point> where);
    void setFeedRate(double hz);
    [[nodiscard]] double feedRate() const { return m_rateHz; }
    /// Where a walker is now, and the player who signed in.
    [[nodiscard]] std::optional<Point> walkerPosition(const QString& identity) const;
    [[nodiscard]] Point playerPosition() const { return m_player; }
    /// Where a walker on its path is `seconds` after the start.
    [[nodiscard]] Point walkerPositionAt(const Walker& walker, double seconds) const;

    /// The player ID as the program sends it ("123-456-789") from any typing of its nine digits;
    /// empty when it is not one.
    static QString canonicalId(const QString& text);

private:
    struct PendingCode {
        QString code;
        qint64 expiresAtMs = 0;
    };

    QHttpServerResponse requestCode(const QHttpServerRequest& request);
    QHttpServerResponse token(const QHttpServerRequest& request);
    void loadDeviceTokens();
    /// Rewrites the device-token file; false when it cannot be written, said on standard error
    /// with what follows (`otherwise`).
    bool saveDeviceTokens(const QString& otherwise);
    void acceptFeeds();
    void broadcastPositions();
    [[nodiscard]] double secondsSinceStart() const;
    QString describe() const;

    WorldOptions m_options;
    std::vector<Walker> m_walkers;
    QHttpServer m_http;
    quint16 m_port = 0;
    QTimer m_tick;
    double m_rateHz = 10.0;
    qint64 m_startedMs = 0;
    QHash<QString, PendingCode> m_codes;             // canonical id -> code whispered
    QHash<QString, int> m_wrongCodes;                // canonical id -> wrong codes since the last request
    QHash<QString, QSet<QByteArray>> m_deviceHashes; // canonical id -> SHA-256 of each device token issued
    bool m_keepDeviceTokens = false;                 // m_deviceHashes is written to the device-token file
    QHash<QString, Point> m_placed;                  // walkers standing still
    QStringList m_signedIn;                          // who stands at m_player in the feed
    Point m_player;
    std::vector<std::unique_ptr<QWebSocket>> m_feeds;
};

} // namespace tesselvoice::devstack
