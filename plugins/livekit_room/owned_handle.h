/*
 * Ties an engine handle to a C++ lifetime: moving passes on the duty to drop it, copying is
 * forbidden, and the shared pointer keeps the client alive until the drop. Id 0 means nothing is
 * held.
 */
#pragma once

#include "ffi_client.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace tesselvoice::livekit {

/// A handle the engine gave us; dropped exactly once, by reset() or at the end of its owner.
class OwnedHandle {
public:
    OwnedHandle() = default;
    OwnedHandle(std::shared_ptr<FfiClient> client, uint64_t id) : m_client(std::move(client)), m_id(id) {}
    OwnedHandle(OwnedHandle&& other) noexcept : m_client(std::move(other.m_client)), m_id(std::exchange(other.m_id, 0))
    {
    }
    OwnedHandle& operator=(OwnedHandle&& other) noexcept
    {
        if (this != &other) {
            // Without this, the handle held so far would be overwritten and never dropped.
            reset();
            m_client = std::move(other.m_client);
            m_id = std::exchange(other.m_id, 0);
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    [[nodiscard]] uint64_t id() const { return m_id; }
    explicit operator bool() const { return m_id != 0; }
    void reset()
    {
        if (m_id != 0 && m_client)
            m_client->dropHandle(m_id);
        // With the id at 0, a later reset or the destructor drops nothing.
        m_id = 0;
    }

private:
    std::shared_ptr<FfiClient> m_client;
    uint64_t m_id = 0;
};

} // namespace tesselvoice::livekit
