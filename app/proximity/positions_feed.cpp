#include "app/proximity/positions_feed.h"

#include <QCoroSignal>

namespace tesselvoice {

PositionsFeed::PositionsFeed(Handlers handlers) : m_handlers(std::move(handlers))
{
    connect(&m_socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        if (m_handlers.onText)
            m_handlers.onText(text);
    });
    connect(&m_socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) {
        if (m_handlers.onBinary)
            m_handlers.onBinary(bytes);
    });
    connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this](QAbstractSocket::SocketError) {
        if (m_handlers.onError)
            m_handlers.onError();
        // A socket that never connected reports no disconnect of its own.
        if (m_socket.state() == QAbstractSocket::UnconnectedState)
            finish();
    });
    connect(&m_socket, &QWebSocket::sslErrors, this, [this](const QList<QSslError>&) {
        if (m_handlers.onError)
            m_handlers.onError();
    });
    connect(&m_socket, &QWebSocket::disconnected, this, [this] { finish(); });
}

PositionsFeed::~PositionsFeed()
{
    // No handler runs for the tear-down of the socket itself.
    m_socket.disconnect(this);
    m_handlers = {};
}

std::shared_ptr<PositionsFeed> PositionsFeed::open(const QUrl& url, const QSslConfiguration& ssl, Handlers handlers)
{
    auto feed = std::shared_ptr<PositionsFeed>(new PositionsFeed(std::move(handlers)));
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

QCoro::Task<> PositionsFeed::close()
{
    if (m_ended)
        co_return;
    m_socket.close();
    if (!m_ended)
        co_await qCoro(this, &PositionsFeed::streamEnded);
}

void PositionsFeed::closeWithoutWaiting()
{
    if (!m_ended)
        m_socket.close();
}

} // namespace tesselvoice
