#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace tesselvoice {

/// The per-user secure store of text values under text keys (Windows Credential Manager, the
/// Secret Service on Linux). Failures throw ServiceError with the store's own text.
class SecureStore {
public:
    virtual ~SecureStore() = default;
    /// None when nothing is stored under the key.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
};

} // namespace tesselvoice
