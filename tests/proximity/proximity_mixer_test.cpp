// The proximity mixer against the fake room: the distance table, fresh and missing positions,
// the life of one publication (requested, received, forgotten), failures of each media call,
// and what happens when the room, the state or the lists change while a pass waits.

#include "app/connection/voice_home_page_state.h"
#include "app/proximity/positions_message.h"
#include "app/proximity/proximity_key.h"
#include "app/verification/player_identity.h"
#include "tests/proximity/mixer_scene.h"
#include "tests/support/state_peer.h"

#include <QRandomGenerator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tesselvoice::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Kind = MediaCall::Kind;

// Subscriptions are recorded under the publication id and volumes under the id of the media track,
// which the fake room forms by adding "-media". The local id is bare and the remote identity has
// dashes; tests put either form in the feed, so a match depends on both sides being brought to one
// key.
const QString kLocal = QStringLiteral("123456789");
const QString kRemote = QStringLiteral("987-654-321");
const QString kSid = QStringLiteral("TR_remote");
const QString kTrack = QStringLiteral("TR_remote-media");
constexpr PlayerPosition kOrigin{0, 0, 0};
// NaN compares false with everything, itself included, so a distance that becomes NaN is neither
// within nor beyond a limit by comparison. The table below needs such a distance to end as
// silence.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Table rows name their test case.
template <class Row>
std::string caseName(const ::testing::TestParamInfo<Row>& row)
{
    // googletest needs these names to be alphanumeric and unique within a suite, so a new row must
    // not reuse a name or put spaces or punctuation in it.
    return row.param.name;
}

// ---- the volume table, in raw game units ----------------------------------------------------

struct DistanceCase {
    const char* name;
    PlayerPosition local;
    PlayerPosition remote;
    // Compared exactly with what the mixer sends, with no tolerance, so a row must hold the very
    // step value (1.0, 0.7, 0.4 or 0.1).
    double volume; // 0: the player is silent and never subscribed
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// row type. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const DistanceCase& row, std::ostream* out)
{
    *out << row.name;
}

class DistanceTable : public ::testing::TestWithParam<DistanceCase> {};

// One scene.pass() covers two steps: the first pass subscribes, the fake room delivers the track,
// and the event of that arrival leads to the pass that sets the volume. That is why both calls are
// expected after a single request.
TEST_P(DistanceTable, SetsTheVolumeOfTheArrivingTrack)
{
    const auto& c = GetParam();
    MixerScene scene;
    scene.addSpeaker(kRemote, kSid);
    // The feed names the remote player without dashes while the room identity has them, so each
    // audible row also relies on the ids being normalised before they are matched.
    scene.setPositions({{kLocal, c.local}, {QStringLiteral("987654321"), c.remote}});

    scene.pass();

    if (c.volume > 0) {
        // ElementsAre checks the order too: there is no track to set a volume on until the
        // subscribe has gone through.
        EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(subscribeCall(kSid), volumeCall(kTrack, c.volume)));
        EXPECT_EQ(scene.mixer->appliedVolumes().value(kTrack), c.volume);
        EXPECT_TRUE(scene.mixer->requestedSubscriptions().contains(kSid));
    } else {
        // A player who was silent from the start has nothing to turn down or to unsubscribe, so
        // silence here means no media call at all, not a volume of 0.
        EXPECT_THAT(scene.room->mixerCalls(), IsEmpty());
        EXPECT_THAT(scene.mixer->requestedSubscriptions(), IsEmpty());
    }
}

// Each limit belongs to the louder step: 5000 gives 1.0 and 5000.001 gives 0.7; beyond 10000 there
// is silence. Diagonal6500 differs by 3900 and 5200, and 3900² + 5200² = 42250000 = 6500², so it
// lands exactly on a limit. In BothInfinite the difference is infinity minus infinity, which is
// NaN and not 0, so the two do not count as being in the same place. In HugeCoordinates the
// difference is 2e300, whose square overflows to infinity.
INSTANTIATE_TEST_SUITE_P(Mixer, DistanceTable,
                         ::testing::Values(DistanceCase{"SamePlace", kOrigin, kOrigin, 1.0},
                                           DistanceCase{"Exactly5000", kOrigin, {5000, 0, 0}, 1.0},
                                           DistanceCase{"Just5000Beyond", kOrigin, {5000.001, 0, 0}, 0.7},
                                           DistanceCase{"Exactly6500", {100, 100, 100}, {100, 6600, 100}, 0.7},
                                           DistanceCase{"Just6500Beyond", kOrigin, {0, 0, 6500.001}, 0.4},
                                           DistanceCase{"Exactly8000", kOrigin, {-8000, 0, 0}, 0.4},
                                           DistanceCase{"Just8000Beyond", kOrigin, {8000.001, 0, 0}, 0.1},
                                           DistanceCase{"Exactly10000", kOrigin, {0, 10000, 0}, 0.1},
                                           DistanceCase{"Just10000Beyond", kOrigin, {0, 10000.001, 0}, 0.0},
                                           // All three axes count: 3-4-5 triangles of 5000 and 6500 units.
                                           DistanceCase{"Diagonal5000", kOrigin, {3000, 4000, 0}, 1.0},
                                           DistanceCase{"Diagonal6500", {10, 20, 30}, {10, 20 + 3900, 30 + 5200}, 0.7},
                                           DistanceCase{"FarAway", kOrigin, {1e6, 0, 0}, 0.0},
                                           DistanceCase{"NaNCoordinate", kOrigin, {kNaN, 0, 0}, 0.0},
                                           DistanceCase{"BothInfinite", {kInf, 0, 0}, {kInf, 0, 0}, 0.0},
                                           DistanceCase{"HugeCoordinates", {-1e300, 0, 0}, {1e300, 0, 0}, 0.0}),
                         caseName<DistanceCase>);

// ---- which positions count ------------------------------------------------------------------

struct FreshnessCase {
    const char* name;
    // How far the positions lie behind the scene's clock. A negative age puts their time ahead of
    // the clock.
    std::optional<std::chrono::microseconds> age; // none: no positions message yet (or the feed failed)
    bool audible;
};

void PrintTo(const FreshnessCase& row, std::ostream* out)
{
    *out << row.name;
}

class Freshness : public ::testing::TestWithParam<FreshnessCase> {};

TEST_P(Freshness, PositionsCountForThreeSeconds)
{
    const auto& c = GetParam();
    MixerScene scene;
    scene.addSpeaker(kRemote, kSid);
    // The row without an age still stores positions, with age zero, and these would be audible as
    // they are. Marking them stale afterwards is then the one thing that can silence the player,
    // which shows that the mark outweighs the stored coordinates.
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {100, 0, 0}}}, c.age.value_or(std::chrono::microseconds{}));
    if (!c.age)
        scene.mixer->markPositionsStale();

    scene.pass();

    if (c.audible)
        EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(subscribeCall(kSid), volumeCall(kTrack, 1.0)));
    else
        EXPECT_THAT(scene.room->mixerCalls(), IsEmpty());
}

