#include "app/screens/app_main.h"

#include "app/platform/media_room.h"
#include "app/platform/service_keys.h"
#include "app/screens/module_services.h"
#include "app/screens/platform_services.h"
#include "app/screens/voice_home_page.h"

#include <QFontDatabase>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>

// Generated with the QML module; called by hand because a static library's own registration
// object is not linked in unless something refers to it.
void qml_register_types_TesselVoice();

namespace tesselvoice {

void registerQmlTypes()
{
    static const bool registered = [] {
        qml_register_types_TesselVoice();
        return true;
    }();
    (void)registered;
}

namespace {
/// Finds the host's room client factory when a room is made: plug-ins register after the entry.
class HostRoomFactory final : public RoomFactory {
public:
    explicit HostRoomFactory(engine::ServiceRegistry& hostServices) : m_hostServices(hostServices) {}
    std::unique_ptr<Room> createRoom() override
    {
        auto factory = m_hostServices.find(kRoomFactoryService);
        if (!factory)
            throw ServiceError(QStringLiteral("The media room client is not available in this host"));
        return factory->createRoom();
    }

private:
    engine::ServiceRegistry& m_hostServices;
};
} // namespace

void main(engine::ModuleContext& context)
{
    registerQmlTypes();
    // One locale only: the toolkit's own texts (the text field menu) are US English.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QFontDatabase::addApplicationFont(context.assetFolder() + QStringLiteral("/fonts/MaterialIcons-Regular.ttf"));

    VoiceHomePageServices services;
    services.messenger = &context.messenger();
    services.roomFactory = std::make_shared<HostRoomFactory>(context.hostServices());
    services.secureStore = context.moduleServices().find(kModuleSecureStoreService);
    services.network = std::make_shared<QNetworkAccessManager>();
    services.service = ServiceEndpoint::fromEnvironment();

    auto* appServices = new AppServices(std::move(services), &context.qmlEngine());
    context.qmlEngine().rootContext()->setContextProperty(QStringLiteral("appServices"), appServices);
    context.runApp(QUrl(QStringLiteral("qrc:/qt/qml/TesselVoice/VoiceChatApp.qml")));
}

} // namespace tesselvoice

