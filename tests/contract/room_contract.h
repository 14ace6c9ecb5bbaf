#pragma once

// The media room contract as the mixer relies on it, as one suite that runs against every
// implementation: the real LiveKit client (with a real server and a simulated player) and the
// test's fake room. An implementation joins the suite through a harness:
//
//   struct MyHarness : RoomContractHarness { ... };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Mine, RoomContract, MyHarness);
//
// The harness must be default-constructible; setUp() joins room() while one remote participant
// (identity kRemoteIdentity, named kRemoteName by its token) publishes one audio track, silent
// until setRemoteTalking(); the room may learn of the publication shortly after the join.
// playedVolume() reads, from the implementation's own side, the volume a subscribed track is
// played at now (the fake's record, the real client's playout stream gain). setMicrophoneHears()
// puts a tone (or silence) before the local microphone.

#include "app/platform/media_room.h"
#include "tests/support/flow.h"
#include "tests/support/room_event_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace tesselvoice::test {

inline const QString kRemoteIdentity = QStringLiteral("contract-remote");
inline const QString kRemoteName = QStringLiteral("Trần Thị Lan");

class RoomContractHarness {
public:
    virtual ~RoomContractHarness() = default;
    virtual void setUp() = 0;
    virtual Room& room() = 0;
    [[nodiscard]] virtual std::optional<double> playedVolume(const RemoteAudioTrack& track) = 0;
    /// The remote participant starts (a steady tone) or stops (silence) talking.
    virtual void setRemoteTalking(bool talking) = 0;
    /// The local microphone hears a tone of 0.3 of full scale, or silence.
    virtual void setMicrophoneHears(bool tone) = 0;
};

using RoomEventRecord = RoomEventLog;

template <class Harness>
class RoomContract : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness.setUp();
        if (::testing::Test::HasFatalFailure())
            return;
        // A publication made just before the join may reach the room just after it.
        waitUntil([&] {
            for (const auto& participant : harness.room().remoteParticipants())
                if (participant->identity() == kRemoteIdentity && !participant->audioTrackPublications().empty())
                    publication = participant->audioTrackPublications().front();
            return publication != nullptr;
        });
        ASSERT_TRUE(publication) << "the remote publisher never showed up";
    }

    Room& room() { return harness.room(); }

    /// Subscribes and waits for the track; the TrackSubscribed event it came with.
    RoomEvent subscribed(RoomEventRecord& record)
    {
        const int before = record.count(RoomEvent::Type::TrackSubscribed);
        runFlow(publication->subscribe());
        auto event = record.waitFor(RoomEvent::Type::TrackSubscribed, before);
        EXPECT_TRUE(event) << "no track arrived";
        return event.value_or(RoomEvent{});
    }

    std::shared_ptr<RemoteParticipant> remote()
    {
        for (const auto& participant : room().remoteParticipants())
            if (participant->identity() == kRemoteIdentity)
                return participant;
        return nullptr;
    }

    Harness harness;
    std::shared_ptr<RemoteTrackPublication> publication;
};

TYPED_TEST_SUITE_P(RoomContract);

TYPED_TEST_P(RoomContract, SubscribeCompletesBeforeTheTrackWhichComesWithItsEvent)
{
    RoomEventRecord record(this->room());
    EXPECT_TRUE(this->publication->subscriptionAllowed());
    ASSERT_EQ(this->publication->track(), nullptr);

    runFlow(this->publication->subscribe());
    EXPECT_EQ(this->publication->track(), nullptr);
    EXPECT_EQ(record.count(RoomEvent::Type::TrackSubscribed), 0);

    auto event = record.waitFor(RoomEvent::Type::TrackSubscribed);
    ASSERT_TRUE(event);
    ASSERT_TRUE(event->participant);
    EXPECT_EQ(event->participant->identity(), kRemoteIdentity);
    EXPECT_EQ(event->publication, this->publication);
    ASSERT_TRUE(event->track);
    EXPECT_EQ(event->track->kind(), TrackKind::Audio);
    EXPECT_EQ(std::static_pointer_cast<RemoteTrack>(this->publication->track()), event->track);
    EXPECT_FALSE(event->track->mediaStreamTrackId().isEmpty());

    // With a track, subscribe does nothing.
    runFlow(this->publication->subscribe());
    drainEvents(std::chrono::milliseconds(500));
    EXPECT_EQ(record.count(RoomEvent::Type::TrackSubscribed), 1);
}

