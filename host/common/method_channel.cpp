/*
 * Carries method calls over a BinaryMessenger, encoding them on the way out and decoding them on
 * the way in. Bytes that cannot be decoded become a "malformed_message" error, for the sender of a
 * call or for the callback awaiting an answer.
 */
#include "host/common/method_channel.h"

namespace tesselvoice::host {

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name)
    : m_messenger(messenger), m_name(std::move(name))
{
}

MethodChannel::~MethodChannel()
{
    // A channel that has set no handler leaves the name alone, so it does not clear one set
    // elsewhere under that name.
    if (m_hasHandler)
        m_messenger.setMessageHandler(m_name, {});
}

void MethodChannel::setMethodCallHandler(Handler handler)
{
    // Noted before the handler is moved into the lambda below.
    m_hasHandler = static_cast<bool>(handler);
    if (!handler) {
        m_messenger.setMessageHandler(m_name, {});
        return;
    }
    m_messenger.setMessageHandler(m_name, [handler = std::move(handler)](const Bytes& message,
                                                                         const BinaryMessenger::BinaryReply& reply) {
        MethodCall call;
        try {
            call = channel_codec::decodeMethodCall(message);
        } catch (const CodecError& e) {
            if (reply)
                reply(channel_codec::encodeResult(MethodResult::error("malformed_message", e.what())));
            return;
        }
        // reply is captured by copy, so the handler may keep this callback and answer after the
        // message handler has returned.
        handler(call, [reply](const MethodResult& result) {
            if (reply)
                reply(channel_codec::encodeResult(result));
        });
    });
}

void MethodChannel::invokeMethod(const std::string& method, ChannelValue arguments, Reply onResult)
{
    // Stays empty when the caller wants no result.
    BinaryMessenger::BinaryReply binaryReply;
    if (onResult) {
        binaryReply = [onResult = std::move(onResult)](const Bytes& answer) {
            try {
                onResult(channel_codec::decodeResult(answer));
            } catch (const CodecError& e) {
                onResult(MethodResult::error("malformed_message", e.what()));
            }
        };
    }
    m_messenger.send(m_name, channel_codec::encodeMethodCall({method, std::move(arguments)}), std::move(binaryReply));
}

} // namespace tesselvoice::host
