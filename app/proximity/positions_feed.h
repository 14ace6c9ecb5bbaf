#pragma once

#include <QCoroTask>
#include <QObject>
#include <QSslConfiguration>
#include <QUrl>
#include <QWebSocket>

#include <functional>
#include <memory>

namespace tesselvoice {

/// The positions feed: a secure WebSocket the program only listens on. Handlers are attached
/// before the connection is made, so nothing that arrives is missed; a failure to connect arrives
/// as an error followed by the end of the stream. Frames that follow an error are still delivered.
class PositionsFeed : public QObject {
    Q_OBJECT
public:
    struct Handlers {
        std::function<void(const QString& text)> onText;
        std::function<void(const QByteArray& bytes)> onBinary;
        std::function<void()> onError;
        std::function<void()> onDone;
    };

    /// Starts connecting in the background and returns at once.
    static std::shared_ptr<PositionsFeed> open(const QUrl& url, const QSslConfiguration& ssl, Handlers handlers);
    ~PositionsFeed() override;

    /// Closes the sending side with no close code and no reason; completes when the stream ended.
    QCoro::Task<> close();
    /// Closes without waiting (tear-down).
    void closeWithoutWaiting();

    [[nodiscard]] bool ended() const { return m_ended; }

signals:
    void streamEnded();

private:
    PositionsFeed(Handlers handlers);
    void finish();

    QWebSocket m_socket;
    Handlers m_handlers;
    bool m_ended = false;
};

} // namespace tesselvoice
