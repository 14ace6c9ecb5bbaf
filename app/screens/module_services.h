/*
 * Pairs each service type with the typed key under which it is provided and found; the store and
 * settings types are only forward-declared, so code that uses their members must include their own
 * headers.
 */
#pragma once

// The module's own platform services, filled by its registrant.

#include "engine/service_registry.h"

#include <QString>

class QSettings;

namespace tesselvoice {
class SecureStore;

struct DeviceInfo {
    QString product;
    QString kernel;
    QString architecture;
};

struct AppFolders {
    QString appData;
    QString cache;
};

inline constexpr engine::ServiceKey<DeviceInfo> kDeviceInfoService{"module.device_info"};
inline constexpr engine::ServiceKey<SecureStore> kModuleSecureStoreService{"module.secure_storage"};
inline constexpr engine::ServiceKey<AppFolders> kAppFoldersService{"module.app_folders"};
inline constexpr engine::ServiceKey<QSettings> kPreferencesService{"module.preferences"};

} // namespace tesselvoice
