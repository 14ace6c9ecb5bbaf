/*
 * Turns method calls and their answers into binary messages and back, on top of a named messenger
 * channel. Incoming bytes are decoded before the handler sees them, and its answer is encoded on
 * the way out. Outgoing calls take the reverse path, with call() wrapping invokeMethod() for
 * coroutines.
 */
#include "engine/method_channel.h"

#include "engine/standard_codec.h"

#include <QCoroSignal>
#include <QObject>

namespace tesselvoice::engine {

MethodChannel::MethodChannel(BinaryMessenger& messenger, QString name) : m_messenger(messenger), m_name(std::move(name))
{
}

void MethodChannel::setMethodCallHandler(Handler handler)
{
    if (!handler) {
        m_messenger.setMessageHandler(m_name, {});
        return;
    }
    // The closure owns the handler and does not capture the channel object, so it does not depend
    // on that object's lifetime.
    m_messenger.setMessageHandler(m_name, [handler = std::move(handler)](const QByteArray& message,
                                                                         BinaryMessenger::BinaryReply reply) {
        MethodCall call;
        try {
            call = StandardMethodCodec::decodeMethodCall(message);
        } catch (const CodecError& e) {
            reply(StandardMethodCodec::encodeResult(MethodResult::error(QStringLiteral("malformed_message"),
                                                                        QString::fromUtf8(e.what()))));
            return;
        }
        handler(call, [reply = std::move(reply)](const MethodResult& result) {
            reply(StandardMethodCodec::encodeResult(result));
        });
    });
}

void MethodChannel::invokeMethod(const QString& method, EncodableValue arguments, Reply onResult)
{
    // Stays empty when the caller wants no answer, so none is decoded.
    BinaryMessenger::BinaryReply binaryReply;
    if (onResult) {
        binaryReply = [onResult = std::move(onResult)](const QByteArray& answer) {
            try {
                onResult(StandardMethodCodec::decodeResult(answer));
            } catch (const CodecError& e) {
                onResult(MethodResult::error(QStringLiteral("malformed_message"), QString::fromUtf8(e.what())));
            }
        };
    }
    m_messenger.send(m_name, StandardMethodCodec::encodeMethodCall({method, std::move(arguments)}),
                     std::move(binaryReply));
}

namespace {
// Carries one answer from the messenger's callback to an awaiting coroutine.
class PendingAnswer : public QObject {
    Q_OBJECT
public:
    MethodResult result;
    void deliver(MethodResult r)
    {
        // Stored before the signal, because emitting it may resume the coroutine, which reads the
        // result straight away.
        result = std::move(r);
        emit answered();
    }
signals:
    void answered();
};
} // namespace

QCoro::Task<MethodResult> MethodChannel::call(QString method, EncodableValue arguments)
{
    auto pending = std::make_shared<PendingAnswer>();
    // The coroutine frame holds the only lasting reference. If it is destroyed while waiting, a
    // late answer finds the weak pointer expired and is dropped.
    std::weak_ptr<PendingAnswer> weak = pending;
    invokeMethod(method, std::move(arguments), [weak](MethodResult r) {
        if (auto p = weak.lock())
            p->deliver(std::move(r));
    });
    co_await qCoro(pending.get(), &PendingAnswer::answered);
    co_return pending->result;
}

} // namespace tesselvoice::engine

#include "method_channel.moc"
