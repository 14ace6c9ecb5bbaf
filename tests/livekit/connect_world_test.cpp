// The connect flow against the devstack world, every part real: the world's token service and
// positions feed (in this process, on a test CA certificate), a livekit-server, simulated players
// who walk and talk, device tokens in a private Secret Service, and the room client and audio
// engine as the host registers them, playing into PulseAudio.

#include "app/connection/voice_home_page_state.h"
#include "app/platform/service_keys.h"
#include "devstack/world/world.h"
#include "engine/binary_messenger.h"
#include "engine/plugin_registrar.h"
#include "plugins/livekit_room/livekit_room_plugin.h"
#include "plugins/secure_storage/keychain_secure_store.h"
#include "plugins/webrtc_media/webrtc_media_plugin.h"
#include "room_test_support.h"
#include "tests/support/pulse_server.h"
#include "tests/support/test_ca.h"

#include <QCoreApplication>
#include <QEvent>
#include <QNetworkAccessManager>

using namespace tesselvoice;
using namespace tesselvoice::test;

namespace {

const auto* const kPulse = ::testing::AddGlobalTestEnvironment(new PulseEnvironment);

const QString kMe = QStringLiteral("123-456-789");
const QString kNear = QStringLiteral("111-111-111"); // walks within a few hundred units
const QString kFar = QStringLiteral("333-333-333");  // never within hearing range

/// The world with its two walkers, the plug-ins as the host registers them, and a state over them.
class ConnectWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("TV_KEYRING_SCRIPT")) << "run through tests/support/with_keyring.sh";
        server = requireServer();

        devstack::WorldOptions options;
        options.port = 0;
        options.tls = TestCa::instance().serverConfiguration();
        options.livekitUrl = server.url;
        options.apiKey = server.apiKey;
        options.apiSecret = server.apiSecret;
        options.onCode = [this](const QString& identity, const QString& code) {
            if (identity == kMe)
                whispered = code;
        };
        world = std::make_unique<devstack::World>(
            options, std::vector<devstack::Walker>{{kNear, false, 100, 300, 40}, {kFar, true, 12000, 20000, 90}});
        ASSERT_TRUE(world->start());

        near = std::make_unique<devstack::SimPlayerProcess>(
            server, kNear, QStringList{"--sine", "440", "--room", "gwd-production-main", "--listen", "440"});
        far =
            std::make_unique<devstack::SimPlayerProcess>(server, kFar,
                                                         QStringList{"--sine", "550", "--room", "gwd-production-main"});
        ASSERT_TRUE(near->waitForLine("published")) << near->errorOutput().toStdString();
        ASSERT_TRUE(far->waitForLine("published")) << far->errorOutput().toStdString();

        engine::PluginRegistrar media(QStringLiteral("webrtc_media"), messenger.hostSide(), hostServices);
        RegisterWebrtcMediaPlugin(&media);
        engine::PluginRegistrar livekit(QStringLiteral("livekit_room"), messenger.hostSide(), hostServices);
        RegisterLivekitRoomPlugin(&livekit);

        VoiceHomePageServices services;
        services.roomFactory = hostServices.find(kRoomFactoryService);
        services.secureStore = std::make_shared<KeychainSecureStore>();
        services.network = std::make_shared<QNetworkAccessManager>();
        services.service = ServiceEndpoint::fromSettings(QStringLiteral("127.0.0.1:%1").arg(world->port()),
                                                         TestCa::instance().caFile());
        state = VoiceHomePageState::create(std::move(services));
        state->initState();
        runFlow(state->_deleteDeviceToken(kMe)); // a fresh device
    }

    void TearDown() override
    {
        if (state)
            state->dispose();
        if (near)
            near->quit();
        if (far)
            far->quit();
        // The page is deleted on the event loop, and with it goes the last hold on the audio engine.
        // The engine must be gone before the audio server stops after the last test: Qt 6.4's
        // PulseAudio backend can crash when the server goes away under a stream that is open.
        std::weak_ptr<media::AudioEngine> audio = hostServices.find(kAudioEngineService);
        state.reset();
        hostServices = engine::ServiceRegistry();
        EXPECT_TRUE(waitUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the page goes on the loop
            return audio.expired();
        })) << "the audio engine outlived the page";
    }

    /// Asks for a code, types the one the game whispered and connects.
    void signIn()
    {
        state->identityController().setText(QStringLiteral("123456789"));
        runFlow(state->_requestVoiceCode());
        ASSERT_EQ(state->statusText(), QStringLiteral("Đã gửi mã vào whisper trong game"));
        ASSERT_FALSE(whispered.isEmpty());
        state->codeController().setText(whispered);
        runFlow(state->_connect(), 30s);
        ASSERT_EQ(state->statusText(), QStringLiteral("Đã kết nối phòng voice"));
        ASSERT_TRUE(state->connected());
    }

    devstack::LiveKitServerEnv server;
    QString whispered;
    std::unique_ptr<devstack::World> world;
    std::unique_ptr<devstack::SimPlayerProcess> near;
    std::unique_ptr<devstack::SimPlayerProcess> far;
    engine::Messenger messenger;
    engine::ServiceRegistry hostServices;
    std::shared_ptr<VoiceHomePageState> state;
};

TEST_F(ConnectWorld, SignsInWithTheWhisperedCodeJoinsAndHearsOnlyThePlayerNearby)
{
    signIn();
    EXPECT_TRUE(state->microphoneEnabled());
    EXPECT_TRUE(state->hasVerifiedDevice()) << "the world issued a device token with the code";
    EXPECT_FALSE(state->audioOutputs().empty()) << "PulseAudio's sinks are listed";

    // Our microphone is published: the player nearby receives it.
    EXPECT_TRUE(near->waitForLine(QStringLiteral("heard ") + kMe, 20s)) << near->errorOutput().toStdString();
    // The feed's positions reach the mixer, which subscribes the near player only.
    ASSERT_TRUE(waitUntil([&] { return state->playerCount() == 3 && !state->appliedVolumes().isEmpty(); }, 20s))
        << "players " << state->playerCount() << ", tracks " << state->appliedVolumes().size() << ", status "
        << state->statusText().toStdString();
    for (const auto& participant : state->room()->remoteParticipants()) {
        for (const auto& publication : participant->audioTrackPublications()) {
            const bool subscribed = state->requestedSubscriptions().contains(publication->sid());
            EXPECT_EQ(subscribed, participant->identity() == kNear) << participant->identity().toStdString();
        }
    }
    EXPECT_GT(state->appliedVolumes().begin().value(), 0.0);

    runFlow(state->_disconnect(), 20s);
    EXPECT_EQ(state->statusText(), QStringLiteral("Đã ngắt kết nối"));
}

TEST_F(ConnectWorld, AMediaServerThatStopsBringsTheSignInFormBack)
{
    signIn();
    ASSERT_TRUE(server.kill());
    // The engine tries to get the session back for a while, then gives up.
    EXPECT_TRUE(waitUntil([&] { return state->statusText() == QStringLiteral("Đang kết nối voice..."); }, 30s))
        << state->statusText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !state->connected(); }, 120s)) << state->statusText().toStdString();
    EXPECT_TRUE(state->statusText().startsWith(QStringLiteral("Lỗi kết nối: "))) << state->statusText().toStdString();
    EXPECT_FALSE(state->microphoneEnabled());
    EXPECT_EQ(state->positionsChannel(), nullptr);
}

} // namespace
