#pragma once

#include "engine/binary_messenger.h"
#include "engine/encodable_value.h"

#include <QCoroTask>
#include <QString>

#include <functional>

namespace tesselvoice::engine {

struct MethodCall {
    QString method;
    EncodableValue arguments;
};

struct MethodResult {
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    EncodableValue value; // Success
    QString errorCode;    // Error
    QString errorMessage; // Error
    EncodableValue errorDetails;

    static MethodResult success(EncodableValue v = {}) { return {Kind::Success, std::move(v), {}, {}, {}}; }
    static MethodResult error(QString code, QString message, EncodableValue details = {})
    {
        return {Kind::Error, {}, std::move(code), std::move(message), std::move(details)};
    }
    static MethodResult notImplemented() { return {}; }
};

/// Method calls over a named channel of a messenger side, encoded with the standard method codec.
/// Replies to a malformed message are error answers with code "malformed_message".
class MethodChannel {
public:
    using Reply = std::function<void(MethodResult)>;
    using Handler = std::function<void(const MethodCall& call, Reply reply)>;

    MethodChannel(BinaryMessenger& messenger, QString name);

    [[nodiscard]] const QString& name() const { return m_name; }
    /// Each call is answered exactly once through `reply` (later is fine); an empty handler removes it.
    void setMethodCallHandler(Handler handler);
    /// Sends the call; `onResult` (optional) runs later on the event loop with the answer.
    void invokeMethod(const QString& method, EncodableValue arguments = {}, Reply onResult = {});
    /// The same, as an awaitable answer.
    QCoro::Task<MethodResult> call(QString method, EncodableValue arguments = {});

private:
    BinaryMessenger& m_messenger;
    QString m_name;
};

} // namespace tesselvoice::engine
