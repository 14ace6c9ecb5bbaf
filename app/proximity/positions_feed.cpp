#include "app/proximity/positions_feed.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QMutex>
#include <QStringEncoder>
#include <QThread>
#include <QTimer>

#include <cstring>
#include <utility>

namespace tesselvoice {

namespace {

/// The thread every feed's socket runs on: started with the first feed, stopped when the
/// application object goes (its last feeds' sockets are deleted on the way out).
QThread& feedThread()
{
    static QMutex lock;
    static QThread* thread = nullptr;
    const QMutexLocker locked(&lock);
    if (!thread) {
        thread = new QThread;
        thread->setObjectName(QStringLiteral("positions feed"));
        thread->start();
        qAddPostRoutine([] {
            const QMutexLocker again(&lock);
            thread->quit();
            thread->wait();
            delete thread;
            thread = nullptr;
        });
    }
    return *thread;
}

} // namespace

/// The socket and what it reports, on the feed thread. Its signals reach the feed on the main
/// thread in the order they were raised.
class PositionsFeed::Reader : public QObject {
    Q_OBJECT
public:
    Reader()
    {
        // The socket buffers a whole message before it hands it over; past this bound it ends the
        // connection (its own "too much data" close) rather than buffer without limit.
        socket.setMaxAllowedIncomingMessageSize(static_cast<quint64>(kSocketLimitBytes));
        socket.setMaxAllowedIncomingFrameSize(static_cast<quint64>(kSocketLimitBytes));

        connect(&socket, &QWebSocket::textMessageReceived, this, [this](const QString& message) {
            if (message.size() > kMaxMessageBytes) {
                emit dropped(); // too big to be worth decoding; the feed goes on
                return;
            }
            emit text(utf8Of(message));
        });
        connect(&socket, &QWebSocket::binaryMessageReceived, this, &Reader::binary);
        // A refused certificate arrives here too (as a failed handshake), once per failure.
        connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                [this](QAbstractSocket::SocketError) {
                    // A socket that never connected reports no disconnect of its own.
                    emit failed(socket.state() == QAbstractSocket::UnconnectedState);
                });
        // The socket reports a failed connection as disconnected first and its error after; the
        // end waits a turn of the loop so that the error always comes first.
        connect(&socket, &QWebSocket::disconnected, this, &Reader::disconnected, Qt::QueuedConnection);
    }

    QWebSocket socket{QString(), QWebSocketProtocol::VersionLatest, this};
    /// The buffer of a message the main thread is done with, for the next one: messages of the
    /// same size come ten times a second, and a fresh buffer each time costs both threads the
    /// memory's mapping and unmapping.
    QByteArray spare;

private:
    QByteArray utf8Of(const QString& message)
    {
        QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
        const qsizetype worstCase = encoder.requiredSpace(message.size());
        QByteArray bytes = std::exchange(spare, {});
        // One the main thread still holds is left to it.
        if (!bytes.isDetached() || bytes.capacity() < worstCase || bytes.capacity() > 2 * worstCase + 4096)
            bytes = QByteArray();
        bytes.resize(worstCase + qsizetype{positions::PaddedUtf8::kPadding});
        char* const begin = bytes.data();
        char* const end = encoder.appendToBuffer(begin, message);
        std::memset(end, 0, positions::PaddedUtf8::kPadding);
        bytes.truncate(end - begin); // the padding stays, past the end
        return bytes;
    }

signals:
    // Unnamed: moc's definitions, in this same file, name them otherwise.
    void text(const QByteArray&);   // a text message's UTF-8 bytes, padded
    void binary(const QByteArray&); // a binary message
    void dropped();
    void failed(bool); // true: the socket ended without a disconnect of its own
    void disconnected();
};

PositionsFeed::PositionsFeed(Handlers handlers) : m_reader(new Reader), m_handlers(std::move(handlers))
{
    connect(m_reader, &Reader::text, this, [this](const QByteArray& utf8) {
        if (m_handlers.onText)
            m_handlers.onText({std::string_view(utf8.constData(), static_cast<size_t>(utf8.size()))});
        // The handler may have let go of the feed; the reader is still there until its own turn.
        QMetaObject::invokeMethod(
            m_reader, [reader = m_reader, bytes = utf8]() mutable { reader->spare = std::move(bytes); },
            Qt::QueuedConnection);
    });
    connect(m_reader, &Reader::binary, this, [this](const QByteArray& bytes) {
        if (m_handlers.onBinary)
            m_handlers.onBinary(bytes);
    });
    connect(m_reader, &Reader::dropped, this, [this] { ++m_droppedMessages; });
    connect(m_reader, &Reader::failed, this, [this](bool ended) {
        if (m_handlers.onError)
            m_handlers.onError();
        if (ended)
            finish();
    });
    connect(m_reader, &Reader::disconnected, this, [this] { finish(); });
    m_reader->moveToThread(&feedThread());
}

PositionsFeed::~PositionsFeed()
{
    // No handler runs for the tear-down of the socket itself.
    m_reader->disconnect(this);
    m_handlers = {};
    m_reader->deleteLater(); // after every command already sent to it
}

void PositionsFeed::onSocket(std::function<void(QWebSocket&)> command)
{
    QMetaObject::invokeMethod(
        m_reader, [reader = m_reader, command = std::move(command)] { command(reader->socket); }, Qt::QueuedConnection);
}

std::shared_ptr<PositionsFeed> PositionsFeed::open(const QUrl& url, const QSslConfiguration& ssl, Handlers handlers)
{
    auto feed = std::shared_ptr<PositionsFeed>(new PositionsFeed(std::move(handlers)),
                                               [](PositionsFeed* f) { f->deleteLater(); });
    feed->onSocket([url, ssl](QWebSocket& socket) {
        socket.setSslConfiguration(ssl);
        socket.open(url);
    });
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
    onSocket([](QWebSocket& socket) {
        socket.close();
        // A socket that was never connected closes without a word; its end is reported as for
        // any other.
        if (socket.state() == QAbstractSocket::UnconnectedState)
            emit qobject_cast<Reader*>(socket.parent())->disconnected();
    });
    QTimer giveUp;
    giveUp.setSingleShot(true);
    connect(&giveUp, &QTimer::timeout, this, [this] {
        onSocket([](QWebSocket& socket) { socket.abort(); });
        finish();
    });
    giveUp.start(grace);
    co_await qCoro(this, &PositionsFeed::streamEnded);
}

void PositionsFeed::abort()
{
    onSocket([](QWebSocket& socket) { socket.abort(); });
    // The socket reports its disconnect itself, later; the end is known at once.
    finish();
}

void PositionsFeed::closeWithoutWaiting()
{
    if (!m_ended)
        onSocket([](QWebSocket& socket) { socket.close(); });
}

} // namespace tesselvoice

#include "positions_feed.moc"
