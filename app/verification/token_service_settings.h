#pragma once

#include <chrono>

namespace tesselvoice {

/// How the token service client makes its requests.
struct TokenServiceSettings {
    /// Longest pause in a transfer (connecting, sending, waiting for and reading the answer)
    /// before the request is abandoned with the HTTP client's error. Qt sets no such limit of its
    /// own, so a service that accepts the connection and never answers would otherwise leave the
    /// flow, and its busy flag, waiting for good.
    std::chrono::milliseconds transferTimeout = std::chrono::seconds(30);
};

} // namespace tesselvoice