TYPED_TEST_P(RoomContract, UnsubscribeDropsTheTrackAtOnceAndRaisesItsEventLaterOnTheLoop)
{
    RoomEventRecord record(this->room());
    const auto track = this->subscribed(record).track;
    ASSERT_TRUE(track);

    runFlow(this->publication->unsubscribe());
    EXPECT_EQ(this->publication->track(), nullptr);
    EXPECT_EQ(record.count(RoomEvent::Type::TrackUnsubscribed), 0);
    auto event = record.waitFor(RoomEvent::Type::TrackUnsubscribed);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->publication, this->publication);
    EXPECT_EQ(event->track, track);

    // Without a track, unsubscribe does nothing; subscribing again brings a track again.
    runFlow(this->publication->unsubscribe());
    drainEvents(std::chrono::milliseconds(500));
    EXPECT_EQ(record.count(RoomEvent::Type::TrackUnsubscribed), 1);
    const auto again = this->subscribed(record);
    EXPECT_EQ(std::static_pointer_cast<RemoteTrack>(this->publication->track()), again.track);
}

TYPED_TEST_P(RoomContract, VolumeOfASubscribedTrackIsApplied)
{
    RoomEventRecord record(this->room());
    ASSERT_TRUE(this->subscribed(record).track);
    const auto track = this->publication->track();
    ASSERT_TRUE(track);
    // 1.0 last: a track starts at full loudness, so each step is seen to change what plays.
    for (double volume : {0.7, 0.4, 0.1, 0.0, 2.0, 1.5, 1.0}) {
        runFlow(track->setVolume(volume));
        EXPECT_EQ(this->harness.playedVolume(*track), volume);
    }
}

TYPED_TEST_P(RoomContract, AnEndedListenHearsNothingMore)
{
    RoomEventRecord kept(this->room());
    RoomEventRecord ended(this->room());
    ended.cancel();
    ASSERT_TRUE(this->subscribed(kept).track);
    EXPECT_TRUE(ended.events.empty());
}

TYPED_TEST_P(RoomContract, EntriesHeldAcrossALeaveStaySafeToCall)
{
    RoomEventRecord record(this->room());
    const auto track = this->subscribed(record).track;
    ASSERT_TRUE(track);
    auto audio = this->publication->track();
    const auto participants = this->room().remoteParticipants();

    runFlow(this->room().disconnect(), std::chrono::seconds(15));
    // Each may fail with an error of the room client, never crash or hang.
    for (auto call : {std::function<QCoro::Task<>()>([&] { return this->publication->subscribe(); }),
                      std::function<QCoro::Task<>()>([&] { return this->publication->unsubscribe(); }),
                      std::function<QCoro::Task<>()>([&] { return audio->setVolume(0.5); })}) {
        try {
            runFlow(call());
        } catch (const Failure&) {
        }
    }
    for (const auto& participant : participants)
        EXPECT_FALSE(participant->identity().isEmpty());
    this->room().release();
}

TYPED_TEST_P(RoomContract, TheInPlaceWalkShowsTheSameAudioPublicationsAsTheCopy)
{
    bool found = false;
    for (const auto& participant : this->room().remoteParticipants()) {
        const auto copy = participant->audioTrackPublications();
        const auto inPlace = participant->audioTrackPublicationsInPlace();
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), inPlace.begin(), inPlace.end()))
            << participant->identity().toStdString();
        found = found || std::find(inPlace.begin(), inPlace.end(), this->publication) != inPlace.end();
        for (const auto& entry : inPlace)
            EXPECT_EQ(entry->kind(), TrackKind::Audio);
    }
    EXPECT_TRUE(found);
}

TYPED_TEST_P(RoomContract, TheRemoteParticipantCarriesTheNameItsTokenGives)
{
    const auto participant = this->remote();
    ASSERT_TRUE(participant);
    EXPECT_EQ(participant->name(), kRemoteName);
}