using std::chrono::microseconds;
using std::chrono::seconds;
// The limit is inclusive and kept to the microsecond: 3000000 µs still counts and 3000001 µs does
// not. There is no lower limit, so an age of -30 s counts as fresh, and a clock that was set back
// does not mute the room.
INSTANTIATE_TEST_SUITE_P(Mixer, Freshness,
                         ::testing::Values(FreshnessCase{"JustReceived", microseconds(0), true},
                                           FreshnessCase{"ExactlyThreeSeconds", seconds(3), true},
                                           FreshnessCase{"AMicrosecondOlder", seconds(3) + microseconds(1), false},
                                           FreshnessCase{"FromTheFuture", -seconds(30), true},
                                           FreshnessCase{"NoPositions", std::nullopt, false}),
                         caseName<FreshnessCase>);

// Goes from two audible players, at volumes 1.0 and 0.7, to silence by letting time pass alone. No
// new message or room event is involved, so the mixer has to judge the age again in the pass
// itself.
TEST(Mixer, StalePositionsSilenceAndUnsubscribeEveryone)
{
    MixerScene scene;
    auto near = scene.addSpeaker(QStringLiteral("111-111-111"), QStringLiteral("TR_a"));
    auto far = scene.addSpeaker(QStringLiteral("222-222-222"), QStringLiteral("TR_b"));
    scene.setPositions(
        {{kLocal, kOrigin}, {QStringLiteral("111111111"), {10, 0, 0}}, {QStringLiteral("222222222"), {6000, 0, 0}}});
    scene.pass();
    // Both tracks must have arrived first; otherwise the silent branch would have nothing to turn
    // down and the calls expected below could not occur.
    ASSERT_TRUE(near->track() && far->track());
    scene.room->clearCalls();

    // 4 s is past the 3 s limit, while the stored coordinates stay as they were.
    scene.clock += seconds(4);
    scene.pass();

    // The volume goes to 0 before the unsubscribe, while the track is still there to take it. One
    // publication is finished before the next begins, in the order in which the speakers were
    // added.
    EXPECT_THAT(scene.room->mixerCalls(),
                ElementsAre(volumeCall(QStringLiteral("TR_a-media"), 0.0), unsubscribeCall(QStringLiteral("TR_a")),
                            volumeCall(QStringLiteral("TR_b-media"), 0.0), unsubscribeCall(QStringLiteral("TR_b"))));
    EXPECT_FALSE(near->track() || far->track());
    EXPECT_THAT(scene.mixer->appliedVolumes().keys(), IsEmpty());
    EXPECT_THAT(scene.mixer->requestedSubscriptions(), IsEmpty());
}

// ---- matching players by normalised key -----------------------------------------------------

TEST(Mixer, MatchesFeedIdsAndIdentitiesUnderOneKey)
{
    // Local typed with dashes, feed ids bare, padded or dashed, identities in any of those forms.
    MixerScene scene(QStringLiteral(" 123-456-789 "));
    // The dashed identity meets a padded bare feed id, the bare identity meets a dashed one, and
    // the two twins differ in case and dash but share a key. The last speaker has no feed entry.
    auto dashed = scene.addSpeaker(QStringLiteral("111-222-333"), QStringLiteral("TR_dashed"));
    auto bare = scene.addSpeaker(QStringLiteral("444555666"), QStringLiteral("TR_bare"));
    auto twinA = scene.addSpeaker(QStringLiteral("Abc-7"), QStringLiteral("TR_twinA"));
    auto twinB = scene.addSpeaker(QStringLiteral("abc7"), QStringLiteral("TR_twinB"));
    auto unknown = scene.addSpeaker(QStringLiteral("999-999-999"), QStringLiteral("TR_unknown"));
    scene.setPositions({{QStringLiteral("123456789"), kOrigin},
                        {QStringLiteral(" 111222333"), {10, 0, 0}},
                        {QStringLiteral("444-555-666"), {20, 0, 0}},
                        {QStringLiteral("ABC7"), {9000, 0, 0}},
                        // Two feed entries under one key: the later one counts.
                        {QStringLiteral("abc-7"), {6000, 0, 0}}});

    scene.pass();

    EXPECT_EQ(scene.mixer->appliedVolumes().value(QStringLiteral("TR_dashed-media")), 1.0);
    EXPECT_EQ(scene.mixer->appliedVolumes().value(QStringLiteral("TR_bare-media")), 1.0);
    // The twins' key has two feed entries, at 9000 and then at 6000 units. The first would give
    // 0.1 and the second gives 0.7, so this value tells which of them was used. Both twins get it,
    // as one position serves every identity with that key.
    EXPECT_EQ(scene.mixer->appliedVolumes().value(QStringLiteral("TR_twinA-media")), 0.7);
    EXPECT_EQ(scene.mixer->appliedVolumes().value(QStringLiteral("TR_twinB-media")), 0.7);
    EXPECT_EQ(unknown->track(), nullptr);
    EXPECT_FALSE(scene.mixer->requestedSubscriptions().contains(QStringLiteral("TR_unknown")));
}

// Decoded messages share each id's text with the message before; the mixer's memory of what an id
// matched must follow the ids, not the places they were listed at, as players come, go and move
// up and down the list.
TEST(Mixer, DecodedMessagesMatchTheirIdsWhereverTheyAreListed)
{
    MixerScene scene;
    scene.addSpeaker(QStringLiteral("111-111-111"), QStringLiteral("TR_a"));
    scene.addSpeaker(QStringLiteral("222-222-222"), QStringLiteral("TR_b"));
    const auto volumes = [&] {
        const auto& applied = scene.mixer->appliedVolumes();
        return std::pair(applied.value(QStringLiteral("TR_a-media"), 0),
                         applied.value(QStringLiteral("TR_b-media"), 0));
    };
    struct Step {
        const char* players; // the list of the message
        std::pair<double, double> volumes;
    };
    const Step steps[] = {
        {R"({"id":"123456789","location":{"x":0,"y":0,"z":0}},{"id":"111111111","location":{"x":100,"y":0,"z":0}},
            {"id":"222222222","location":{"x":7000,"y":0,"z":0}})",
         {1.0, 0.4}},
        // The same ids, the two players' places swapped.
        {R"({"id":"123456789","location":{"x":0,"y":0,"z":0}},{"id":"222222222","location":{"x":100,"y":0,"z":0}},
            {"id":"111111111","location":{"x":7000,"y":0,"z":0}})",
         {0.4, 1.0}},
        // A stranger where the first player was, the first player one place further down.
        {R"({"id":"123456789","location":{"x":0,"y":0,"z":0}},{"id":"999999999","location":{"x":100,"y":0,"z":0}},
            {"id":"222222222","location":{"x":100,"y":0,"z":0}},{"id":"111111111","location":{"x":6000,"y":0,"z":0}})",
         {0.7, 1.0}},
        // An id whose text begins as another's, at that one's place; the other one gone.
        {R"({"id":"123456789","location":{"x":0,"y":0,"z":0}},{"id":"9999999990","location":{"x":0,"y":0,"z":0}},
            {"id":"2222-22222","location":{"x":6000,"y":0,"z":0}},{"id":"111111111","location":{"x":100,"y":0,"z":0}})",
         {1.0, 0.7}},
        // The local player listed last, and far from everyone now.
        {R"({"id":"111111111","location":{"x":100,"y":0,"z":0}},{"id":"222222222","location":{"x":7000,"y":0,"z":0}},
            {"id":"123456789","location":{"x":50000,"y":0,"z":0}})",
         {0.0, 0.0}},
    };
    for (const Step& step : steps) {
        auto message = positions::decodePositionsMessage(R"({"type":"player_positions","players":[)" +
                                                         std::string(step.players) + "]}");
        ASSERT_TRUE(message);
        positions::recycleEntries(scene.mixer->setPositions(std::move(message->players), scene.clock));
        scene.pass();
        EXPECT_EQ(volumes(), step.volumes) << step.players;
    }
}

