#pragma once

#include "engine/encodable_value.h"
#include "engine/method_channel.h"

#include <QByteArray>

#include <stdexcept>

namespace tesselvoice::engine {

/// A message that cannot be decoded: truncated, an unknown type tag, a size past the end, nesting
/// deeper than kMaxDepth, text that is not UTF-8, or bytes left over.
class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The engine's standard binary codec for channel values. One type byte, then the payload:
/// sizes as 1, 3 or 5 bytes (below 254; 254 + uint16; 255 + uint32), numbers little-endian.
class StandardCodec {
public:
    static constexpr int kMaxDepth = 64;

    [[nodiscard]] static QByteArray encode(const EncodableValue& value);
    /// Throws CodecError.
    [[nodiscard]] static EncodableValue decode(const QByteArray& bytes);
};

/// The standard method codec: a call is the method name followed by its arguments; an answer is
/// 0 + value (success) or 1 + code + message + details (error); an empty answer is not implemented.
class StandardMethodCodec {
public:
    [[nodiscard]] static QByteArray encodeMethodCall(const MethodCall& call);
    [[nodiscard]] static MethodCall decodeMethodCall(const QByteArray& bytes); // throws CodecError
    [[nodiscard]] static QByteArray encodeResult(const MethodResult& result);
    [[nodiscard]] static MethodResult decodeResult(const QByteArray& bytes); // throws CodecError
};

} // namespace tesselvoice::engine
