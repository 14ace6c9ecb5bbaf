#include "app/proximity/positions_feed.h"

#include <QCoroSignal>
#include <QTimer>

namespace tesselvoice {

PositionsFeed::PositionsFeed(Handlers handlers) : m_handlers(std::move(handlers))
{
    // The socket buffers a whole message before it hands it over; past this bound it ends the
    // connection (its own "too much data" close) rather than buffer without limit.
    m_socket.setMaxAllowedIncomingMessageSize(static_cast<quint64>(kSocketLimitBytes));
    m_socket.setMaxAllowedIncomingFrameSize(static_cast<quint64>(kSocketLimitBytes));

    connect(&m_socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        if (text.size() > kMaxMessageBytes) {
            ++m_droppedMessages; // too big to be worth decoding; the feed goes on
            return;
        }
        if (m_handlers.onText)
            m_handlers.onText(text);
    });
    connect(&m_socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) {
        if (m_handlers.onBinary)
            m_handlers.onBinary(bytes);
    });
    // A refused certificate arrives here too (as a failed handshake), once per failure.
    connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this](QAbstractSocket::SocketError) {
                if (m_handlers.onError)
                    m_handlers.onError();
                // A socket that never connected reports no disconnect of its own.
                if (m_socket.state() == QAbstractSocket::UnconnectedState)
                    finish();
            });
    // The socket reports a failed connection as disconnected first and its error after; the end
    // waits a turn of the loop so that the error always comes first.
    connect(
        &m_socket, &QWebSocket::disconnected, this, [this] { finish(); }, Qt::QueuedConnection);
}

PositionsFeed::~PositionsFeed()
{
    // No handler runs for the tear-down of the socket itself.
    m_socket.disconnect(this);
    m_handlers = {};
}

std::shared_ptr<PositionsFeed> PositionsFeed::open(const QUrl& url, const QSslConfiguration& ssl, Handlers handlers)
{
    auto feed = std::shared_ptr<PositionsFeed>(new PositionsFeed(std::move(handlers)),
                                               [](PositionsFeed* f) { f->deleteLater(); });
    feed->m_socket.setSslConfiguration(ssl);
    feed->m_socket.open(url);
    return feed;
}

void PositionsFeed::finish()
{
    if (m_ended)
        return;
    m_ended = true;
    if (m_handlers.onDone)
        m_handlers.onDone();
    emit streamEnded();
}

QCoro::Task<> PositionsFeed::close(std::chrono::milliseconds grace)
{
    auto self = shared_from_this();
    if (m_ended)
        co_return;
    m_socket.close();
    if (m_ended)
        co_return;
    QTimer giveUp;
    giveUp.setSingleShot(true);
    connect(&giveUp, &QTimer::timeout, this, [this] {
        m_socket.abort();
        // abort() reports the disconnect itself; this covers a socket that was never connected.
        finish();
    });
    giveUp.start(grace);
    co_await qCoro(this, &PositionsFeed::streamEnded);
}

void PositionsFeed::abort()
{
    m_socket.abort();
    // abort() reports the disconnect itself, a turn of the loop later; this covers a socket that
    // was never connected, and makes the end known at once.
    finish();
}

void PositionsFeed::closeWithoutWaiting()
{
    if (!m_ended)
        m_socket.close();
}

} // namespace tesselvoice
