#pragma once

// The token service and the positions feed at one local address, as the real service has them:
// a scripted HTTPS server whose "/positions" WebSocket requests go to a feed the test pushes
// messages through. Both trust the test CA.

#include "tests/support/scripted_https_server.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QWebSocket>
#include <QWebSocketServer>

#include <vector>

namespace tesselvoice::test {

class ServiceWorld : public QObject {
public:
    ServiceWorld() : feed(QStringLiteral("positions"), QWebSocketServer::NonSecureMode)
    {
        service.routeWebSockets("/positions", &feed);
        clock.start();
        QObject::connect(&feed, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* socket = feed.nextPendingConnection()) {
                feedArrivals.push_back(clock.elapsed());
                if (refuseFeeds > 0) {
                    --refuseFeeds; // a server on its way back: the connection is dropped at once
                    socket->abort();
                    socket->deleteLater();
                    continue;
                }
                socket->setParent(this);
                feedClients.push_back(socket);
            }
        });
    }
    ~ServiceWorld() override
    {
        // Before the HTTPS server goes: it still owns the connections the feed's sockets run on.
        for (QWebSocket* client : feedClients) {
            client->abort();
            delete client;
        }
        feedClients.clear();
    }

    /// Sends `text` to every client of the feed that is still open.
    void push(const QString& text)
    {
        for (QWebSocket* client : feedClients) {
            if (client->state() == QAbstractSocket::ConnectedState)
                client->sendTextMessage(text);
        }
    }

    [[nodiscard]] ServiceEndpoint endpoint() const { return service.endpoint(); }

    ScriptedHttpsServer service;
    QWebSocketServer feed;
    std::vector<QWebSocket*> feedClients;
    /// The next this many feed connections are dropped as soon as they are made.
    int refuseFeeds = 0;
    /// When each feed connection came (dropped ones too), in milliseconds on `clock`.
    std::vector<qint64> feedArrivals;
    QElapsedTimer clock;
};

} // namespace tesselvoice::test