// The mixer's own key function must agree with the player identity rules on every text.
TEST(Mixer, KeysAreTheNormalisedIdentity)
{
    // Texts where a shortcut for plain ASCII could differ from full Unicode rules: U+212A is the
    // Kelvin sign, whose lower case is an ordinary k; the full lower case of U+0130 is two
    // characters long; U+00A0 and U+3000 are spaces outside ASCII. The empty text and one made of
    // dashes alone cover the case where nothing may be left.
    std::vector<QString> texts = {QString(),
                                  QStringLiteral("123456789"),
                                  QStringLiteral(" 123-456-789\t"),
                                  QStringLiteral("AbC-12"),
                                  QStringLiteral("---"),
                                  QStringLiteral("Trần Văn 7"),
                                  QStringLiteral("\u212A9"),
                                  QStringLiteral("\u0130x"),
                                  QStringLiteral("ＡＢ１２"),
                                  QStringLiteral("\u00a0abc\u3000"),
                                  QStringLiteral("ß1")};
    // The global generator is seeded by the system, so the texts differ from run to run. The
    // failure message below prints the text, which is what is needed to repeat a failure; it could
    // then be added to the fixed list above.
    auto* random = QRandomGenerator::global();
    const char16_t alphabet[] = u" -_.aZz09\tÅéK\u212A\u0130İ\u3000１";
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 11, since bounded(12) excludes 12. The array also holds the
        // literal's terminating null, so one is taken off its size to keep that out of the texts.
        // The characters each fit in one UTF-16 unit, so picking single units cannot split a
        // surrogate pair.
        QString text;
        for (int n = static_cast<int>(random->bounded(12)); n > 0; --n)
            text += QChar(alphabet[random->bounded(static_cast<quint32>(std::size(alphabet) - 1))]);
        texts.push_back(text);
    }
    for (const auto& text : texts)
        ASSERT_EQ(proximityKey(text), normalizeIdentity(text)) << text.toStdString();
}

// The speaker does have a position here, so it is the missing local one that silences it. Without
// a listener's place there is no distance to measure, and the mixer must not fall back on some
// default such as the origin, where this speaker stands and would be heard at 1.0.
TEST(Mixer, WithoutTheLocalPlayersPositionEveryoneIsSilent)
{
    MixerScene scene;
    scene.addSpeaker(kRemote, kSid);
    scene.setPositions({{QStringLiteral("987654321"), kOrigin}, {QStringLiteral("555555555"), kOrigin}});

    scene.pass();

    EXPECT_THAT(scene.room->mixerCalls(), IsEmpty());
}

// At 7000 units the player falls in the step between 6500 and 8000, so 1.0 becomes 0.4. The track
// is already held, so the change costs one volume call and no second subscribe.
TEST(Mixer, NewPositionsTakeEffectOnTheNextPass)
{
    MixerScene scene;
    scene.addSpeaker(kRemote, kSid);
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {100, 0, 0}}});
    scene.pass();
    scene.room->clearCalls();

    scene.setPositions({{kLocal, kOrigin}, {kRemote, {7000, 0, 0}}});
    scene.pass();

    EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(volumeCall(kTrack, 0.4)));
}

// ---- one publication from out of range to heard and back ------------------------------------

TEST(Mixer, WalkingAwayAndComingBack)
{
    MixerScene scene;
    auto publication = scene.addSpeaker(kRemote, kSid);
    auto& room = *scene.room;
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {1000, 0, 0}}});

    // In range: one subscribe; the track arrives with its event, whose pass sets the volume.
    scene.pass();
    EXPECT_THAT(room.mixerCalls(), ElementsAre(subscribeCall(kSid), volumeCall(kTrack, 1.0)));
    EXPECT_EQ(publication->fakeTrack()->volume(), 1.0);

    // Nothing changes: no media calls at all.
    room.clearCalls();
    // A pass skips a volume equal to the one recorded for the track, and a subscribe for a track
    // it already has. Passes are requested often, so repeating either call would load the room for
    // nothing.
    scene.pass();
    scene.pass();
    EXPECT_THAT(room.mixerCalls(), IsEmpty());

    // Out of range: silenced, unsubscribed, and forgotten. The unsubscribe's own event asks for
    // one more pass, which finds nothing left to do.
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {20000, 0, 0}}});
    // apply() is used in place of pass() to look at the mixer before the event loop has run. With
    // no call held back, the pass has finished by the time apply() returns.
    scene.mixer->apply();
    EXPECT_THAT(scene.mixer->appliedVolumes().keys(), IsEmpty()) << "forgotten by the pass itself, before any event";
    scene.settle();
    EXPECT_THAT(room.mixerCalls(), ElementsAre(volumeCall(kTrack, 0.0), unsubscribeCall(kSid)));
    EXPECT_EQ(publication->track(), nullptr);
    // The record has to go together with the track. If 1.0 were still recorded when the player
    // came back, the pass would take the volume as already applied and leave the new arrival
    // without its volume call.
    EXPECT_THAT(scene.mixer->appliedVolumes().keys(), IsEmpty());
    EXPECT_THAT(scene.mixer->requestedSubscriptions(), IsEmpty());

    // Back in range: one subscribe, and the arriving track (the same media track as before) gets
    // its volume again although 1.0 was applied before it left.
    room.clearCalls();
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {1000, 0, 0}}});
    scene.pass();
    EXPECT_THAT(room.mixerCalls(), ElementsAre(subscribeCall(kSid), volumeCall(kTrack, 1.0)));
}

TEST(Mixer, ARequestedTrackThatHasNotArrivedIsNotRequestedAgainMeanwhile)
{
    MixerScene scene;
    auto publication = scene.addSpeaker(kRemote, kSid);
    scene.room->setAutoDeliverTracks(false);
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {1000, 0, 0}}});

    scene.pass();
    scene.pass();
    EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(subscribeCall(kSid)));

    // Within the wait for it, only a pass in the silent branch clears the request (after the
    // wait, the next test).
    scene.setPositions({{kLocal, kOrigin}});
    scene.pass();
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {1000, 0, 0}}});
    scene.pass();
    EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(subscribeCall(kSid), subscribeCall(kSid)));
    EXPECT_TRUE(publication->trackPending());
}

// ---- players in range who are not heard ------------------------------------------------------

