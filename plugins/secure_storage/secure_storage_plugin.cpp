/*
 * Registers one shared keychain store, built with its default service name, typed as the
 * SecureStore interface so users of the service stay independent of the implementation.
 */
#include "plugins/secure_storage/secure_storage_plugin.h"

#include "app/platform/service_keys.h"
#include "engine/plugin_registrar.h"
#include "plugins/secure_storage/keychain_secure_store.h"

void RegisterSecureStoragePlugin(tesselvoice::engine::PluginRegistrar* registrar)
{
    registrar->services().provide(
        tesselvoice::kSecureStoreService,
        std::shared_ptr<tesselvoice::SecureStore>(std::make_shared<tesselvoice::KeychainSecureStore>()));
}
