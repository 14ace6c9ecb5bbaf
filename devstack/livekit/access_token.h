#pragma once

// LiveKit access tokens: JWTs signed with HS256 under an API key and secret, as the server checks
// them. The devstack's token service and the tests mint them here.

#include <QString>

#include <chrono>

namespace tesselvoice::devstack {

struct AccessGrant {
    QString identity{};
    QString name{};
    QString room{};
    bool canPublish = true;
    bool canSubscribe = true;
    std::chrono::seconds validFor{std::chrono::hours(6)};
};

/// A signed token ("header.payload.signature", base64url without padding).
[[nodiscard]] QString mintAccessToken(const AccessGrant& grant, const QString& apiKey, const QString& apiSecret);

/// HMAC-SHA256 of `data` under `key`, base64url without padding (the JWT signature form).
[[nodiscard]] QByteArray hs256Signature(const QByteArray& data, const QByteArray& key);

} // namespace tesselvoice::devstack
