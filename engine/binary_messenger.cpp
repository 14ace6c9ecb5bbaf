#include "engine/binary_messenger.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <deque>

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

    struct Delivery {
        QString channel;
        QByteArray message;
        BinaryMessenger::BinaryReply reply;
    };

    Side sides[2]{{*this, 0}, {*this, 1}};
    QHash<QString, BinaryMessenger::BinaryMessageHandler> handlers[2];
    // What is on its way to each side, oldest first. Each queued delivery posts one turn of the
    // loop that delivers the oldest still waiting, so a side that was delivered to ahead of time
    // keeps its order.
    std::deque<Delivery> queued[2];
    // Owns every posted turn: when the messenger goes, deliveries still queued are dropped.
    QObject context;

    void post(std::function<void()> work)
    {
        QMetaObject::invokeMethod(&context, std::move(work), Qt::QueuedConnection);
    }

    void deliver(int target, const QString& channel, const QByteArray& message, BinaryMessenger::BinaryReply reply)
    {
        queued[target].push_back({channel, message, std::move(reply)});
        std::weak_ptr<Impl> weak = weak_from_this();
        post([weak, target] {
            if (auto self = weak.lock())
                self->deliverOldest(target);
        });
    }

    void deliverOldest(int target)
    {
        if (queued[target].empty())
            return;
        Delivery delivery = std::move(queued[target].front());
        queued[target].pop_front();
        const auto handler = handlers[target].value(delivery.channel);
        std::weak_ptr<Impl> weak = weak_from_this();
        if (!handler) {
            if (delivery.reply)
                post([reply = std::move(delivery.reply)] { reply(QByteArray()); });
            return;
        }
        // The answer travels back on the loop as well, at most once, and only while we exist.
        auto answered = std::make_shared<bool>(false);
        handler(delivery.message, [weak, reply = std::move(delivery.reply), answered](const QByteArray& answer) {
            if (*answered)
                return;
            *answered = true;
            auto alive = weak.lock();
            if (!alive || !reply)
                return;
            alive->post([reply, answer] { reply(answer); });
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

void Messenger::deliverQueuedToHost()
{
    // The handlers may send to the module meanwhile; that side is not delivered to here.
    auto keep = m_impl;
    while (!keep->queued[0].empty())
        keep->deliverOldest(0);
}

} // namespace tesselvoice::engine
