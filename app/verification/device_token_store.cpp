// Device tokens in the per-user secure store, one per canonical player ID.

#include "app/connection/voice_home_page_state.h"
#include "app/platform/failure.h"
#include "app/platform/secure_store.h"

namespace tesselvoice {
namespace {

QString deviceTokenKey(const QString& canonicalId) { return QStringLiteral("tesselvoice.device_token.") + canonicalId; }

std::shared_ptr<SecureStore> requireStore(const VoiceHomePageServices& services)
{
    if (!services.secureStore)
        throw AppException(QStringLiteral("Secure store unavailable"));
    return services.secureStore;
}

} // namespace

// Store failures reach the caller as the store raised them.

QCoro::Task<std::optional<QString>> VoiceHomePageState::_readDeviceToken(QString canonicalId)
{
    auto self = shared_from_this();
    const auto store = requireStore(m_services);
    co_return co_await store->read(deviceTokenKey(canonicalId));
}

QCoro::Task<> VoiceHomePageState::_saveDeviceToken(QString canonicalId, QString token)
{
    auto self = shared_from_this();
    const auto store = requireStore(m_services);
    co_await store->write(deviceTokenKey(canonicalId), std::move(token));
    if (attached())
        setState([&] { hasVerifiedDevice = true; });
}

QCoro::Task<> VoiceHomePageState::_deleteDeviceToken(QString canonicalId)
{
    auto self = shared_from_this();
    const auto store = requireStore(m_services);
    co_await store->remove(deviceTokenKey(canonicalId));
    if (attached())
        setState([&] { hasVerifiedDevice = false; });
}

} // namespace tesselvoice