/// Moves the scene's clock on, with the feed's positions (the remote player in range) kept fresh.
void later(MixerScene& scene, std::chrono::milliseconds by)
{
    scene.clock += by;
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {1000, 0, 0}}});
}

TEST(Mixer, ARequestThatBringsNoTrackIsWithdrawnAndMadeAgainAfterAPauseThatGrows)
{
    MixerScene scene;
    auto publication = scene.addSpeaker(kRemote, kSid);
    scene.room->setAutoDeliverTracks(false);
    later(scene, {});
    scene.pass();
    later(scene, ProximityMixer::kUnheardFor);
    scene.pass(); // three seconds is not yet too long
    EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(subscribeCall(kSid)));

    // Each round: unanswered for longer than three seconds, the request is withdrawn; the next
    // one goes out once the pause is over, a pause that doubles each time in a row.
    int asked = 0;
    for (const auto pause : {1s, 2s, 4s}) {
        SCOPED_TRACE(pause.count());
        scene.room->clearCalls();
        later(scene, ProximityMixer::kUnheardFor + 1ms);
        scene.pass();
        EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(unsubscribeCall(kSid)));
        EXPECT_FALSE(publication->trackPending());
        EXPECT_FALSE(scene.mixer->requestedSubscriptions().contains(kSid));
        EXPECT_EQ(scene.mixer->resubscriptions(), static_cast<std::uint64_t>(++asked));
        later(scene, pause - 1ms);
        scene.pass();
        EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(unsubscribeCall(kSid)));
        later(scene, 1ms);
        scene.pass();
        EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(unsubscribeCall(kSid), subscribeCall(kSid)));
    }

    // Once heard, trouble starts again from the first pause.
    publication->deliverTrack();
    scene.settle();
    later(scene, 1s);
    scene.pass();
    runFlow(publication->unsubscribe()); // the server let go of it; its event's pass asks anew
    scene.settle();
    scene.room->clearCalls();
    later(scene, ProximityMixer::kUnheardFor + 1ms);
    scene.pass();
    later(scene, 1s);
    scene.pass();
    EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(unsubscribeCall(kSid), subscribeCall(kSid)));
}

TEST(Mixer, ATrackThatDeliversNothingWhileItsPlayerPublishesIsLetGoAndAskedForAgain)
{
    MixerScene scene;
    auto publication = scene.addSpeaker(kRemote, kSid);
    later(scene, {});
    scene.pass();
    auto track = publication->fakeTrack();
    ASSERT_TRUE(track);
    track->setSamplesReceived(4800);
    scene.pass();

    // Delivering: left alone however long it plays; muted and silent: left alone too.
    for (int second = 0; second < 5; ++second) {
        track->setSamplesReceived(4800 + 48'000 * (second + 1));
        later(scene, 1s);
        scene.pass();
    }
    publication->setMuted(true);
    later(scene, ProximityMixer::kUnheardFor + 1s);
    scene.pass();
    EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(subscribeCall(kSid), volumeCall(kTrack, 1.0)));
    EXPECT_EQ(scene.mixer->resubscriptions(), 0U);

    // Said to publish, and nothing comes for more than three seconds: let go, and after the pause
    // subscribed again, the new track set to its volume.
    publication->setMuted(false);
    scene.pass();
    later(scene, ProximityMixer::kUnheardFor + 1ms);
    scene.pass();
    EXPECT_EQ(publication->track(), nullptr);
    EXPECT_FALSE(scene.mixer->appliedVolumes().contains(kTrack));
    EXPECT_EQ(scene.mixer->resubscriptions(), 1U);
    later(scene, ProximityMixer::kFirstRetryPause);
    scene.pass();
    EXPECT_THAT(scene.room->mixerCalls(),
                ElementsAre(subscribeCall(kSid), volumeCall(kTrack, 1.0), unsubscribeCall(kSid), subscribeCall(kSid),
                            volumeCall(kTrack, 1.0)));
}

TEST(Mixer, AfterAReconnectEveryRequestStillWithoutItsTrackIsMadeAgainAtOnce)
{
    MixerScene scene;
    auto waiting = scene.addSpeaker(kRemote, kSid);
    const QString heardSid = QStringLiteral("TR_heard");
    auto heard = scene.addSpeaker(QStringLiteral("555-555-555"), heardSid);
    scene.room->setAutoDeliverTracks(false);
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {1000, 0, 0}}, {QStringLiteral("555555555"), {10, 0, 0}}});
    scene.pass();
    heard->deliverTrack();
    scene.settle();
    scene.room->clearCalls();

    scene.room->raiseEvent(RoomEvent(RoomEvent::Type::Reconnected));
    scene.settle();
    EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(unsubscribeCall(kSid)));
    EXPECT_TRUE(heard->track());
    scene.clock += ProximityMixer::kFirstRetryPause;
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {1000, 0, 0}}, {QStringLiteral("555555555"), {10, 0, 0}}});
    scene.pass();
    EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(unsubscribeCall(kSid), subscribeCall(kSid)));
    EXPECT_TRUE(waiting->trackPending());
}

// At 10 units the speaker would be heard at 1.0, so permission is all that holds the subscribe
// back. A refused publication must not be entered as requested either, or the pass after the
// permission is granted would take it for outstanding and skip it.
TEST(Mixer, NeverSubscribesWhatThePublisherDoesNotAllow)
{
    MixerScene scene;
    auto publication = scene.addSpeaker(kRemote, kSid, /*allowed=*/false);
    scene.room->addParticipant(QStringLiteral("444-444-444")); // no publications at all
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {10, 0, 0}}, {QStringLiteral("444444444"), {10, 0, 0}}});

    scene.pass();
    EXPECT_THAT(scene.room->mixerCalls(), IsEmpty());

    // Permission granted later: the next pass subscribes.
    publication->setSubscriptionAllowed(true);
    scene.pass();
    EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(subscribeCall(kSid), volumeCall(kTrack, 1.0)));
}

TEST(Mixer, AWithdrawnPermissionForgetsTheTrack)
{
    MixerScene scene;
    auto publication = scene.addSpeaker(kRemote, kSid);
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {10, 0, 0}}});
    scene.pass();
    ASSERT_TRUE(scene.mixer->appliedVolumes().contains(kTrack));
    scene.room->clearCalls();

    // The server drops the track; its track-unsubscribed event clears the bookkeeping.
    publication->setSubscriptionAllowed(false);
    // The test requests no pass itself; what follows comes from the event of the dropped track.
    // The player is still in range, yet no call is expected: the track is already gone, so there
    // is nothing to silence, and the missing permission prevents a new subscribe.
    scene.settle();

    EXPECT_THAT(scene.mixer->appliedVolumes().keys(), IsEmpty());
    EXPECT_THAT(scene.mixer->requestedSubscriptions(), IsEmpty());
    EXPECT_THAT(scene.room->mixerCalls(), IsEmpty());
}

// ---- failures of media calls ----------------------------------------------------------------

