#include "app/screens/app_main.h"

#include "app/platform/media_room.h"
#include "app/platform/service_endpoint.h"
#include "app/platform/service_keys.h"
#include "app/screens/module_services.h"
#include "app/screens/platform_services.h"
#include "app/screens/voice_home_page.h"

#include <QFontDatabase>
#include <QLocale>
#include <QNetworkAccessManager>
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

void main(engine::ModuleContext& context)
{
    registerQmlTypes();
    // One locale only: the toolkit's own texts (the text field menu) are US English.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QFontDatabase::addApplicationFont(context.assetFolder() + QStringLiteral("/fonts/MaterialIcons-Regular.ttf"));

    // The plug-ins registered before the entry runs: every service is taken here, once.
    VoiceHomePageServices services;
    services.messenger = &context.messenger();
    services.roomFactory = context.hostServices().find(kRoomFactoryService);
    services.secureStore = context.moduleServices().find(kModuleSecureStoreService);
    services.network = std::make_shared<QNetworkAccessManager>();
    services.service = serviceEndpointFromEnvironment();
    services.settingsLocation = DesktopSettingsLocation::fromEnvironment();

    context.runApp(QUrl(QStringLiteral("qrc:/qt/qml/TesselVoice/VoiceChatApp.qml")), [&services](QObject* root) {
        // The one page gets its services before it is completed, when it makes its state.
        for (auto* page : root->findChildren<VoiceHomePage*>())
            page->setServices(services);
    });
}

ServiceEndpoint serviceEndpointFromEnvironment()
{
    return ServiceEndpoint::fromSettings(qEnvironmentVariable("TESSELVOICE_SERVICE_HOST"),
                                         qEnvironmentVariable("TESSELVOICE_CA_FILE"));
}

} // namespace tesselvoice
