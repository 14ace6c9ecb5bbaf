#pragma once

#include <QCoroTask>
#include <QObject>
#include <QSslConfiguration>
#include <QUrl>
#include <QWebSocket>

#include <chrono>
#include <functional>
#include <memory>

namespace tesselvoice {

/// The positions feed: a secure WebSocket the program only listens on. Handlers are attached
/// before the connection is made, so nothing that arrives is missed; a failure to connect arrives
/// as an error followed by the end of the stream. Frames that follow an error are still delivered.
/// The end is reported once, whoever closed the stream.
class PositionsFeed : public QObject, public std::enable_shared_from_this<PositionsFeed> {
    Q_OBJECT
public:
    struct Handlers {
        std::function<void(const QString& text)> onText;
        std::function<void(const QByteArray& bytes)> onBinary;
        std::function<void()> onError;
        std::function<void()> onDone;
    };

    /// How long close() lets the server answer the closing handshake before dropping the connection.
    static constexpr std::chrono::milliseconds kCloseGrace{3000};

    /// Starts connecting in the background and returns at once. The socket sends nothing beyond the
    /// opening handshake: no query, no extra headers, no subprotocol. The object is deleted on the
    /// event loop after its last reference goes, so a handler may drop that reference.
    static std::shared_ptr<PositionsFeed> open(const QUrl& url, const QSslConfiguration& ssl, Handlers handlers);
    ~PositionsFeed() override;

    /// Closes the sending side with no close code and no reason; completes when the stream ended.
    /// A server that does not answer within `grace` has its connection dropped.
    QCoro::Task<> close(std::chrono::milliseconds grace = kCloseGrace);
    /// Closes without waiting (tear-down).
    void closeWithoutWaiting();

    [[nodiscard]] bool ended() const { return m_ended; }

signals:
    void streamEnded();

private:
    explicit PositionsFeed(Handlers handlers);
    void finish();

    QWebSocket m_socket;
    Handlers m_handlers;
    bool m_ended = false;
};

} // namespace tesselvoice