TEST(Mixer, AFailedSubscribeIsForgottenAndTriedAgain)
{
    MixerScene scene;
    scene.addSpeaker(kRemote, kSid);
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {10, 0, 0}}});
    // The empty id names no particular publication, and the 1 limits the failure to one call, so
    // the next attempt succeeds.
    scene.room->failCalls(Kind::Subscribe, QStringLiteral("signal lost"), {}, 1);

    scene.pass();
    // A failed call does not request another pass by itself; the retry waits for the next request.
    // The entry must be gone by then, because an entry left behind would look like a track still
    // on its way and block the retry.
    EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(subscribeCall(kSid)));
    EXPECT_THAT(scene.mixer->requestedSubscriptions(), IsEmpty());
    EXPECT_THAT(scene.mixer->appliedVolumes().keys(), IsEmpty());

    scene.pass();
    EXPECT_THAT(scene.room->mixerCalls(),
                ElementsAre(subscribeCall(kSid), subscribeCall(kSid), volumeCall(kTrack, 1.0)));
}

TEST(Mixer, AFailedVolumeIsNotRecordedAndTriedAgain)
{
    MixerScene scene;
    auto publication = scene.addSpeaker(kRemote, kSid);
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {10, 0, 0}}});
    scene.room->failCalls(Kind::SetVolume, QStringLiteral("no such track"), {}, 1);

    scene.pass();
    // A volume is recorded after its call succeeded. Recording it earlier would make the next pass
    // skip the volume as unchanged. The subscription entry stays, because the track did arrive, so
    // the retry below is a volume call without a new subscribe.
    EXPECT_THAT(scene.mixer->appliedVolumes().keys(), IsEmpty());
    EXPECT_TRUE(scene.mixer->requestedSubscriptions().contains(kSid));

    scene.pass();
    EXPECT_THAT(scene.room->mixerCalls(),
                ElementsAre(subscribeCall(kSid), volumeCall(kTrack, 1.0), volumeCall(kTrack, 1.0)));
    EXPECT_EQ(scene.mixer->appliedVolumes().value(kTrack), 1.0);
    EXPECT_EQ(publication->fakeTrack()->volume(), 1.0);
}

struct SilentFailureCase {
    const char* name;
    Kind failing;
    // Whether the publication has lost its track after the pass in which the call failed; the next
    // field tells whether that track still has a recorded volume then.
    bool trackDropped;
    bool volumeStillRecorded;
};

void PrintTo(const SilentFailureCase& row, std::ostream* out)
{
    *out << row.name;
}

class SilentBranchFailure : public ::testing::TestWithParam<SilentFailureCase> {};

// Starts with a heard player, removes its position from the feed so that the silent branch runs,
// and lets one of that branch's two calls fail once. A second pass with the same positions must
// then reach the same end state in both rows.
TEST_P(SilentBranchFailure, LeavesTheBookkeepingAsTheNextPassNeedsIt)
{
    const auto& c = GetParam();
    MixerScene scene;
    auto publication = scene.addSpeaker(kRemote, kSid);
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {10, 0, 0}}});
    scene.pass();
    scene.room->clearCalls();

    scene.room->failCalls(c.failing, QStringLiteral("refused"), {}, 1);
    scene.setPositions({{kLocal, kOrigin}});
    scene.pass();

    // Unsubscribing is asked for whether or not turning the volume down worked.
    EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(volumeCall(kTrack, 0.0), unsubscribeCall(kSid)));
    EXPECT_EQ(publication->track() == nullptr, c.trackDropped);
    EXPECT_EQ(scene.mixer->appliedVolumes().contains(kTrack), c.volumeStillRecorded);
    // The request entry is cleared even when the unsubscribe fails. What brings the next pass back
    // to this publication is the track it still has, not the entry.
    EXPECT_THAT(scene.mixer->requestedSubscriptions(), IsEmpty());

    // The next pass finishes what is left: after a failed unsubscribe, only the unsubscribe.
    scene.room->clearCalls();
    scene.pass();
    if (c.trackDropped)
        EXPECT_THAT(scene.room->mixerCalls(), IsEmpty());
    else
        EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(unsubscribeCall(kSid)));
    EXPECT_EQ(publication->track(), nullptr);
    EXPECT_THAT(scene.mixer->appliedVolumes().keys(), IsEmpty());
}

// With VolumeFails the unsubscribe still removes the track, its record goes with it, and the next
// pass makes no call. With UnsubscribeFails the track stays and so does its record; the next pass
// finds the volume already turned down and repeats just the unsubscribe.
INSTANTIATE_TEST_SUITE_P(Mixer, SilentBranchFailure,
                         ::testing::Values(SilentFailureCase{"VolumeFails", Kind::SetVolume, true, false},
                                           SilentFailureCase{"UnsubscribeFails", Kind::Unsubscribe, false, true}),
                         caseName<SilentFailureCase>);

TEST(Mixer, AFailureStaysWithItsPublication)
{
    MixerScene scene;
    auto first = scene.room->addParticipant(QStringLiteral("111-111-111"));
    first->addAudioPublication(QStringLiteral("TR_a1"));
    first->addAudioPublication(QStringLiteral("TR_a2"));
    scene.addSpeaker(QStringLiteral("222-222-222"), QStringLiteral("TR_b"));
    scene.setPositions(
        {{kLocal, kOrigin}, {QStringLiteral("111111111"), {10, 0, 0}}, {QStringLiteral("222222222"), {10, 0, 0}}});
    // No count is given, so these failures persist. The arrival of the other tracks requests
    // further passes within this one settled run, and a failure limited to one call would be made
    // good there before the checks.
    scene.room->failCalls(Kind::Subscribe, QStringLiteral("refused"), QStringLiteral("TR_a1"));
    scene.room->failCalls(Kind::SetVolume, QStringLiteral("refused"), QStringLiteral("TR_a2-media"));

    scene.pass();

    // TR_a1 fails at the subscribe and is in neither record. TR_a2 is subscribed but its volume is
    // refused, so it appears in the first record alone. TR_b, handled after both failures, is in
    // both, which shows that a failure does not end the pass.
    EXPECT_THAT(scene.mixer->requestedSubscriptions(),
                UnorderedElementsAre(QStringLiteral("TR_a2"), QStringLiteral("TR_b")));
    EXPECT_THAT(scene.mixer->appliedVolumes().keys(), UnorderedElementsAre(QStringLiteral("TR_b-media")));
    EXPECT_EQ(scene.room->participants()[1]->publication(QStringLiteral("TR_b"))->fakeTrack()->volume(), 1.0);
    EXPECT_FALSE(scene.mixer->reconcileRunning());
}

// A pass that fails outside any one publication ends its runner, which must leave the mixer ready
// for the next request: a runner left "running" would turn every later request into a no-op.
TEST(Mixer, APassThatFailsWholeLeavesTheRunnerReadyForTheNextRequest)
{
    MixerScene scene;
    scene.addSpeaker(kRemote, kSid);
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {10, 0, 0}}});
    // The list is read at the start of a pass, outside the handling of a single publication, so
    // this failure ends the whole pass and not just one step of it.
    scene.room->failParticipantList(1);

    scene.mixer->apply();
    EXPECT_FALSE(scene.mixer->reconcileRunning());
    EXPECT_THAT(scene.room->mixerCalls(), IsEmpty());

    scene.pass();
    EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(subscribeCall(kSid), volumeCall(kTrack, 1.0)));
}

