#include "app/screens/platform_services.h"

#include "app/platform/service_keys.h"
#include "app/platform/failure.h"
#include "app/screens/module_services.h"
#include "app/platform/secure_store.h"

#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>

#include <exception>

namespace tesselvoice {
namespace {

/// The module's side of secure storage: finds the host's store when it is used, since the host
/// registers its plug-ins after the module has started.
class ModuleSecureStore final : public SecureStore {
public:
    explicit ModuleSecureStore(engine::ServiceRegistry& hostServices) : m_hostServices(hostServices) {}

    QCoro::Task<std::optional<QString>> read(QString key) override { co_return co_await store().read(std::move(key)); }
    QCoro::Task<> write(QString key, QString value) override { co_await store().write(std::move(key), std::move(value)); }
    QCoro::Task<> remove(QString key) override { co_await store().remove(std::move(key)); }

private:
    SecureStore& store()
    {
        m_store = m_hostServices.find(kSecureStoreService);
        if (!m_store)
            throw ServiceError(QStringLiteral("Secure storage is not available in this host"));
        return *m_store;
    }

    engine::ServiceRegistry& m_hostServices;
    std::shared_ptr<SecureStore> m_store;
};

} // namespace

std::vector<ServiceRegistration> platformServiceRegistrations()
{
    return {
        {QStringLiteral("device information"),
         [](engine::ModuleContext& context) {
             context.moduleServices().provide(
                 kDeviceInfoService, std::make_shared<DeviceInfo>(DeviceInfo{QSysInfo::prettyProductName(),
                                                                            QSysInfo::kernelVersion(),
                                                                            QSysInfo::currentCpuArchitecture()}));
         }},
        {QStringLiteral("secure storage"),
         [](engine::ModuleContext& context) {
             context.moduleServices().provide(kModuleSecureStoreService,
                                              std::make_shared<ModuleSecureStore>(context.hostServices()));
         }},
        {QStringLiteral("application data folders"),
         [](engine::ModuleContext& context) {
             AppFolders folders{QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
                                QStandardPaths::writableLocation(QStandardPaths::CacheLocation)};
             if (folders.appData.isEmpty())
                 throw ServiceError(QStringLiteral("no writable application data folder"));
             context.moduleServices().provide(kAppFoldersService, std::make_shared<AppFolders>(std::move(folders)));
         }},
        {QStringLiteral("key-value preferences"),
         [](engine::ModuleContext& context) {
             auto settings = std::make_shared<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                                         QStringLiteral("TesselVoice"), QStringLiteral("preferences"));
             if (settings->status() != QSettings::NoError)
                 throw ServiceError(QStringLiteral("preferences cannot be opened: %1").arg(settings->fileName()));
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
            std::fprintf(out, "Tessel Voice: the %s service failed to register (%s); the application may not work as "
                              "expected until that service is removed.\n",
                         qPrintable(registration.name), qPrintable(errorText(e).simplified()));
            std::fflush(out);
        }
    }
    return failed;
}

} // namespace tesselvoice