TYPED_TEST_P(RoomContract, ATalkingParticipantIsSpeakingWithOneEventEachWay)
{
    using namespace std::chrono_literals;
    RoomEventRecord record(this->room());
    ASSERT_TRUE(this->subscribed(record).track); // heard through its track
    const auto participant = this->remote();
    ASSERT_TRUE(participant);
    drainEvents(1s);
    EXPECT_FALSE(participant->isSpeaking());
    EXPECT_EQ(record.count(RoomEvent::Type::ActiveSpeakersChanged), 0) << "silence is not talk";

    this->harness.setRemoteTalking(true);
    auto started = record.waitFor(RoomEvent::Type::ActiveSpeakersChanged, 0, 5s);
    ASSERT_TRUE(started) << "the talk was never noticed";
    EXPECT_EQ(started->participant, participant);
    EXPECT_TRUE(participant->isSpeaking());
    // A steady voice is one change, not a flicker.
    drainEvents(1500ms);
    EXPECT_EQ(record.count(RoomEvent::Type::ActiveSpeakersChanged), 1);
    EXPECT_TRUE(participant->isSpeaking());

    this->harness.setRemoteTalking(false);
    auto stopped = record.waitFor(RoomEvent::Type::ActiveSpeakersChanged, 1, 5s);
    ASSERT_TRUE(stopped) << "still talking after they stopped";
    EXPECT_EQ(stopped->participant, participant);
    EXPECT_FALSE(participant->isSpeaking());
    drainEvents(1s);
    EXPECT_EQ(record.count(RoomEvent::Type::ActiveSpeakersChanged), 2);
}

TYPED_TEST_P(RoomContract, TheMicrophoneLevelFollowsWhatItHearsAndRestsAtTheFloorInSilence)
{
    using namespace std::chrono_literals;
    auto local = this->room().localParticipant();
    ASSERT_TRUE(local);
    std::vector<bool> speaking;
    auto cancel = local->listen([&](const ParticipantEvent& event) {
        if (event.type == ParticipantEvent::Type::SpeakingChanged)
            speaking.push_back(event.speaking);
    });
    EXPECT_EQ(local->audioLevel(), 0.0) << "no microphone yet";
    runFlow(local->setMicrophoneEnabled(true), 15s);

    this->harness.setMicrophoneHears(true);
    EXPECT_TRUE(waitUntil([&] { return local->audioLevel() > 0.1 && !speaking.empty(); }, 5s))
        << "level " << local->audioLevel();
    EXPECT_LE(local->audioLevel(), 1.0);
    EXPECT_EQ(speaking, std::vector<bool>{true});

    this->harness.setMicrophoneHears(false);
    EXPECT_TRUE(waitUntil([&] { return local->audioLevel() < 0.01 && speaking.size() == 2; }, 5s))
        << "level " << local->audioLevel();
    EXPECT_EQ(speaking, (std::vector<bool>{true, false}));

    // Switched off while it hears a tone: no level, and nobody talks.
    this->harness.setMicrophoneHears(true);
    EXPECT_TRUE(waitUntil([&] { return speaking.size() == 3; }, 5s));
    runFlow(local->setMicrophoneEnabled(false), 15s);
    EXPECT_TRUE(waitUntil([&] { return speaking.size() == 4; }, 5s));
    EXPECT_EQ(speaking, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(local->audioLevel(), 0.0);
    runFlow(cancel());
}

REGISTER_TYPED_TEST_SUITE_P(RoomContract, SubscribeCompletesBeforeTheTrackWhichComesWithItsEvent,
                            UnsubscribeDropsTheTrackAtOnceAndRaisesItsEventLaterOnTheLoop,
                            VolumeOfASubscribedTrackIsApplied, AnEndedListenHearsNothingMore,
                            EntriesHeldAcrossALeaveStaySafeToCall, TheInPlaceWalkShowsTheSameAudioPublicationsAsTheCopy,
                            TheRemoteParticipantCarriesTheNameItsTokenGives,
                            ATalkingParticipantIsSpeakingWithOneEventEachWay,
                            TheMicrophoneLevelFollowsWhatItHearsAndRestsAtTheFloorInSilence);

} // namespace tesselvoice::test
