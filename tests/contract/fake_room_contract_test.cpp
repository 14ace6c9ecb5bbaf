// The test's fake room in the contract suite, so the mixer's unit tests stand on the same contract
// the real client keeps.
#include "room_contract.h"
#include "tests/support/fake_room.h"

namespace tesselvoice::test {

class FakeRoomHarness : public RoomContractHarness {
public:
    void setUp() override
    {
        m_room = FakeRoom::create(QStringLiteral("contract-local"));
        runFlow(m_room->connect(QStringLiteral("wss://fake.invalid"), QStringLiteral("token"), RoomOptions{}));
        m_remote = m_room->addParticipant(kRemoteIdentity);
        m_remote->setName(kRemoteName);
        m_remote->addAudioPublication(QStringLiteral("PA_contract"));
    }
    Room& room() override { return *m_room; }
    std::optional<double> playedVolume(const RemoteAudioTrack& track) override
    {
        const auto* fake = dynamic_cast<const FakeAudioTrack*>(&track);
        return fake ? fake->volume() : std::nullopt;
    }
    void setRemoteTalking(bool talking) override { m_remote->setSpeaking(talking); }
    void setMicrophoneHears(bool tone) override { m_room->fakeLocalParticipant()->setHeard(tone ? 0.3 : 0.0, tone); }

private:
    std::shared_ptr<FakeRoom> m_room;
    std::shared_ptr<FakeParticipant> m_remote;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, RoomContract, FakeRoomHarness);

} // namespace tesselvoice::test
