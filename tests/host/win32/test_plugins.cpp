// The plug-in list of the stand-in build, named as the program's plug-ins: each one reports that it
// was registered, and under which registrar name.
#include "host/plugin_list.h"
#include "tests/host/win32/standin_registrar.h"

namespace {
template <const char* Name>
void Register(tesselvoice::engine::PluginRegistrar* registrar)
{
    registrar->print(std::string("plugin ") + Name + " registrar=" + registrar->pluginName());
}
constexpr char kSecureStorage[] = "secure_storage";
constexpr char kWebrtcMedia[] = "webrtc_media";
constexpr char kLivekitRoom[] = "livekit_room";
} // namespace

namespace tesselvoice::host {

const std::vector<NativePlugin>& nativePlugins()
{
    static const std::vector<NativePlugin> plugins{
        {kSecureStorage, &Register<kSecureStorage>},
        {kWebrtcMedia, &Register<kWebrtcMedia>},
        {kLivekitRoom, &Register<kLivekitRoom>},
    };
    return plugins;
}

} // namespace tesselvoice::host
