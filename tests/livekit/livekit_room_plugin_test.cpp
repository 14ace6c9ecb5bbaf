// The room plug-in as the host registers it: the developer settings its registration function
// takes from the environment, and what the rooms of its factory do with them. No server is
// needed: every join here ends before the network.

#include "app/platform/service_keys.h"
#include "devstack/livekit/signal_audio.h"
#include "engine/binary_messenger.h"
#include "engine/plugin_registrar.h"
#include "plugins/livekit_room/livekit_room.h"
#include "plugins/livekit_room/livekit_room_plugin.h"
#include "tests/support/flow.h"
#include "tests/support/qt_printers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tesselvoice;
using namespace tesselvoice::test;

namespace {

// The variables the tests below set. clearSettings() unsets just these, so one a test sets without
// listing it here would leak into the tests that run after it in the same process.
constexpr const char* kSettings[] = {"TESSELVOICE_LIVEKIT_LIBRARY", "TESSELVOICE_LIVEKIT_LOG",
                                     "TESSELVOICE_AUDIO_PROCESSING"};

class LiveKitRoomPluginTest : public ::testing::Test {
protected:
    // Cleared before each test as well as after, so a setting exported in the shell that starts
    // the tests cannot change the expected defaults.
    void SetUp() override { clearSettings(); }
    void TearDown() override { clearSettings(); }

    static void clearSettings()
    {
        for (const char* name : kSettings)
            qunsetenv(name);
    }

    /// Registers the plug-in as the host does, after an audio engine when `audio` is set, and
    /// returns the room factory it provided.
    std::shared_ptr<RoomFactory> registerPlugin(std::shared_ptr<media::AudioEngine> audio)
    {
        // A null engine provides nothing, which leaves the registry as it is when no audio plug-in
        // came first. An engine has to be in the registry before the registration function runs.
        if (audio)
            services.provide(kAudioEngineService, std::move(audio));
        // The registrar lives only for this call; the factory outlasts it through the registry and
        // the returned pointer.
        engine::PluginRegistrar registrar(QStringLiteral("livekit_room"), messenger.hostSide(), services);
        RegisterLivekitRoomPlugin(&registrar);
        return services.find(kRoomFactoryService);
    }

    engine::Messenger messenger;
    engine::ServiceRegistry services;
};

// Each row sets at most one variable and checks all three settings, so a variable that disturbed
// another's setting would show. With the processing row "off", audioProcessing turns false while
// engineLog stays false and the path stays unset.
TEST_F(LiveKitRoomPluginTest, TakesEachDeveloperSettingFromTheEnvironment)
{
    const livekit::ClientOptions defaults;
    const struct {
        const char* variable; // none: nothing set
        const char* value;
        QString libraryPath;
        bool engineLog;
        bool audioProcessing;
    } cases[] = {
        {nullptr, nullptr, {}, false, true},
        {"TESSELVOICE_LIVEKIT_LIBRARY", "/opt/engine/liblivekit_ffi.so", "/opt/engine/liblivekit_ffi.so", false, true},
        {"TESSELVOICE_LIVEKIT_LOG", "1", {}, true, true},
        {"TESSELVOICE_AUDIO_PROCESSING", "off", {}, false, false},
        {"TESSELVOICE_AUDIO_PROCESSING", "on", {}, false, true}, // only "off" turns it off
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable ? QStringLiteral("%1=%2").arg(c.variable, c.value).toStdString() : "nothing set");
        if (c.variable)
            qputenv(c.variable, c.value);
        // Drops the previous row's engine and factory, so the lookup cannot hand back a factory
        // made with earlier settings.
        services.clear();
        // The registry hands out the RoomFactory interface; the options are only reachable through
        // the concrete type, and a factory of another kind gives null here.
        const auto factory = std::dynamic_pointer_cast<livekit::LiveKitRoomFactory>(
            registerPlugin(std::make_shared<devstack::SignalAudioEngine>()));
        // The options must already hold the values by now. Unsetting also keeps this row's
        // variable out of the next one.
        clearSettings();
        ASSERT_TRUE(factory);
        const auto& options = factory->options();
        EXPECT_EQ(options.libraryPath, c.libraryPath);
        EXPECT_EQ(options.engineLog, c.engineLog);
        EXPECT_EQ(options.audioProcessing, c.audioProcessing);
        // What the environment does not name keeps its default.
        EXPECT_EQ(options.connectTimeoutMs, defaults.connectTimeoutMs);
        EXPECT_EQ(options.disconnectTimeoutMs, defaults.disconnectTimeoutMs);
    }
}

TEST_F(LiveKitRoomPluginTest, ItsRoomsLoadTheEngineLibraryTheEnvironmentNames)
{
    QTemporaryDir dir;
    // Nothing creates "elsewhere" in the fresh directory, so loading must fail, and the unique
    // path can be recognised in the error text.
    const QString missing = dir.filePath(QStringLiteral("elsewhere/liblivekit_ffi.so"));
    qputenv("TESSELVOICE_LIVEKIT_LIBRARY", missing.toUtf8());
    const auto factory = registerPlugin(std::make_shared<devstack::SignalAudioEngine>());
    clearSettings();
    ASSERT_TRUE(factory);

    // Read once, at registration: rooms made later still use it.
    auto room = factory->createRoom();
    try {
        runFlow(room->connect(QStringLiteral("ws://127.0.0.1:9"), QStringLiteral("token"), RoomOptions{}));
        ADD_FAILURE() << "joined";
    } catch (const ServiceError& e) {
        // The Vietnamese words mean "not found"; the message has to give both the reason and the
        // path tried.
        EXPECT_TRUE(e.text().contains("không tìm thấy")) << e.text().toStdString();
        EXPECT_TRUE(e.text().contains(missing)) << e.text().toStdString();
    }
    EXPECT_EQ(room->localParticipant(), nullptr);
}

TEST_F(LiveKitRoomPluginTest, WithoutAnAudioEngineBeforeItItsRoomsRefuseToJoinSayingWhy)
{
    const auto factory = registerPlugin(nullptr);
    ASSERT_TRUE(factory);

    auto room = factory->createRoom();
    // The second attempt shows that a refused join leaves nothing behind that would change the
    // next answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            runFlow(room->connect(QStringLiteral("ws://127.0.0.1:9"), QStringLiteral("token"), RoomOptions{}));
            ADD_FAILURE() << "joined";
        } catch (const ServiceError& e) {
            EXPECT_TRUE(e.text().contains("no audio engine")) << e.text().toStdString();
            EXPECT_TRUE(e.text().contains("webrtc_media")) << e.text().toStdString();
        }
    }
    EXPECT_EQ(room->localParticipant(), nullptr);
    EXPECT_TRUE(room->remoteParticipants().empty());
    EXPECT_THROW(runFlow(room->audioInputDevices()), ServiceError);
    // Disconnecting a room that never joined must finish quietly: an exception here would fail the
    // test.
    runFlow(room->disconnect());
    room->release();
}

} // namespace
