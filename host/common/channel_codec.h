#pragma once

// The engine's standard method codec, byte for byte, over plain C++ values. The engine's own
// (Qt) codec and this one are checked against each other on a table of values and of malformed
// messages; keep them in step.

#include "host/common/channel_value.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tesselvoice::host {

using Bytes = std::vector<std::uint8_t>;

/// A message that cannot be decoded: truncated, an unknown type tag, a size past the end, nesting
/// deeper than kMaxDepth, text that is not UTF-8, or bytes left over.
class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MethodCall {
    std::string method;
    ChannelValue arguments;
};

struct MethodResult {
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    ChannelValue value;       // Success
    std::string errorCode;    // Error
    std::string errorMessage; // Error
    ChannelValue errorDetails;

    static MethodResult success(ChannelValue v = {}) { return {Kind::Success, std::move(v), {}, {}, {}}; }
    static MethodResult error(std::string code, std::string message, ChannelValue details = {})
    {
        return {Kind::Error, {}, std::move(code), std::move(message), std::move(details)};
    }
    static MethodResult notImplemented() { return {}; }
};

/// One type byte, then the payload: sizes as 1, 3 or 5 bytes (below 254; 254 + uint16; 255 +
/// uint32), numbers little-endian. A call is the method name then its arguments; an answer is
/// 0 + value (success) or 1 + code + message + details (error); an empty answer is not implemented.
namespace channel_codec {
inline constexpr int kMaxDepth = 64;

[[nodiscard]] Bytes encode(const ChannelValue& value);
[[nodiscard]] ChannelValue decode(const Bytes& bytes); // throws CodecError
[[nodiscard]] Bytes encodeMethodCall(const MethodCall& call);
[[nodiscard]] MethodCall decodeMethodCall(const Bytes& bytes); // throws CodecError
[[nodiscard]] Bytes encodeResult(const MethodResult& result);
[[nodiscard]] MethodResult decodeResult(const Bytes& bytes); // throws CodecError
} // namespace channel_codec

} // namespace tesselvoice::host
