#pragma once

namespace tesselvoice::engine {
class PluginRegistrar;
}

/// Entry of the secure storage plug-in: provides the per-user secure store (Windows Credential
/// Manager; the Secret Service on Linux) under tesselvoice::kSecureStoreService.
void RegisterSecureStoragePlugin(tesselvoice::engine::PluginRegistrar* registrar);
