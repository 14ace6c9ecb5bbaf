#pragma once

// Named method channels on the engine's messenger, for a host that speaks to the engine in plain
// C++. The messenger is the engine's (through the host's embedding layer); the values go through
// the standard method codec.

#include "host/common/channel_codec.h"

#include <functional>
#include <string>

namespace tesselvoice::host {

/// The host's side of the engine's messenger. A message reaches the other side's handler for its
/// channel later on the event loop, never inside send().
class BinaryMessenger {
public:
    /// An empty reply means the other side had no handler or did not implement the message.
    using BinaryReply = std::function<void(const Bytes& reply)>;
    using BinaryMessageHandler = std::function<void(const Bytes& message, BinaryReply reply)>;

    virtual ~BinaryMessenger() = default;
    virtual void send(const std::string& channel, const Bytes& message, BinaryReply reply = {}) = 0;
    /// Replaces the handler of the channel; an empty handler removes it.
    virtual void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

/// Method calls on one channel. The handler it installs goes with it: when the channel is
/// destroyed, calls on its name are no longer answered by it.
class MethodChannel {
public:
    using Reply = std::function<void(const MethodResult&)>;
    using Handler = std::function<void(const MethodCall& call, Reply reply)>;

    MethodChannel(BinaryMessenger& messenger, std::string name);
    ~MethodChannel();
    MethodChannel(const MethodChannel&) = delete;
    MethodChannel& operator=(const MethodChannel&) = delete;

    [[nodiscard]] const std::string& name() const { return m_name; }
    /// Each call is answered exactly once through `reply`; a call that cannot be decoded is
    /// answered with the error "malformed_message". An empty handler removes it.
    void setMethodCallHandler(Handler handler);
    /// Sends a call; without `onResult` no answer is asked for.
    void invokeMethod(const std::string& method, ChannelValue arguments = {}, Reply onResult = {});

private:
    BinaryMessenger& m_messenger;
    std::string m_name;
    bool m_hasHandler = false;
};

} // namespace tesselvoice::host
