#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace tesselvoice::engine {

/// One side of the engine's messenger. A message sent on a named channel reaches the other side's
/// handler for that channel, always later on the event loop, never inside the send call.
class BinaryMessenger {
public:
    /// An empty reply means the other side had no handler or did not implement the message.
    using BinaryReply = std::function<void(const QByteArray& reply)>;
    using BinaryMessageHandler = std::function<void(const QByteArray& message, BinaryReply reply)>;

    virtual ~BinaryMessenger() = default;
    virtual void send(const QString& channel, const QByteArray& message, BinaryReply reply = {}) = 0;
    /// Replaces the handler for the channel; an empty handler removes it.
    virtual void setMessageHandler(const QString& channel, BinaryMessageHandler handler) = 0;
};

/// The two sides of the messenger: the host's and the application module's.
class Messenger {
public:
    Messenger();
    ~Messenger();
    Messenger(const Messenger&) = delete;
    Messenger& operator=(const Messenger&) = delete;

    [[nodiscard]] BinaryMessenger& hostSide();
    [[nodiscard]] BinaryMessenger& moduleSide();

    /// Delivers, now and in the order sent, every message still on its way to the host's side:
    /// the module's last words when it shuts down (an "unregister", say) reach the host before
    /// the messenger goes. Their answers are not waited for.
    void deliverQueuedToHost();

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace tesselvoice::engine