TEST(Mixer, AFailureInALaterPassOfARunnerEndsItAndTheNextRequestStartsAnother)
{
    MixerScene scene;
    scene.addSpeaker(kRemote, kSid);
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {10, 0, 0}}});
    // With no track delivered, no event can request passes of its own, so the counts of list reads
    // below depend on the test's requests alone. Holding the subscribe keeps the runner in the
    // middle of its first pass.
    scene.room->setAutoDeliverTracks(false);
    scene.room->holdCalls(Kind::Subscribe);
    scene.mixer->apply();
    ASSERT_TRUE(waitUntil([&] { return scene.room->heldCount() == 1; }));

    // A request while the first pass waits asks for a second pass, whose participant list fails.
    scene.mixer->apply();
    // Set after the first pass has read its list, so the failure hits the second one. Set before
    // the first apply(), it would end the runner before there was a call to hold.
    scene.room->failParticipantList(1);
    scene.room->stopHolding();
    scene.room->releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return !scene.mixer->reconcileRunning(); }));
    EXPECT_EQ(scene.room->participantListReads(), 2);
    // The wish for another pass must be dropped along with the failed runner. If it stayed set,
    // the runner started by the arriving track could make one pass too many, and the count of 3
    // below would be 4.
    EXPECT_FALSE(scene.mixer->reconcileAgain());

    // The track arrives; its event starts a new runner, whose pass sets the volume.
    scene.room->participants()[0]->publication(kSid)->deliverTrack();
    scene.settle();
    EXPECT_EQ(scene.room->participantListReads(), 3);
    EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(subscribeCall(kSid), volumeCall(kTrack, 1.0)));
}

// ---- room events ----------------------------------------------------------------------------

struct EventCase {
    const char* name;
    RoomEvent::Type type;
    bool videoTrack;
    // Whether the event leads to a pass. The test sees a pass by its media calls, not by a flag.
    bool requestsPass;
};

void PrintTo(const EventCase& row, std::ostream* out)
{
    *out << row.name;
}

class RoomEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(RoomEvents, RequestAPassOnlyForTrackChanges)
{
    const auto& c = GetParam();
    MixerScene scene;
    auto participant = scene.room->addParticipant(kRemote);
    auto publication = participant->addAudioPublication(kSid);
    // The player is in range, but no pass has run yet: any pass would subscribe.
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {10, 0, 0}}});

    // The event is made up and raised directly, and the track it carries is not the publication's
    // own. The expected calls therefore come from a pass over the room's lists, not from the
    // event's contents.
    RoomEvent event{c.type, participant, publication, nullptr};
    if (c.videoTrack)
        event.track = std::make_shared<FakeVideoTrack>(QStringLiteral("TR_video"), QStringLiteral("video-media"));
    else if (c.type != RoomEvent::Type::TrackPublished)
        event.track =
            std::make_shared<FakeAudioTrack>(scene.room, QStringLiteral("TR_other"), QStringLiteral("other-media"));
    scene.room->raiseEvent(event);
    scene.settle();

    if (c.requestsPass)
        EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(subscribeCall(kSid), volumeCall(kTrack, 1.0)));
    else
        EXPECT_THAT(scene.room->mixerCalls(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Mixer, RoomEvents,
    ::testing::Values(EventCase{"TrackPublished", RoomEvent::Type::TrackPublished, false, true},
                      EventCase{"AudioTrackSubscribed", RoomEvent::Type::TrackSubscribed, false, true},
                      EventCase{"VideoTrackSubscribed", RoomEvent::Type::TrackSubscribed, true, false},
                      EventCase{"TrackUnsubscribed", RoomEvent::Type::TrackUnsubscribed, false, true},
                      EventCase{"Reconnected", RoomEvent::Type::Reconnected, false, true},
                      EventCase{"ParticipantConnected", RoomEvent::Type::ParticipantConnected, false, false},
                      EventCase{"ParticipantDisconnected", RoomEvent::Type::ParticipantDisconnected, false, false},
                      EventCase{"Other", RoomEvent::Type::Other, false, false}),
    caseName<EventCase>);

TEST(Mixer, TrackUnsubscribedForgetsThePublicationAndItsTrack)
{
    MixerScene scene;
    auto participant = scene.room->addParticipant(kRemote);
    auto publication = participant->addAudioPublication(kSid);
    // A second speaker at 6000 units, heard at 0.7, shows that forgetting one publication leaves
    // the entries of the others alone.
    scene.addSpeaker(QStringLiteral("kept"), QStringLiteral("TR_kept"));
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {10, 0, 0}}, {QStringLiteral("kept"), {6000, 0, 0}}});
    scene.pass();
    ASSERT_THAT(scene.mixer->requestedSubscriptions(), UnorderedElementsAre(kSid, QStringLiteral("TR_kept")));
    ASSERT_THAT(scene.mixer->appliedVolumes().keys(), UnorderedElementsAre(kTrack, QStringLiteral("TR_kept-media")));

    // The server takes the publication away; only its event tells the mixer, since a pass no
    // longer sees it.
    const auto dropped = publication->track();
    participant->removePublication(kSid);
    // The event has to carry both objects, since the request is recorded under the publication's
    // id and the volume under the media track's id. The track was copied out before the removal so
    // that it can still be passed here.
    scene.mixer->handleRoomEvent({RoomEvent::Type::TrackUnsubscribed, participant, publication, dropped});
    scene.settle();

    EXPECT_THAT(scene.mixer->requestedSubscriptions(), UnorderedElementsAre(QStringLiteral("TR_kept")));
    EXPECT_THAT(scene.mixer->appliedVolumes().keys(), UnorderedElementsAre(QStringLiteral("TR_kept-media")));
}

// ---- passes that wait -----------------------------------------------------------------------

TEST(Mixer, RequestsDuringAPassCostExactlyOneMorePass)
{
    MixerScene scene;
    scene.addSpeaker(kRemote, kSid);
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {10, 0, 0}}});
    // An arriving track would raise an event and request a pass of its own, which would blur the
    // count of exactly two passes below.
    scene.room->setAutoDeliverTracks(false);
    scene.room->holdCalls(Kind::Subscribe);

    scene.mixer->apply();
    ASSERT_TRUE(waitUntil([&] { return scene.room->heldCount() == 1; }));
    ASSERT_TRUE(scene.mixer->reconcileRunning());
    // Five calls and one event make six requests, but they set a single flag and are not counted,
    // so one more pass answers them together. One is enough, because it reads the lists and
    // positions after the last of these requests.
    for (int i = 0; i < 5; ++i)
        scene.mixer->apply();
    // The null participant and publication show that this event is acted on by its type, without
    // looking at what it refers to.
    scene.mixer->handleRoomEvent({RoomEvent::Type::TrackPublished, nullptr, nullptr, nullptr});
    EXPECT_TRUE(scene.mixer->reconcileAgain());
    EXPECT_EQ(scene.room->participantListReads(), 1);

    scene.room->releaseHeld();
    scene.settle();

    EXPECT_EQ(scene.room->participantListReads(), 2);
    EXPECT_FALSE(scene.mixer->reconcileRunning());
    EXPECT_FALSE(scene.mixer->reconcileAgain());
    // The second pass found the subscription outstanding and asked nothing more.
    EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(subscribeCall(kSid)));
}

