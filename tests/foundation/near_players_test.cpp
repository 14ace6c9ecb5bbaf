// The players near you: the list the connected view draws (rows nearest first, changed in place so
// that a slider being dragged keeps its value), each player's own gain and mute and where they are
// kept, and deafen with what it does to the microphone.

#include "app/connection/near_players_model.h"
#include "app/connection/voice_home_page_state.h"
#include "tests/support/connected_state.h"
#include "tests/support/qt_printers.h"

#include <QAbstractItemModelTester>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tesselvoice::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const QString kLocal = QStringLiteral("123-456-789");

// Walks the rows from top to bottom, so a single comparison with the result checks which players
// are listed and in what order.
QStringList identities(const NearPlayersModel& model)
{
    QStringList rows;
    for (int row = 0; row < model.rowCount(); ++row)
        rows << model.data(model.index(row), NearPlayersModel::IdentityRole).toString();
    return rows;
}

// The row is looked up again at each call, so a caller keeps naming the player by identity even
// after rows have moved. Identities here take the dashed form, such as 333-333-333.
QVariant roleOf(const NearPlayersModel& model, const QString& identity, NearPlayersModel::Role role)
{
    return model.data(model.index(model.rowOf(identity)), role);
}

/// A feed message with the local player at the origin and each other player `x` units away.
QString positionsMessage(std::initializer_list<std::pair<const char*, int>> players)
{
    // The local player is written first, with the array left open. Ids in the feed have no dashes:
    // 123456789 here is the participant 123-456-789 in the room.
    QString message =
        QStringLiteral(R"({"type":"player_positions","players":[{"id":"123456789","location":{"x":0,"y":0,"z":0}})");
    // Starting with the comma is right for each entry because the local player always precedes it.
    // An empty list therefore still gives valid JSON once the closing brackets are added.
    for (const auto& [id, x] : players)
        message += QStringLiteral(R"(,{"id":"%1","location":{"x":%2,"y":0,"z":0}})").arg(QLatin1String(id)).arg(x);
    return message + QStringLiteral("]}");
}

// What the view is told, by kind.
struct ModelSignals {
    // The spies connect here, so rows the model gained before this object was built are not
    // counted. The initialisers follow the order in which the members are declared.
    explicit ModelSignals(NearPlayersModel& model)
        : inserted(&model, &QAbstractItemModel::rowsInserted), removed(&model, &QAbstractItemModel::rowsRemoved),
          moved(&model, &QAbstractItemModel::rowsMoved), reset(&model, &QAbstractItemModel::modelReset),
          changed(&model, &QAbstractItemModel::dataChanged)
    {
    }
    void clear()
    {
        for (QSignalSpy* spy : {&inserted, &removed, &moved, &reset, &changed})
            spy->clear();
    }
    // Counts signals, not rows, and leaves out dataChanged: zero means that no row came, went or
    // moved and that the model was not reset.
    [[nodiscard]] int structural() const { return int(inserted.size() + removed.size() + moved.size() + reset.size()); }
    QSignalSpy inserted, removed, moved, reset, changed;
};

// The identity fills the first two fields and the proximity fills two more, so a test that passes
// another proximity changes both of those together.
NearPlayer near(const char* identity, double distance, double proximity = 1.0)
{
    const QString id = QString::fromLatin1(identity);
    return NearPlayer{id, id, {}, distance, proximity, proximity, true, false, {}};
}

