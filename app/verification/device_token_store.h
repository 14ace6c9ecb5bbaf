#pragma once

// Device tokens in the per-user secure store, one per canonical player ID, under
// "tesselvoice.device_token." followed by the ID.

#include "app/platform/secure_store.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace tesselvoice {

class DeviceTokenStore {
public:
    /// A null store makes every call fail with "Kho bảo mật không khả dụng".
    explicit DeviceTokenStore(std::shared_ptr<SecureStore> store) : m_store(std::move(store)) {}

    [[nodiscard]] static QString key(const QString& canonicalId);

    /// None when no token is stored for the player. Store failures reach the caller as the store
    /// raised them.
    QCoro::Task<std::optional<QString>> read(QString canonicalId) const;
    QCoro::Task<> save(QString canonicalId, QString token) const;
    /// Removing a token that is not there succeeds.
    QCoro::Task<> remove(QString canonicalId) const;

private:
    /// The store, kept alive by the caller's copy across its wait.
    [[nodiscard]] std::shared_ptr<SecureStore> store() const;

    std::shared_ptr<SecureStore> m_store;
};

} // namespace tesselvoice
