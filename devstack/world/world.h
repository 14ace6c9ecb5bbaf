#pragma once

// A local Grimwold world for running the program: the token service (HTTPS) and the positions feed
// (secure WebSocket) on one address, and simulated players who walk around the players that have
// signed in. Codes the game would whisper are printed on standard output instead.

#include <QHash>
#include <QHttpServer>
#include <QObject>
#include <QSslConfiguration>
#include <QTimer>
#include <QWebSocket>

#include <functional>
#include <memory>
#include <vector>

namespace tesselvoice::devstack {

struct WorldOptions {
    quint16 port = 8443;
    QSslConfiguration tls;
    QString livekitUrl;
    QString apiKey;
    QString apiSecret;
    QString room = QStringLiteral("gwd-production-main");
    int tickMs = 250;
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

class World : public QObject {
    Q_OBJECT
public:
    World(WorldOptions options, std::vector<Walker> walkers);
    /// False when the port cannot be bound.
    bool start();
    [[nodiscard]] quint16 port() const { return m_port; }

private:
    QHttpServerResponse requestCode(const QHttpServerRequest& request);
    QHttpServerResponse token(const QHttpServerRequest& request);
    void acceptFeeds();
    void broadcastPositions();

    WorldOptions m_options;
    std::vector<Walker> m_walkers;
    QHttpServer m_http;
    quint16 m_port = 0;
    QTimer m_tick;
    qint64 m_startedMs = 0;
    QHash<QString, QString> m_codes;        // canonical id -> code whispered
    QHash<QString, QString> m_deviceTokens; // canonical id -> device token issued
    QStringList m_signedIn;                 // who stands at the origin of the feed
    std::vector<std::unique_ptr<QWebSocket>> m_feeds;
};

} // namespace tesselvoice::devstack