TEST(Mixer, APassWorksFromTheListsAsTheyWereWhenItStarted)
{
    MixerScene scene;
    auto first = scene.room->addParticipant(QStringLiteral("111-111-111"));
    first->addAudioPublication(QStringLiteral("TR_a"));
    first->addAudioPublication(QStringLiteral("TR_a1"));
    auto second = scene.room->addParticipant(QStringLiteral("222-222-222"));
    second->addAudioPublication(QStringLiteral("TR_b"));
    scene.setPositions({{kLocal, kOrigin},
                        {QStringLiteral("111111111"), {10, 0, 0}},
                        {QStringLiteral("222222222"), {10, 0, 0}},
                        {QStringLiteral("333333333"), {10, 0, 0}}});
    scene.room->holdCalls(Kind::Subscribe);
    scene.mixer->apply();
    ASSERT_TRUE(waitUntil([&] { return scene.room->heldCount() == 1; }));

    // While the first subscribe waits: the second participant leaves (taking its publication),
    // a third joins, and the first drops the track it has not been walked to yet and publishes
    // another (its own list changes under the walk).
    scene.room->removeParticipant(second);
    scene.room->addParticipant(QStringLiteral("333-333-333"))->addAudioPublication(QStringLiteral("TR_c"));
    first->removePublication(QStringLiteral("TR_a1"));
    first->addAudioPublication(QStringLiteral("TR_a2"));
    first->addAudioPublication(QStringLiteral("TR_a3"));
    scene.room->stopHolding();
    scene.room->releaseHeld();
    scene.settle();

    // The pass finished with its copies: the departed participant's publication was still handled;
    // the newcomers came with the next pass (here the one an arriving track asked for).
    EXPECT_THAT(scene.room->calls({Kind::Subscribe}),
                ElementsAre(subscribeCall(QStringLiteral("TR_a")), subscribeCall(QStringLiteral("TR_a1")),
                            subscribeCall(QStringLiteral("TR_b")), subscribeCall(QStringLiteral("TR_a2")),
                            subscribeCall(QStringLiteral("TR_a3")), subscribeCall(QStringLiteral("TR_c"))));
}

TEST(Mixer, ADisconnectWhileAPassWaitsLetsThePassFinishAgainstTheOldRoom)
{
    MixerScene scene;
    scene.addSpeaker(QStringLiteral("111-111-111"), QStringLiteral("TR_a"));
    scene.addSpeaker(QStringLiteral("222-222-222"), QStringLiteral("TR_b"));
    scene.setPositions(
        {{kLocal, kOrigin}, {QStringLiteral("111111111"), {10, 0, 0}}, {QStringLiteral("222222222"), {10, 0, 0}}});
    scene.room->setAutoDeliverTracks(false);
    scene.room->holdCalls(Kind::Subscribe);
    scene.mixer->apply();
    ASSERT_TRUE(waitUntil([&] { return scene.room->heldCount() == 1; }));

    // What the disconnect flow does to the mixer's world while the subscribe waits.
    auto oldRoom = scene.room;
    // The test's own copy keeps the old room within reach after the mixer lets go of it, so that
    // the held call can be released and the calls counted.
    scene.mixer->setRoom(nullptr, QString());
    scene.mixer->forgetTracks();
    scene.mixer->markPositionsStale();
    // The client is released before the held call resumes, so that the next call of the waiting
    // pass, the subscribe for TR_b, meets a room that is already closed.
    oldRoom->release();
    oldRoom->stopHolding();
    oldRoom->releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return !scene.mixer->reconcileRunning(); }));

    // The pass went on with the old room; the remaining call failed (the client was released) and
    // was dropped.
    EXPECT_THAT(oldRoom->mixerCalls(),
                ElementsAre(subscribeCall(QStringLiteral("TR_a")), subscribeCall(QStringLiteral("TR_b"))));
    // TR_b is still asked for although the positions were marked stale during the wait: the pass
    // keeps to what it took at its start. As that call fails, no entry for the old room may be
    // left, or it could hold back a subscribe in a later one.
    EXPECT_FALSE(scene.mixer->requestedSubscriptions().contains(QStringLiteral("TR_b")));
    // Without a room a pass ends at once.
    oldRoom->clearCalls();
    scene.pass();
    EXPECT_THAT(oldRoom->mixerCalls(), IsEmpty());
    // The single read is from the pass before the disconnect. The one requested afterwards stopped
    // before reading a list.
    EXPECT_EQ(oldRoom->participantListReads(), 1);
}

TEST(Mixer, TearingTheStateDownWhileAPassWaitsIsSafe)
{
    auto room = FakeRoom::create();
    room->addParticipant(kRemote)->addAudioPublication(kSid);
    room->holdCalls(Kind::Subscribe);
    std::weak_ptr<VoiceHomePageState> goneState;
    {
        auto state = VoiceHomePageState::create({});
        std::weak_ptr<VoiceHomePageState> weak = state;
        auto cancel = room->listen([weak](const RoomEvent& e) {
            if (auto s = weak.lock())
                s->_handleRoomEvent(e);
        });
        StatePeer::setState(*state, [&](StatePeer::Fields& s) {
            s.room = room;
            s.roomIdentity = QStringLiteral("123-456-789");
            s.roomEventsCancel = std::move(cancel);
        });
        state->_handlePositionsMessage(
            QStringLiteral(R"({"type":"player_positions","players":[{"id":"123456789","location":{"x":0,"y":0,"z":0}},)"
                           R"({"id":"987-654-321","location":{"x":10,"y":0,"z":0}}]})"));
        ASSERT_TRUE(waitUntil([&] { return room->heldCount() == 1; }));

        goneState = state;
        state->dispose(); // the page goes away, and with it the last reference to the state
    }
    drainEvents(10ms);
    EXPECT_TRUE(goneState.expired()) << "a waiting pass holds the mixer, not the state";
    EXPECT_TRUE(room->released());
    EXPECT_EQ(room->listenerCount(), 0);

    room->stopHolding();
    room->releaseHeld();
    drainEvents(10ms);
    EXPECT_THAT(room->mixerCalls(), ElementsAre(subscribeCall(kSid)));
}

// ---- the player's own gain and mute, deafen, and who is near ---------------------------------

struct GainCase {
    const char* name;
    double x;          // the remote player's distance, in game units
    PlayerAudio audio; // their own settings
    double heard;
};

void PrintTo(const GainCase& row, std::ostream* out)
{
    *out << row.name;
}

class PlayerGain : public ::testing::TestWithParam<GainCase> {};