TEST(NearPlayersModel, RowsChangeInPlaceAndMoveComeOrGoOnlyWhenTheSetOrItsOrderChanges)
{
    NearPlayersModel model;
    // Checks the model's signals against its contents at each change and aborts the test on a
    // mismatch. It is declared after the model so that it is destroyed first.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    ModelSignals seen(model);

    model.update({near("a", 10), near("b", 20), near("c", 30)});
    EXPECT_EQ(identities(model), (QStringList{"a", "b", "c"}));
    // Three rows give three signals: the model announces them one at a time, not as one range.
    EXPECT_EQ(seen.inserted.size(), 3);

    // The same players a little further: no structural change, and a row is told only of the
    // roles that changed.
    seen.clear();
    // All three distances grow by 1, but b alone also drops from proximity 1.0 to 0.7. The single
    // change expected below is b's, so a new distance by itself is not reported to the view.
    model.update({near("a", 11), near("b", 21, 0.7), near("c", 31)});
    EXPECT_EQ(seen.structural(), 0);
    ASSERT_EQ(seen.changed.size(), 1);
    EXPECT_EQ(seen.changed[0][0].toModelIndex().row(), 1);
    // Argument 2 of dataChanged is the list of roles, and argument 0, read above, is the top left
    // index.
    EXPECT_EQ(seen.changed[0][2].value<QList<int>>(), QList<int>{NearPlayersModel::StepRole});

    // Order changes: one move; a new player: one insert at their place; one gone: one remove.
    seen.clear();
    // c goes from last to first while a and b keep their relative order. One move of c is enough;
    // moving a and b past it would take two and fail the count.
    model.update({near("c", 5), near("a", 11), near("b", 21)});
    EXPECT_EQ(identities(model), (QStringList{"c", "a", "b"}));
    EXPECT_EQ(seen.moved.size(), 1);
    EXPECT_EQ(seen.inserted.size() + seen.removed.size() + seen.reset.size(), 0);

    seen.clear();
    // a leaves and d arrives between c and b in the same update. The model must report this as one
    // remove and one insert, never as a move or a reset.
    model.update({near("c", 5), near("d", 8), near("b", 21)});
    EXPECT_EQ(identities(model), (QStringList{"c", "d", "b"}));
    EXPECT_EQ(seen.removed.size(), 1);
    EXPECT_EQ(seen.inserted.size(), 1);
    EXPECT_EQ(seen.moved.size(), 0);

    model.update({});
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(NearPlayers, TheListShowsThePlayersInRangeNearestFirstWithNameStepAndSpeaking)
{
    ConnectedState connected;
    auto& model = connected.state->nearPlayers();
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    auto named = connected.room->addParticipant(QStringLiteral("222-222-222"));
    named->addAudioPublication(QStringLiteral("TR_named"));
    named->setName(QStringLiteral("Thảo"));
    connected.addSpeaker(QStringLiteral("333-333-333"), QStringLiteral("TR_near"));
    connected.addSpeaker(QStringLiteral("444-444-444"), QStringLiteral("TR_far"));
    // The three distances cover the cases: 300 is near, 7000 is further off but still listed, and
    // 20000 is out of range, so 444-444-444 gets no row although it has a track in the room.
    connected.state->_handlePositionsMessage(
        positionsMessage({{"222222222", 7000}, {"333333333", 300}, {"444444444", 20000}}));
    connected.settle();

    EXPECT_EQ(identities(model), (QStringList{"333-333-333", "222-222-222"}));
    EXPECT_EQ(roleOf(model, "222-222-222", NearPlayersModel::NameRole), QStringLiteral("Thảo"));
    // No name was set for this participant, so the row falls back to the identity.
    EXPECT_EQ(roleOf(model, "333-333-333", NearPlayersModel::NameRole), QStringLiteral("333-333-333"));
    // At 7000 units the step is 0.4; the next test relies on 0.7 at 6000.
    EXPECT_EQ(roleOf(model, "222-222-222", NearPlayersModel::StepRole).toDouble(), 0.4);
    EXPECT_EQ(roleOf(model, "333-333-333", NearPlayersModel::GainRole).toDouble(), 1.0);
    EXPECT_EQ(roleOf(model, "333-333-333", NearPlayersModel::MutedRole).toBool(), false);
    EXPECT_EQ(connected.state->property("nearPlayers").value<QObject*>(), &model);

    // The room's event shows who talks at once, without waiting for a pass.
    named->setSpeaking(true);
    ASSERT_TRUE(waitUntil([&] { return roleOf(model, "222-222-222", NearPlayersModel::SpeakingRole).toBool(); }));
    // No pass is running at this point, in keeping with the speaking flag having come from the
    // event.
    EXPECT_FALSE(connected.state->reconcileRunning());
    named->setSpeaking(false);
    ASSERT_TRUE(waitUntil([&] { return !roleOf(model, "222-222-222", NearPlayersModel::SpeakingRole).toBool(); }));
    // An event that names nobody: every listed player's state is read again.
    named->setSpeaking(true);
    connected.state->_handleRoomEvent(RoomEvent{RoomEvent::Type::ActiveSpeakersChanged});
    // Checked without a turn of the event loop after the call, so the handler has to refresh the
    // rows before it returns.
    EXPECT_TRUE(roleOf(model, "222-222-222", NearPlayersModel::SpeakingRole).toBool());
    drainEvents(10ms);

    // Leaving empties the list.
    runFlow(connected.state->_disconnect());
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(NearPlayers, ADraggedGainIsHeardAtOnceAndAPassDoesNotResetIt)
{
    ConnectedState connected;
    auto& model = connected.state->nearPlayers();
    auto publication = connected.addSpeaker(QStringLiteral("333-333-333"), QStringLiteral("TR_near"));
    connected.state->_handlePositionsMessage(positionsMessage({{"333333333", 6000}}));
    connected.settle();
    // The base for the products below: 6000 units gives 0.7, and the player's gain is still 1.0.
    ASSERT_EQ(publication->fakeTrack()->volume(), 0.7);

    ModelSignals seen(model);
    connected.state->setPlayerGain(QStringLiteral("333-333-333"), 1.5);
    connected.settle();
    // Distance and gain multiply, and the result, 0.7 * 1.5 = 1.05, is not capped at 1.0.
    EXPECT_EQ(publication->fakeTrack()->volume(), 0.7 * 1.5);
    EXPECT_EQ(roleOf(model, "333-333-333", NearPlayersModel::GainRole).toDouble(), 1.5);

    seen.clear();
    // One unit further stays within the same step, so this message sets off a pass whose outcome
    // for the row is the same as before.
    connected.state->_handlePositionsMessage(positionsMessage({{"333333333", 6001}}));
    connected.settle();
    EXPECT_EQ(seen.structural(), 0);
    EXPECT_EQ(seen.changed.size(), 0) << "a pass that changes nothing the row shows tells the view nothing";
    EXPECT_EQ(roleOf(model, "333-333-333", NearPlayersModel::GainRole).toDouble(), 1.5);
}

TEST(NearPlayers, DeafenSilencesEveryoneAndMutesTheMicrophoneAndOffRestoresBoth)
{
    ConnectedState connected;
    auto local = connected.room->fakeLocalParticipant();
    // Switched on at the participant itself, because the test follows the microphone in two
    // places: the state's own flag and what the room's local participant was told.
    runFlow(local->setMicrophoneEnabled(true));
    auto first = connected.addSpeaker(QStringLiteral("333-333-333"), QStringLiteral("TR_a"));
    auto second = connected.addSpeaker(QStringLiteral("222-222-222"), QStringLiteral("TR_b"));
    connected.state->setPlayerGain(QStringLiteral("222-222-222"), 0.5);
    // At 100 units distance takes nothing off, so the volumes after deafen ends are the bare
    // gains, 1.0 and 0.5.
    connected.state->_handlePositionsMessage(positionsMessage({{"333333333", 100}, {"222222222", 100}}));
    connected.settle();

    runFlow(connected.state->_toggleDeafen());
    connected.settle();
    EXPECT_TRUE(connected.state->deafened());
    EXPECT_FALSE(connected.state->microphoneEnabled());
    EXPECT_FALSE(local->microphoneEnabled());
    EXPECT_EQ(first->fakeTrack()->volume(), 0.0);
    EXPECT_EQ(second->fakeTrack()->volume(), 0.0);
    // Silence is made by setting the volume to 0, and the tracks stay subscribed. Ending deafen
    // then needs nothing more than the volumes put back.
    EXPECT_THAT(connected.room->calls({MediaCall::Kind::Unsubscribe}), IsEmpty());

    runFlow(connected.state->_toggleDeafen());
    connected.settle();
    EXPECT_FALSE(connected.state->deafened());
    EXPECT_TRUE(connected.state->microphoneEnabled());
    EXPECT_TRUE(local->microphoneEnabled());
    EXPECT_EQ(first->fakeTrack()->volume(), 1.0);
    EXPECT_EQ(second->fakeTrack()->volume(), 0.5);

    // Deafen ends with the connection: the next one is heard.
    runFlow(connected.state->_toggleDeafen());
    runFlow(connected.state->_disconnect());
    EXPECT_FALSE(connected.state->deafened());
}

// One row of the table below. The toggles are counted from the microphone being off, since deafen
// has just muted it.
struct DeafenMicrophoneCase {
    const char* name;
    bool onBefore;     // the microphone when deafen is turned on
    int togglesDuring; // microphone presses while deafened
    bool onAfter;      // the microphone once deafen is off
};

TEST(NearPlayers, DeafenOffGivesTheMicrophoneBackAsItWasUnlessThePlayerSwitchedItMeanwhile)
{
    // The last row is the telling one. Deafen mutes a microphone that was on, and two presses
    // switch it on and off again. Simply restoring the earlier state would give on, but the
    // player's last choice, off, has to win. In the third row both rules would give on.
    const DeafenMicrophoneCase cases[] = {
        {"off before stays off", false, 0, false},
        {"on before comes back", true, 0, true},
        {"switched on while deafened stays on", true, 1, true},
        {"switched on and off again stays off", true, 2, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh connection for each row, so that no deafen or microphone state carries over from
        // the previous one.
        ConnectedState connected;
        StatePeer::setState(*connected.state, [&](StatePeer::Fields& s) { s.microphoneEnabled = row.onBefore; });
        runFlow(connected.state->_toggleDeafen());
        for (int i = 0; i < row.togglesDuring; ++i)
            runFlow(connected.state->_toggleMicrophone());
        runFlow(connected.state->_toggleDeafen());
        EXPECT_EQ(connected.state->microphoneEnabled(), row.onAfter);
        EXPECT_EQ(connected.room->fakeLocalParticipant()->microphoneEnabled(), row.onAfter);
    }
}

TEST(NearPlayers, AGainIsStoredWhenTheSliderIsLetGoAndComesBackAfterARestart)
{
    // Declared before both connected states so that the directory outlives them; it is deleted
    // with everything in it when the test ends.
    QTemporaryDir appData;
    VoiceHomePageServices services;
    services.settingsLocation.appData = appData.path();
    const QString file = services.settingsLocation.filePath();
    {
        // The block stands for the first run of the program: its state is destroyed at the closing
        // brace, and what the second run knows has to come from the file.
        ConnectedState connected(services);
        auto publication = connected.addSpeaker(QStringLiteral("333-333-333"), QStringLiteral("TR_a"));
        connected.addSpeaker(QStringLiteral("222-222-222"), QStringLiteral("TR_b"));
        connected.state->_handlePositionsMessage(positionsMessage({{"333333333", 100}, {"222222222", 100}}));
        connected.settle();

        // Dragging: heard at once, nothing written yet.
        for (double gain : {0.9, 0.7, 0.5})
            connected.state->setPlayerGain(QStringLiteral("333-333-333"), gain);
        connected.settle();
        EXPECT_EQ(publication->fakeTrack()->volume(), 0.5);
        // The gain is already heard at this point, so the missing file shows that setPlayerGain
        // changes the volume without saving. Saving waits for storePlayerAudio.
        EXPECT_FALSE(QFile::exists(file));

        connected.state->storePlayerAudio(QStringLiteral("333-333-333"));
        // Muting needs no separate store call: the wait below expects it in the file straight from
        // this one.
        connected.state->setPlayerMuted(QStringLiteral("222-222-222"), true);
        // The file is written some time after the calls return, so it is polled. A file that
        // cannot be opened yet counts as not ready, and the mute is waited for because it was
        // asked for last.
        ASSERT_TRUE(waitUntil([&] {
            QFile f(file);
            return f.open(QIODevice::ReadOnly) && f.readAll().contains(R"("222222222":{"gain":1.0,"muted":true})");
        }));
    }
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // The whole content is compared, which fixes the format later runs must read: ids without
    // dashes as keys, 333333333 ahead of 222222222, and a whole gain written as 1.0.
    EXPECT_EQ(written.readAll(), QByteArray(R"({"tesselvoice.player_audio":{"333333333":{"gain":0.5,"muted":false},)"
                                            R"("222222222":{"gain":1.0,"muted":true}}})"));

    // The next run: the same players, heard as they were left, once they are near again.
    ConnectedState restarted(services);
    auto again = restarted.addSpeaker(QStringLiteral("333-333-333"), QStringLiteral("TR_a"));
    auto mutedAgain = restarted.addSpeaker(QStringLiteral("222-222-222"), QStringLiteral("TR_b"));
    // Stored settings are not there as soon as the state is built, so the test waits for them
    // before sending positions. The lookup here uses the id without dashes, while the setters
    // above were given the dashed form.
    ASSERT_TRUE(waitUntil([&] { return restarted.state->playerAudio(QStringLiteral("333333333")).gain == 0.5; }));
    restarted.state->_handlePositionsMessage(positionsMessage({{"333333333", 100}, {"222222222", 100}}));
    restarted.settle();
    EXPECT_EQ(again->fakeTrack()->volume(), 0.5);
    // Mute wins over the stored gain of 1.0, and the row still shows the player as muted rather
    // than as having a gain of 0.
    EXPECT_EQ(mutedAgain->fakeTrack()->volume(), 0.0);
    auto& model = restarted.state->nearPlayers();
    EXPECT_EQ(roleOf(model, "333-333-333", NearPlayersModel::GainRole).toDouble(), 0.5);
    EXPECT_TRUE(roleOf(model, "222-222-222", NearPlayersModel::MutedRole).toBool());
}

} // namespace
} // namespace tesselvoice::test
