#pragma once

#include "app/platform/failure.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace tesselvoice {

/// The store is locked and the player did not unlock it: its unlock prompt was dismissed or
/// cancelled. Nothing stored was read, written or removed; what is stored is still there.
class SecureStoreNotUnlocked : public ServiceError {
public:
    using ServiceError::ServiceError;
};

/// The per-user secure store of text values under text keys (Windows Credential Manager, the
/// Secret Service on Linux). Failures throw ServiceError with the store's own text; a store that
/// does not answer in time fails the same way. Every call ends.
class SecureStore {
public:
    virtual ~SecureStore() = default;
    /// None when nothing is stored under the key.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
};

} // namespace tesselvoice
