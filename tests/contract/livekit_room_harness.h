#pragma once

// The real room client in the contract suite: a livekit-server (started around the test program
// by tests/livekit/with_livekit_server.sh) and a talker on LiveKit's Python SDK as the remote
// participant, so that what our client hears was made by other code than its own.

#include "devstack/livekit/access_token.h"
#include "devstack/livekit/signal_audio.h"
#include "devstack/livekit/sim_player_process.h"
#include "plugins/livekit_room/livekit_room.h"
#include "room_contract.h"
#include "tests/livekit/talker_process.h"

namespace tesselvoice::test {

class LiveKitRoomHarness : public RoomContractHarness {
public:
    void setUp() override
    {
        auto server = devstack::LiveKitServerEnv::fromEnvironment();
        ASSERT_TRUE(server) << "no LiveKit server: run through tests/livekit/with_livekit_server.sh (ctest does)";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const QString roomName = QStringLiteral("contract-%1").arg(QString::fromLatin1(info->name()));
        m_talker = std::make_unique<TalkerProcess>(
            server->url, devstack::mintAccessToken({.identity = kRemoteIdentity, .name = kRemoteName, .room = roomName},
                                                   server->apiKey, server->apiSecret));
        ASSERT_TRUE(m_talker->waitForLine("published")) << m_talker->errorOutput().toStdString();
        m_audio = std::make_shared<devstack::SignalAudioEngine>();
        m_room = std::make_unique<livekit::LiveKitRoom>(m_audio);
        runFlow(m_room->connect(server->url, server->token(QStringLiteral("contract-local"), roomName), RoomOptions{}),
                std::chrono::seconds(20));
    }
    Room& room() override { return *m_room; }
    /// The gain of the playout stream the client made for the track: the harness subscribes one
    /// track at a time, and each subscription gets a stream of its own, the newest.
    std::optional<double> playedVolume(const RemoteAudioTrack& /*track*/) override
    {
        const auto streams = m_audio->streams();
        return streams.empty() ? std::nullopt : std::optional<double>(streams.back()->volume());
    }
    void setRemoteTalking(bool talking) override
    {
        m_talker->send(talking ? QStringLiteral("speak") : QStringLiteral("silence"));
    }
    void setMicrophoneHears(bool tone) override
    {
        devstack::Signal signal;
        if (tone) {
            // In syllables, as a voice comes: the noise suppressor takes a tone held for
            // seconds for noise, and turns it down.
            signal.kind = devstack::Signal::Kind::Sine;
            signal.amplitude = 0.3;
            signal.syllableMs = 300;
            signal.pauseMs = 100;
        }
        m_audio->setSignal(signal);
    }

private:
    std::shared_ptr<devstack::SignalAudioEngine> m_audio;
    std::unique_ptr<TalkerProcess> m_talker;
    std::unique_ptr<livekit::LiveKitRoom> m_room;
};

} // namespace tesselvoice::test
