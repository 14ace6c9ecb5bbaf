#pragma once

#include "app/proximity/positions_message.h"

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
///
/// A text message longer than kMaxMessageBytes is dropped and the feed goes on. The socket itself
/// gives up only on a message several times that size (it closes with "too much data", 1009), so
/// that what it buffers stays bounded.
///
/// The socket lives on a thread of its own (one for every feed of the process): reading, TLS and
/// the frames' assembly cost the main thread nothing, and a text message reaches onText on the
/// main thread as its UTF-8 bytes, moved over without a copy and padded for decoding in place.
class PositionsFeed : public QObject, public std::enable_shared_from_this<PositionsFeed> {
    Q_OBJECT
public:
    struct Handlers {
        std::function<void(positions::PaddedUtf8 utf8)> onText;
        std::function<void(const QByteArray& bytes)> onBinary;
        std::function<void()> onError;
        std::function<void()> onDone;
    };

    /// The largest text message handed to onText, in UTF-16 code units (for the feed's ASCII
    /// JSON, bytes): a 200,000-player message is about 20 MB.
    static constexpr qint64 kMaxMessageBytes = qint64{64} * 1024 * 1024;
    /// Past this the socket closes the connection rather than buffer the message.
    static constexpr qint64 kSocketLimitBytes = 4 * kMaxMessageBytes;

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
    /// Drops the connection at once, with no closing handshake; the end is still reported.
    void abort();

    [[nodiscard]] bool ended() const { return m_ended; }
    /// Text messages dropped for their size.
    [[nodiscard]] int droppedMessages() const { return m_droppedMessages; }

signals:
    void streamEnded();

private:
    class Reader;

    explicit PositionsFeed(Handlers handlers);
    void finish();
    /// Runs `command` with the socket on its thread, in the order given.
    void onSocket(std::function<void(QWebSocket&)> command);

    Reader* m_reader; // lives on the feed thread; deleted there
    Handlers m_handlers;
    bool m_ended = false;
    int m_droppedMessages = 0;
};

} // namespace tesselvoice
