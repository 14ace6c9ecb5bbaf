#include "engine/binary_messenger.h"

#include <QHash>
#include <QObject>
#include <QPointer>

namespace tesselvoice::engine {

struct Messenger::Impl : std::enable_shared_from_this<Messenger::Impl> {
    class Side final : public BinaryMessenger {
    public:
        Side(Impl& impl, int index) : m_impl(impl), m_index(index) {}
        void send(const QString& channel, const QByteArray& message, BinaryReply reply) override
        {
            m_impl.deliver(1 - m_index, channel, message, std::move(reply));
        }
        void setMessageHandler(const QString& channel, BinaryMessageHandler handler) override
        {
            if (handler)
                m_impl.handlers[m_index].insert(channel, handler);
            else
                m_impl.handlers[m_index].remove(channel);
        }

    private:
        Impl& m_impl;
        int m_index;
    };

    Side sides[2]{{*this, 0}, {*this, 1}};
    QHash<QString, BinaryMessenger::BinaryMessageHandler> handlers[2];
    // Owns every queued delivery: when the messenger goes, deliveries still queued are dropped.
    QObject context;

    void post(std::function<void()> work)
    {
        QMetaObject::invokeMethod(&context, std::move(work), Qt::QueuedConnection);
    }

    void deliver(int target, const QString& channel, const QByteArray& message, BinaryMessenger::BinaryReply reply)
    {
        std::weak_ptr<Impl> weak = weak_from_this();
        post([weak, target, channel, message, reply = std::move(reply)]() mutable {
            auto self = weak.lock();
            if (!self)
                return;
            const auto handler = self->handlers[target].value(channel);
            if (!handler) {
                if (reply)
                    reply(QByteArray());
                return;
            }
            // The answer travels back on the loop as well, at most once, and only while we exist.
            auto answered = std::make_shared<bool>(false);
            handler(message, [weak, reply = std::move(reply), answered](const QByteArray& answer) {
                if (*answered)
                    return;
                *answered = true;
                auto alive = weak.lock();
                if (!alive || !reply)
                    return;
                alive->post([reply, answer] { reply(answer); });
            });
        });
    }
};

Messenger::Messenger() : m_impl(std::make_shared<Impl>()) {}
Messenger::~Messenger() = default;

BinaryMessenger& Messenger::hostSide()
{
    return m_impl->sides[0];
}
BinaryMessenger& Messenger::moduleSide()
{
    return m_impl->sides[1];
}

} // namespace tesselvoice::engine
