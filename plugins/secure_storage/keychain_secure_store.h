#pragma once

#include "app/platform/secure_store.h"

namespace tesselvoice {

/// The secure store over QtKeychain, with its default options: no plain-text fallback, ever.
/// Each failure raises ServiceError with QtKeychain's own text.
class KeychainSecureStore final : public SecureStore {
public:
    /// Entries are kept under `service` (the Secret Service's "service" attribute, the prefix of
    /// the Windows credential's name).
    explicit KeychainSecureStore(QString service = QStringLiteral("Tessel Voice")) : m_service(std::move(service)) {}

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    QString m_service;
};

} // namespace tesselvoice
