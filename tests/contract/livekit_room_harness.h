#pragma once

// The real room client in the contract suite: a livekit-server (started around the test program
// by tests/livekit/with_livekit_server.sh) and a simulated player publishing a tone.

#include "devstack/livekit/signal_audio.h"
#include "devstack/livekit/sim_player_process.h"
#include "plugins/livekit_room/livekit_room.h"
#include "room_contract.h"

namespace tesselvoice::test {

class LiveKitRoomHarness : public RoomContractHarness {
public:
    void setUp() override
    {
        auto server = devstack::LiveKitServerEnv::fromEnvironment();
        ASSERT_TRUE(server) << "no LiveKit server: run through tests/livekit/with_livekit_server.sh (ctest does)";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const QString roomName = QStringLiteral("contract-%1").arg(QString::fromLatin1(info->name()));
        m_player = std::make_unique<devstack::SimPlayerProcess>(*server, kRemoteIdentity,
                                                                QStringList{"--sine", "440", "--room", roomName});
        ASSERT_TRUE(m_player->waitForLine("published")) << m_player->errorOutput().toStdString();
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

private:
    std::shared_ptr<devstack::SignalAudioEngine> m_audio;
    std::unique_ptr<devstack::SimPlayerProcess> m_player;
    std::unique_ptr<livekit::LiveKitRoom> m_room;
};

} // namespace tesselvoice::test
