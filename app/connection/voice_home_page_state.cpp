#include "app/connection/voice_home_page_state.h"

#include "app/proximity/positions_feed.h" // closeWithoutWaiting() at tear-down

#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QVariantMap>

namespace tesselvoice {
namespace {
const QString kHotkeyChannel = QStringLiteral("tesselvoice/windows_hotkey");
const QString kBackgroundAudioChannel = QStringLiteral("tesselvoice/background_audio");

QVariantList deviceModel(const std::vector<AudioDevice>& devices)
{
    QVariantList model;
    model.reserve(static_cast<qsizetype>(devices.size()));
    for (const auto& device : devices) {
        // The drop-down shows the label, or the id when the device has no label.
        model.push_back(QVariantMap{{QStringLiteral("value"), device.deviceId},
                                    {QStringLiteral("text"), device.label.isEmpty() ? device.deviceId : device.label}});
    }
    return model;
}
} // namespace

std::shared_ptr<VoiceHomePageState> VoiceHomePageState::create(VoiceHomePageServices services)
{
    if (!services.clock)
        services.clock = [] { return WallClock::now(); };
    // Deleted later on the loop: the last reference may go inside one of the object's own slots.
    return std::shared_ptr<VoiceHomePageState>(new VoiceHomePageState(std::move(services)),
                                               [](VoiceHomePageState* state) { state->deleteLater(); });
}

VoiceHomePageState::VoiceHomePageState(VoiceHomePageServices services) : m_services(std::move(services)) {}

VoiceHomePageState::~VoiceHomePageState() = default;

void VoiceHomePageState::initState()
{
    // Observing the application's lifecycle: the state takes no action on its changes
    // (didChangeAppLifecycleState), so there is nothing to subscribe to here.
    installHostChannels();
}

void VoiceHomePageState::installHostChannels()
{
    if (!m_services.messenger)
        return;
    m_hotkeyChannel = std::make_unique<engine::MethodChannel>(*m_services.messenger, kHotkeyChannel);
    m_backgroundAudioChannel = std::make_unique<engine::MethodChannel>(*m_services.messenger, kBackgroundAudioChannel);
    std::weak_ptr<VoiceHomePageState> weak = weak_from_this();
    for (auto* channel : {m_hotkeyChannel.get(), m_backgroundAudioChannel.get()}) {
        channel->setMethodCallHandler([weak, name = channel->name()](const engine::MethodCall& call,
                                                                      engine::MethodChannel::Reply reply) {
            if (auto self = weak.lock())
                self->handleHostCall(name, call, std::move(reply));
            else
                reply(engine::MethodResult::success());
        });
    }
}

QCoro::Task<> VoiceHomePageState::handleHostCall(QString channel, engine::MethodCall call,
                                                 engine::MethodChannel::Reply reply)
{
    auto self = shared_from_this();
    // Every call is answered with success once its action is done, whatever its method name.
    try {
        if (channel == kHotkeyChannel && call.method == QLatin1String("hotkeyPressed")) {
            if (room && !microphoneBusy)
                co_await _toggleMicrophone();
        } else if (channel == kBackgroundAudioChannel && call.method == QLatin1String("overlayMicToggle")) {
            co_await _toggleMicrophone();
        }
    } catch (...) {
        // The toggle reports its own failures on the status line.
    }
    reply(engine::MethodResult::success());
}

void VoiceHomePageState::dispose()
{
    if (!m_attached)
        return;
    // Nothing here is waited for.
    m_attached = false;
    if (room)
        room->release();
    if (reconcileTimer)
        reconcileTimer->stop();
    if (roomEventsCancel)
        (void)roomEventsCancel();
    if (localEventsCancel)
        (void)localEventsCancel();
    if (positionsChannel)
        positionsChannel->closeWithoutWaiting();
    if (m_hotkeyChannel)
        m_hotkeyChannel->invokeMethod(QStringLiteral("unregister"));
}

QCoro::Task<> VoiceHomePageState::_toggleMicrophone()
{
    auto self = shared_from_this();
    if (!room || microphoneBusy)
        co_return;
    const bool wanted = !microphoneEnabled;
    setState([&] { microphoneBusy = true; });
    try {
        if (auto local = room->localParticipant())
            co_await local->setMicrophoneEnabled(wanted);
        setState([&] {
            microphoneEnabled = wanted;
            statusText = wanted ? QStringLiteral("Microphone đang bật") : QStringLiteral("Microphone đang tắt");
        });
    } catch (const std::exception& e) {
        setState([&] { statusText = QStringLiteral("Không đổi được microphone: ") + errorText(e); });
    }
    if (m_attached)
        setState([&] { microphoneBusy = false; });
}

QVariantList VoiceHomePageState::audioInputsModel() const { return deviceModel(audioInputs); }
QVariantList VoiceHomePageState::audioOutputsModel() const { return deviceModel(audioOutputs); }

} // namespace tesselvoice
