/*
 * Turns a player ID into a prefixed key and forwards reads, writes and removals to the shared
 * secure store, failing when there is none.
 */
#include "app/verification/device_token_store.h"

#include "app/platform/failure.h"

namespace tesselvoice {

QString DeviceTokenStore::key(const QString& canonicalId)
{
    return QStringLiteral("tesselvoice.device_token.") + canonicalId;
}

std::shared_ptr<SecureStore> DeviceTokenStore::store() const
{
    if (!m_store)
        throw AppException(QStringLiteral("Kho bảo mật không khả dụng"));
    return m_store;
}

QCoro::Task<std::optional<QString>> DeviceTokenStore::read(QString canonicalId) const
{
    // Called inside the coroutine, so the exception for a null store is held in the task and
    // rethrown when the caller awaits it.
    const auto secure = store();
    co_return co_await secure->read(key(canonicalId));
}

QCoro::Task<> DeviceTokenStore::save(QString canonicalId, QString token) const
{
    const auto secure = store();
    co_await secure->write(key(canonicalId), std::move(token));
}

QCoro::Task<> DeviceTokenStore::remove(QString canonicalId) const
{
    const auto secure = store();
    co_await secure->remove(key(canonicalId));
}

} // namespace tesselvoice