TEST_P(PlayerGain, TheHeardVolumeIsTheProximityVolumeTimesTheGainAndTheTrackStaysSubscribed)
{
    const GainCase& row = GetParam();
    MixerScene scene;
    auto publication = scene.addSpeaker(kRemote, kSid);
    scene.mixer->setPlayerAudio(proximityKey(kRemote), row.audio);
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {row.x, 0, 0}}});
    scene.pass();

    ASSERT_NE(publication->fakeTrack(), nullptr) << "a muted or turned-down player keeps the subscription";
    EXPECT_EQ(publication->fakeTrack()->volume(), std::optional<double>(row.heard));
    EXPECT_THAT(scene.room->calls({Kind::Unsubscribe}), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Mixer, PlayerGain,
                         ::testing::Values(GainCase{"Half", 1000, {0.5, false}, 0.5},
                                           GainCase{"TwiceAtTheSecondStep", 6000, {2.0, false}, 1.4},
                                           GainCase{"TwiceAtFullVolume", 1000, {2.0, false}, 2.0},
                                           GainCase{"AboveTwiceIsTwice", 1000, {7.5, false}, 2.0},
                                           GainCase{"BelowZeroIsSilence", 1000, {-1.0, false}, 0.0},
                                           GainCase{"NotANumberIsSilence", 1000, {kNaN, false}, 0.0},
                                           GainCase{"Muted", 1000, {1.5, true}, 0.0}),
                         caseName<GainCase>);

TEST(Mixer, AGainOrAMuteChangesOnlyThatPlayer)
{
    MixerScene scene;
    const QString other = QStringLiteral("555-000-111");
    auto first = scene.addSpeaker(kRemote, kSid);
    auto second = scene.addSpeaker(other, QStringLiteral("TR_other"));
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {1000, 0, 0}}, {other, {6000, 0, 0}}});
    scene.pass();
    ASSERT_EQ(second->fakeTrack()->volume(), 0.7);

    // Keyed by the normalised ID: the feed's and the room's spellings meet under it.
    scene.mixer->setPlayerAudio(proximityKey(QStringLiteral("987654321")), {0.5, false});
    scene.room->clearCalls();
    scene.pass();
    EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(volumeCall(kTrack, 0.5)));

    scene.mixer->setPlayerAudio(proximityKey(kRemote), {0.5, true});
    scene.room->clearCalls();
    scene.pass();
    EXPECT_THAT(scene.room->mixerCalls(), ElementsAre(volumeCall(kTrack, 0.0)));
    EXPECT_EQ(second->fakeTrack()->volume(), 0.7);

    // Back to the default: heard as the distance gives, and nothing kept for them.
    scene.mixer->setPlayerAudio(proximityKey(kRemote), PlayerAudio{});
    scene.pass();
    EXPECT_EQ(first->fakeTrack()->volume(), 1.0);
    EXPECT_THAT(scene.mixer->playerAudioSettings().keys(), IsEmpty());
}

TEST(Mixer, DeafenTurnsEveryoneDownKeepingTheirSubscriptionsAndOffRestoresTheirVolumes)
{
    MixerScene scene;
    const QString other = QStringLiteral("555-000-111");
    auto first = scene.addSpeaker(kRemote, kSid);
    auto second = scene.addSpeaker(other, QStringLiteral("TR_other"));
    scene.mixer->setPlayerAudio(proximityKey(kRemote), {1.5, false});
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {1000, 0, 0}}, {other, {7000, 0, 0}}});
    scene.pass();

    scene.mixer->setDeafened(true);
    scene.room->clearCalls();
    scene.pass();
    EXPECT_THAT(scene.room->mixerCalls(),
                UnorderedElementsAre(volumeCall(kTrack, 0.0), volumeCall(QStringLiteral("TR_other-media"), 0.0)));
    EXPECT_THAT(scene.mixer->requestedSubscriptions(), UnorderedElementsAre(kSid, QStringLiteral("TR_other")));

    // A player who comes near while deafened is subscribed, at 0.
    const QString third = QStringLiteral("222-333-444");
    auto late = scene.addSpeaker(third, QStringLiteral("TR_late"));
    scene.setPositions({{kLocal, kOrigin}, {kRemote, {1000, 0, 0}}, {other, {7000, 0, 0}}, {third, {10, 0, 0}}});
    scene.pass();
    ASSERT_NE(late->fakeTrack(), nullptr);
    EXPECT_EQ(late->fakeTrack()->volume(), 0.0);

    scene.mixer->setDeafened(false);
    scene.pass();
    EXPECT_EQ(first->fakeTrack()->volume(), 1.5);
    EXPECT_EQ(second->fakeTrack()->volume(), 0.4);
    EXPECT_EQ(late->fakeTrack()->volume(), 1.0);
    EXPECT_THAT(scene.room->calls({Kind::Unsubscribe}), IsEmpty());
}

TEST(Mixer, EachPassPublishesThePlayersInRangeNearestFirst)
{
    MixerScene scene;
    std::vector<std::vector<NearPlayer>> published;
    scene.mixer->setNearPlayersObserver([&](const std::vector<NearPlayer>& near) { published.push_back(near); });
    auto far = scene.room->addParticipant(QStringLiteral("111-111-111"));
    far->addAudioPublication(QStringLiteral("TR_far"));
    auto talker = scene.room->addParticipant(QStringLiteral("222-222-222"));
    talker->addAudioPublication(QStringLiteral("TR_talker"));
    talker->setName(QStringLiteral("Thảo"));
    talker->setSpeaking(true);
    auto nearest = scene.room->addParticipant(QStringLiteral("333-333-333"));
    nearest->addAudioPublication(QStringLiteral("TR_nearest"));
    scene.room->addParticipant(QStringLiteral("444-444-444")); // no position: not near
    scene.mixer->setPlayerAudio(QStringLiteral("222222222"), {0.5, true});
    scene.setPositions({{kLocal, kOrigin},
                        {QStringLiteral("111111111"), {20000, 0, 0}},
                        {QStringLiteral("222222222"), {0, 7000, 0}},
                        {QStringLiteral("333333333"), {0, 0, 300}}});
    scene.pass();

    ASSERT_FALSE(published.empty());
    const auto& near = published.back();
    ASSERT_EQ(near.size(), 2u) << "the far player and the one without a position are not listed";
    EXPECT_EQ(near[0].identity, QStringLiteral("333-333-333"));
    EXPECT_EQ(near[0].proximity, 1.0);
    EXPECT_TRUE(near[0].audible);
    EXPECT_FALSE(near[0].speaking);
    EXPECT_EQ(near[1].identity, QStringLiteral("222-222-222"));
    EXPECT_EQ(near[1].key, QStringLiteral("222222222"));
    EXPECT_EQ(near[1].name, QStringLiteral("Thảo"));
    EXPECT_EQ(near[1].proximity, 0.4);
    EXPECT_EQ(near[1].distance, 7000);
    EXPECT_TRUE(near[1].speaking);
    EXPECT_EQ(near[1].audio, (PlayerAudio{0.5, true}));
    EXPECT_FALSE(near[1].audible) << "muted";
    EXPECT_EQ(scene.mixer->nearPlayers().size(), 2u);

    // Stale positions: nobody is near.
    scene.clock += 4s;
    scene.pass();
    EXPECT_THAT(published.back(), IsEmpty());
}

} // namespace
} // namespace tesselvoice::test
