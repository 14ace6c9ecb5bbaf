/*
 * Builds a list of named callbacks and runs them in order against one module context, so that
 * things such as the device description, the secure store and the preferences can be found under
 * their service keys. A callback provides its service as its last step and throws before that when
 * a precondition fails. The runner turns the exception into a printed line and a count; it undoes
 * nothing, so services provided earlier stay in place.
 */
#include "app/screens/platform_services.h"

#include "app/platform/failure.h"
#include "app/platform/secure_store.h"
#include "app/platform/service_keys.h"
#include "app/screens/module_services.h"

#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>

#include <exception>

namespace tesselvoice {
std::vector<ServiceRegistration> platformServiceRegistrations()
{
    return {
        {QStringLiteral("device information"),
         [](engine::ModuleContext& context) {
             context.moduleServices().provide(
                 kDeviceInfoService,
                 std::make_shared<DeviceInfo>(DeviceInfo{QSysInfo::prettyProductName(), QSysInfo::kernelVersion(),
                                                         QSysInfo::currentCpuArchitecture()}));
         }},
        {QStringLiteral("secure storage"),
         [](engine::ModuleContext& context) {
             // The host's plug-ins are registered by now; the module uses the host's store as it is.
             auto store = context.hostServices().find(kSecureStoreService);
             // Checked here so that a missing host store counts as a failed registration instead
             // of a null pointer going out under the module's key.
             if (!store)
                 throw ServiceError(QStringLiteral("chương trình chủ không đăng ký kho bảo mật"));
             context.moduleServices().provide(kModuleSecureStoreService, std::move(store));
         }},
        {QStringLiteral("application data folders"),
         [](engine::ModuleContext& context) {
             AppFolders folders{QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
                                QStandardPaths::writableLocation(QStandardPaths::CacheLocation)};
             // Qt returns an empty string when it can't determine a location. Only the data folder
             // is required; an empty cache path is passed on.
             if (folders.appData.isEmpty())
                 throw ServiceError(QStringLiteral("không có thư mục dữ liệu ứng dụng ghi được"));
             context.moduleServices().provide(kAppFoldersService, std::make_shared<AppFolders>(std::move(folders)));
         }},
        {QStringLiteral("key-value preferences"),
         [](engine::ModuleContext& context) {
             auto settings = std::make_shared<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                                         QStringLiteral("TesselVoice"), QStringLiteral("preferences"));
             // QSettings reports access and format errors through status() instead of throwing, so
             // they must be turned into an exception here.
             if (settings->status() != QSettings::NoError)
                 throw ServiceError(QStringLiteral("không mở được tùy chọn: %1").arg(settings->fileName()));
             context.moduleServices().provide(kPreferencesService, std::move(settings));
         }},
    };
}

int registerPlatformServices(engine::ModuleContext& context, const std::vector<ServiceRegistration>& registrations,
                             std::FILE* out)
{
    int failed = 0;
    for (const auto& registration : registrations) {
        try {
            registration.registerService(context);
        } catch (const std::exception& e) {
            ++failed;
            // simplified() folds line breaks in the error text into spaces, which keeps the
            // message on one line.
            std::fprintf(out,
                         "Tessel Voice: the %s service failed to register (%s); the application may not work as "
                         "expected until that service is removed.\n",
                         qPrintable(registration.name), qPrintable(errorText(e).simplified()));
            std::fflush(out);
        }
    }
    return failed;
}

} // namespace tesselvoice
