// The plug-in list of the stand-in build: the five names of the program's plug-ins, each of which
// reports that it was registered, under which registrar name.
#include "host/plugin_list.h"
#include "tests/host/win32/standin_registrar.h"

namespace {
template <const char* Name>
void Register(tesselvoice::engine::PluginRegistrar* registrar)
{
    registrar->print(std::string("plugin ") + Name + " registrar=" + registrar->pluginName());
}
constexpr char kConnectivity[] = "connectivity";
constexpr char kSecureStorage[] = "secure_storage";
constexpr char kWebrtcMedia[] = "webrtc_media";
constexpr char kGlobalHotkeys[] = "global_hotkeys";
constexpr char kLivekitRoom[] = "livekit_room";
} // namespace

namespace tesselvoice::host {

const std::vector<NativePlugin>& nativePlugins()
{
    static const std::vector<NativePlugin> plugins{
        {kConnectivity, &Register<kConnectivity>}, {kSecureStorage, &Register<kSecureStorage>},
        {kWebrtcMedia, &Register<kWebrtcMedia>},   {kGlobalHotkeys, &Register<kGlobalHotkeys>},
        {kLivekitRoom, &Register<kLivekitRoom>},
    };
    return plugins;
}

} // namespace tesselvoice::host
