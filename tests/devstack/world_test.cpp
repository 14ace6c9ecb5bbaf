// The devstack world as the program meets it: its token service over HTTPS and its positions feed
// over a secure WebSocket, both on a certificate of the test CA, and the commands typed at its
// terminal.
#include "app/proximity/proximity_volume.h"
#include "devstack/world/world.h"
#include "tests/support/test_ca.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <gtest/gtest.h>

namespace tesselvoice::test {
namespace {

using devstack::World;

// The identity that the helpers sign in with by default. Requests and the feed use this dashed
// form, while the terminal commands also take the nine digits without dashes.
const QString kMe = QStringLiteral("123-456-789");

// The status stays 0 when no HTTP response came, and the body is an empty object when the response
// was not a JSON object, so a dead server fails a status check instead of hanging the test.
struct Answer {
    int status = 0;
    QJsonObject body;
};

// Every test begins with a running world built from default options. A test that needs other
// options drops that world and calls start again, and the helpers follow because they read the
// port from the current world on each call.
class WorldTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    // Sets the port, certificate, keys and code callback itself, whatever the caller passed. The
    // other options, such as codeLifetimeMs and deviceTokenFile, go through as given.
    void start(devstack::WorldOptions options)
    {
        // Port 0 asks the system for a free port, so parallel runs do not collide. The real number
        // is read back with world->port().
        options.port = 0;
        options.tls = TestCa::instance().serverConfiguration();
        options.livekitUrl = QStringLiteral("ws://10.77.0.1:7980");
        options.apiKey = QStringLiteral("key");
        options.apiSecret = QStringLiteral("secret");
        // The test learns a code only through this callback, which stands in for the player
        // reading it in the game. It writes into the fixture, so the fixture's map must outlive
        // the world.
        options.onCode = [this](const QString& identity, const QString& code) { codes[identity] = code; };
        // The two walkers cover both forms of id in the feed: the first is sent as dashed text,
        // the second, with the flag true, as the JSON number 222222222.
        world = std::make_unique<World>(options, std::vector<devstack::Walker>{
                                                     {QStringLiteral("111-111-111"), false, 2000, 10500, 40},
                                                     {QStringLiteral("222-222-222"), true, 4000, 11500, 60},
                                                 });
        ASSERT_TRUE(world->start());
    }

    // Sends one request and blocks until its reply, running a local event loop meanwhile so that
    // network events are handled in this thread.
    Answer post(const QString& path, const QJsonObject& body)
    {
        QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(world->port()).arg(path)));
        request.setSslConfiguration(TestCa::instance().clientConfiguration());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply* reply = network.post(request, QJsonDocument(body).toJson());
        QEventLoop loop;
        // Connecting after the post is early enough, since the reply finishes asynchronously and
        // nothing is delivered until the loop runs.
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Gives up after ten seconds. The loop is the timer's context, so a timer left over from a
        // quick reply dies with the loop and cannot quit a later one.
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        Answer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                      QJsonDocument::fromJson(reply->readAll()).object()};
        reply->deleteLater();
        return answer;
    }

    // Returns the code the world issued during this request, or an empty string if it issued none.
    QString requestCode(const QString& identity = kMe)
    {
        // Forgets the earlier code first. Otherwise a request that issued nothing would return the
        // old one and look like a success.
        codes.remove(identity);
        const Answer answer = post(QStringLiteral("/request-code"), {{"identity", identity}});
        EXPECT_EQ(answer.status, 200);
        return codes.value(identity);
    }

    // Signs in with a code, which is good only for the identity it was requested for; a test for
    // another player must pass the same identity to both calls.
    Answer withCode(const QString& code, const QString& identity = kMe)
    {
        return post(QStringLiteral("/token"), {{"identity", identity}, {"verificationCode", code}});
    }

    // Signs in with a device token. The token request must carry either this or a code, never
    // both, so the two helpers stay separate.
    Answer withDevice(const QString& token, const QString& identity = kMe)
    {
        return post(QStringLiteral("/token"), {{"identity", identity}, {"deviceToken", token}});
    }

    QNetworkAccessManager network;
    QHash<QString, QString> codes;
    // Declared last and so destroyed first, while the map its code callback writes to still
    // exists.
    std::unique_ptr<World> world;
};

TEST_F(WorldTest, ACodeIsSixCharactersAndGoodForOneSignInThatIssuesADeviceToken)
{
    const QString code = requestCode();
    // The set leaves out I, O, 0 and 1, which are easily confused when read and typed. That leaves
    // 24 letters and 8 digits, 32 symbols.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-HJ-NP-Z2-9]{6}$")).match(code).hasMatch()) << code.toStdString();

    const Answer first = withCode(code.toLower()); // as a player may type it
    ASSERT_EQ(first.status, 200) << QJsonDocument(first.body).toJson().toStdString();
    EXPECT_EQ(first.body["serverUrl"].toString(), QStringLiteral("ws://10.77.0.1:7980"));
    // A signed JWT is three parts joined by dots, hence two dots.
    EXPECT_EQ(first.body["token"].toString().count(u'.'), 2) << "a signed access token";
    const QString device = first.body["deviceToken"].toString();
    // 32 bytes are 256 bits, and base64 carries 6 bits a character: 256 / 6 rounds up to 43
    // without padding.
    EXPECT_GE(device.size(), 43) << "32 random bytes";

    // A refused code answers 403, a refused device token 401. The tests keep the two apart
    // throughout.
    EXPECT_EQ(withCode(code).status, 403) << "the code was used";
    const Answer reconnect = withDevice(device);
    EXPECT_EQ(reconnect.status, 200);
    EXPECT_FALSE(reconnect.body.contains("deviceToken")) << "a device token sign-in issues no new one";

    // A second device of the same player gets a token of its own; both stay good.
    const Answer second = withCode(requestCode());
    ASSERT_EQ(second.status, 200);
    EXPECT_NE(second.body["deviceToken"].toString(), device);
    EXPECT_EQ(withDevice(device).status, 200);
    EXPECT_EQ(withDevice(second.body["deviceToken"].toString()).status, 200);
    EXPECT_EQ(withDevice(device, QStringLiteral("111-111-111")).status, 401) << "a token is the player's own";
    // Six symbols out of 32 give about 1.07 billion codes, so a chance repeat is not a practical
    // concern.
    EXPECT_NE(requestCode(), code) << "codes are random";
}

TEST_F(WorldTest, ACodeExpires)
{
    world.reset();
    devstack::WorldOptions options;
    options.codeLifetimeMs = 300;
    start(options);
    const QString code = requestCode();
    // 400 ms against a lifetime of 300 leaves a margin of 100. The sign-in after it must finish
    // within 300 ms of its own request.
    QThread::msleep(400);
    EXPECT_EQ(withCode(code).status, 403);
    EXPECT_EQ(withCode(requestCode()).status, 200) << "a new code works";
}

TEST_F(WorldTest, FiveWrongCodesLockThePlayerOutUntilANewCodeIsRequested)
{
    const QString code = requestCode();
    // The guesses WRONG0, WRONG1 and so on have the length of a code but contain an O, which no
    // code has, so none can be right by luck. Each still gets 403; the lock shows on the next try.
    for (int i = 0; i < World::kWrongCodesAllowed; ++i)
        EXPECT_EQ(withCode(QStringLiteral("WRONG%1").arg(i)).status, 403) << "try " << i + 1;
    const Answer locked = withCode(code);
    EXPECT_EQ(locked.status, 429) << "even the right code, after five wrong ones";
    EXPECT_FALSE(locked.body["error"].toString().isEmpty());
    // Wrong tries are counted per player: this one gets the plain refusal of a code that is not
    // theirs, not 429.
    EXPECT_EQ(withCode(code, QStringLiteral("111-111-111")).status, 403) << "other players are not locked out";

    EXPECT_EQ(withCode(requestCode()).status, 200) << "a new code lifts the lock";
}

TEST_F(WorldTest, ARevokedDeviceIsRefusedWith401)
{
    const QString device = withCode(requestCode()).body["deviceToken"].toString();
    ASSERT_EQ(withDevice(device).status, 200);
    // The ID is given without dashes here and with them below; both name the same player. The
    // second reply also proves that the first revoke left nothing behind.
    EXPECT_TRUE(world->command(QStringLiteral("revoke 123456789")).contains(QStringLiteral("revoked")));
    EXPECT_EQ(withDevice(device).status, 401);
    EXPECT_TRUE(world->command(QStringLiteral("revoke 123-456-789")).contains(QStringLiteral("no device token")));
}

// An unreadable file and an empty one both come back as an empty array.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs three worlds in turn on one token file: the first issues tokens, the second must accept
// them and then revokes one, the third must remember that revoke.
TEST_F(WorldTest, AVerifiedDeviceReconnectsAfterTheWorldRestartsUntilItIsRevoked)
{
    QTemporaryDir home;
    devstack::WorldOptions options;
    options.deviceTokenFile = home.filePath(QStringLiteral("share/devstack/device-tokens.json")); // no folder yet
    world.reset();
    start(options);
    const QString device = withCode(requestCode()).body["deviceToken"].toString();
    // A second player with a token in the same file, to show that revoking one entry leaves the
    // others alone.
    const QString other = withCode(requestCode(QStringLiteral("987-654-321")), QStringLiteral("987-654-321"))
                              .body["deviceToken"]
                              .toString();
    ASSERT_FALSE(device.isEmpty());
    const QByteArray kept = contents(options.deviceTokenFile);
    EXPECT_FALSE(kept.contains(device.toLatin1())) << "only a hash of the token is kept";
    const QFileDevice::Permissions permissions = QFileInfo(options.deviceTokenFile).permissions();
    EXPECT_TRUE(permissions.testFlags(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    EXPECT_FALSE(permissions & (QFileDevice::ReadGroup | QFileDevice::ReadOther)) << "the owner's alone";

    // The old world is gone before the next one starts, so the new one can know the tokens only
    // from the file.
    world.reset();
    start(options);
    EXPECT_EQ(withDevice(device).status, 200) << "the device verified in the last run";
    EXPECT_EQ(withDevice(other, QStringLiteral("987-654-321")).status, 200);
    EXPECT_EQ(withDevice(device, QStringLiteral("987-654-321")).status, 401) << "still the player's own";

    EXPECT_TRUE(world->command(QStringLiteral("revoke 123-456-789")).contains(QStringLiteral("revoked")));
    world.reset();
    start(options);
    EXPECT_EQ(withDevice(device).status, 401) << "a revoke outlasts the run";
    EXPECT_EQ(withDevice(other, QStringLiteral("987-654-321")).status, 200) << "other players keep theirs";
    // A leftover temporary file would show up in this listing, and so would a copy set aside as
    // broken, which would mean a restart had rejected the world's own file.
    EXPECT_EQ(QDir(QFileInfo(options.deviceTokenFile).absolutePath()).entryList(QDir::Files),
              QStringList{QStringLiteral("device-tokens.json")})
        << "no file left beside it";
}

TEST_F(WorldTest, ADeviceTokenFileThatIsNotOneIsKeptAsideAndANewOneStarted)
{
    // Each file breaks one rule. Player IDs must be dashed here, although the terminal takes them
    // without; a hash must have 64 hex digits, where 00ff has 4; and an empty file counts as
    // broken, not as a missing one.
    const std::pair<const char*, QByteArray> cases[] = {
        {"not JSON", R"({"deviceTokenHashes": {"123-456-789": ["ab)"},
        {"not an object of players", R"({"deviceTokenHashes": ["123-456-789"]})"},
        {"an id that is no player ID", R"({"deviceTokenHashes": {"123456789": []}})"},
        {"a hash that is not 64 hex digits", R"({"deviceTokenHashes": {"123-456-789": ["00ff"]}})"},
        {"empty", ""},
    };
    for (const auto& [what, broken] : cases) {
        SCOPED_TRACE(what);
        QTemporaryDir home;
        devstack::WorldOptions options;
        options.deviceTokenFile = home.filePath(QStringLiteral("device-tokens.json"));
        {
            // The inner scope closes the file, which flushes it to disk before the world reads it.
            QFile file(options.deviceTokenFile);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(broken);
        }
        world.reset();
        start(options);
        const QStringList aside = QDir(home.path()).entryList({QStringLiteral("device-tokens.json.broken-*")});
        ASSERT_EQ(aside.size(), 1) << QDir(home.path()).entryList(QDir::Files).join(u' ').toStdString();
        EXPECT_EQ(contents(home.filePath(aside.front())), broken) << "kept as it was";

        // Signing in makes the world write a fresh file, and the restart then proves that this
        // file can be read.
        const QString device = withCode(requestCode()).body["deviceToken"].toString();
        world.reset();
        start(options);
        EXPECT_EQ(withDevice(device).status, 200) << "the new file is read in the next run";
    }
}

TEST_F(WorldTest, ADeviceTokenFileThatCannotBeWrittenIsSaidAndTheSignInStillWorks)
{
    QTemporaryDir home;
    // A plain file in the folder's place blocks its creation even for a root user, whom permission
    // bits would not stop.
    QFile blocker(home.filePath(QStringLiteral("share")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    devstack::WorldOptions options;
    options.deviceTokenFile = home.filePath(QStringLiteral("share/device-tokens.json"));
    world.reset();
    start(options);
    testing::internal::CaptureStderr();
    const Answer signIn = withCode(requestCode());
    // Capture ends before the first assertion, since a fatal one would leave the test with stderr
    // still redirected.
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(signIn.status, 200);
    EXPECT_EQ(withDevice(signIn.body["deviceToken"].toString()).status, 200) << "for the rest of this run";
    EXPECT_NE(said.find(home.filePath(QStringLiteral("share")).toStdString()), std::string::npos) << said;
    EXPECT_NE(said.find("forgotten when the world stops"), std::string::npos) << said;
}

TEST_F(WorldTest, MalformedRequestsAre400)
{
    // A genuine code, so that each body below is refused for its one flaw and not for a wrong
    // code.
    const QString code = requestCode();
    struct Case {
        const char* what;
        QJsonObject body;
    };
    const Case cases[] = {
        {"no identity", {{"verificationCode", code}}},
        {"an identity that is no player ID", {{"identity", "12-34"}, {"verificationCode", code}}},
        {"neither code nor device token", {{"identity", kMe}}},
        {"both", {{"identity", kMe}, {"verificationCode", code}, {"deviceToken", "x"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(post(QStringLiteral("/token"), c.body).status, 400) << c.what;
    EXPECT_EQ(post(QStringLiteral("/request-code"), {{"identity", "abc"}}).status, 400);
    // The case with both fields carried the right identity and code, so this also shows that a
    // malformed request does not use the code up.
    EXPECT_EQ(withCode(code).status, 200) << "the pending code is untouched by bad requests";
}

/// The next positions message the feed sends, as id -> location.
QHash<QString, QJsonObject> nextPositions(QWebSocket& feed, QJsonArray* rawPlayers = nullptr)
{
    QEventLoop loop;
    QString text;
    const auto connection = QObject::connect(&feed, &QWebSocket::textMessageReceived, &loop, [&](const QString& m) {
        text = m;
        loop.quit();
    });
    // On a timeout the text stays empty and parses to an empty object, so the type check below
    // fails and the caller gets no players.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(connection);
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    EXPECT_EQ(message["type"].toString(), QStringLiteral("player_positions"));
    QHash<QString, QJsonObject> players;
    for (const QJsonValue& player : message["players"].toArray()) {
        const QJsonValue id = player["id"];
        // Keys are text whichever form the id had. The cast to an integer matters: a double of
        // 222222222 would print as 2.22222e+08 by default.
        players[id.isDouble() ? QString::number(qint64(id.toDouble())) : id.toString()] = player["location"].toObject();
    }
    if (rawPlayers)
        *rawPlayers = message["players"].toArray();
    return players;
}

TEST_F(WorldTest, TheFeedShowsThePlayerWhereTheTerminalMovedThemAndWalkersWhereTheyStand)
{
    // The sign-in comes before the feed is opened, because the test expects this player among the
    // positions.
    ASSERT_EQ(withCode(requestCode()).status, 200);
    QWebSocket feed;
    feed.setSslConfiguration(TestCa::instance().clientConfiguration());
    QEventLoop loop;
    QObject::connect(&feed, &QWebSocket::connected, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    feed.open(QUrl(QStringLiteral("wss://127.0.0.1:%1/positions").arg(world->port())));
    loop.exec();
    // The loop also ends on its five second timer, so only the socket's state tells whether the
    // connection was made.
    ASSERT_EQ(feed.state(), QAbstractSocket::ConnectedState);

    QJsonArray raw;
    auto players = nextPositions(feed, &raw);
    ASSERT_TRUE(players.contains(kMe));
    EXPECT_TRUE(players.contains(QStringLiteral("222222222"))) << "the second walker's id is a JSON number";
    EXPECT_TRUE(players.contains(QStringLiteral("111-111-111")));
    EXPECT_EQ(players[kMe]["x"].toDouble(), 0.0);

    EXPECT_TRUE(world->command(QStringLiteral("move 1000 -2000")).contains(QStringLiteral("at 1000 -2000")));
    // One step north adds 1000 to y, from -2000 to -1000. The walker is then placed at the same y
    // with x 7000, so the distance is 7000 - 1000 = 6000, which falls in the 0.7 step.
    EXPECT_TRUE(world->command(QStringLiteral("n")).contains(QStringLiteral("at 1000 -1000")));
    EXPECT_TRUE(world->command(QStringLiteral("place 111111111 7000 -1000"))
                    .contains(QStringLiteral("6000 units away, volume 0.7")));
    players = nextPositions(feed);
    EXPECT_EQ(players[kMe]["x"].toDouble(), 1000.0);
    EXPECT_EQ(players[kMe]["y"].toDouble(), -1000.0);
    EXPECT_EQ(players[QStringLiteral("111-111-111")]["x"].toDouble(), 7000.0);
    // Unlike x and y, the walker's z arrives as a string, so a reader of the feed has to accept
    // both.
    EXPECT_EQ(players[QStringLiteral("111-111-111")]["z"].toString(), QStringLiteral("64")) << "z as text";

    // Placing a walker holds it at that spot; this command sends it back to walking.
    world->command(QStringLiteral("walk 111-111-111"));
    // Longer than the 100 ms between messages at the default rate of 10 a second.
    QThread::msleep(150);
    players = nextPositions(feed);
    EXPECT_NE(players[QStringLiteral("111-111-111")]["x"].toDouble(), 7000.0) << "back on its path";
}

TEST(WorldCommands, EachBadCommandSaysWhatItNeedsAndChangesNothing)
{
    // Never started: commands work on the world's state alone and need no server or certificate.
    World world({}, {{QStringLiteral("111-111-111"), false, 2000, 10500, 40}});
    world.movePlayer({5, 6, 64});
    // Each reply is matched by its beginning only. A rate of 0 is refused although it is a number.
    const std::pair<const char*, const char*> cases[] = {
        {"move 1", "move needs two numbers"},
        {"move a b", "move needs two numbers"},
        {"place 999-999-999 1 2", "no walker 999-999-999"},
        {"place 111-111-111 1", "place needs a walker and two numbers"},
        {"walk", "walk needs a walker"},
        {"revoke 12", "revoke needs a player ID"},
        {"rate 0", "rate needs a number"},
        {"rate fast", "rate needs a number"},
        {"fly", "unknown command fly"},
    };
    // The streamed text is evaluated only on failure, so a passing line runs its command once.
    for (const auto& [line, reply] : cases)
        EXPECT_TRUE(world.command(QString::fromLatin1(line)).startsWith(QString::fromLatin1(reply)))
            << line << " -> " << world.command(QString::fromLatin1(line)).toStdString();
    EXPECT_EQ(world.playerPosition().x, 5.0);
    // Still the default, after both bad rate commands.
    EXPECT_EQ(world.feedRate(), 10.0);
    EXPECT_TRUE(world.command(QStringLiteral("help")).contains(QStringLiteral("revoke ID")));
    EXPECT_TRUE(world.command(QStringLiteral("rate 25")).contains(QStringLiteral("25")));
    EXPECT_EQ(world.feedRate(), 25.0);
}

TEST(WorldCommands, TheDefaultWalkersCrossEveryVolumeStepButOneThatStaysOutOfRange)
{
    // The walkers' paths are a function of the walker and the time, so they can be sampled without
    // starting the world or waiting.
    const World world({}, {});
    int silent = 0;
    for (const auto& walker : devstack::defaultWalkers()) {
        QSet<double> volumes;
        // Samples each whole second from 0 to 270, both ends included, with the listener at the
        // origin. A walker must stay in every volume step long enough for a sample to land there.
        for (int second = 0; second <= 3 * 90; ++second) {
            const devstack::Point at = world.walkerPositionAt(walker, second);
            volumes.insert(proximityVolumeAt(std::hypot(at.x, at.y)));
        }
        // The sets compare doubles exactly, which works only while the volume function returns
        // these very values with no blending between steps.
        if (volumes == QSet<double>{0.0})
            ++silent;
        else
            EXPECT_EQ(volumes, (QSet<double>{1.0, 0.7, 0.4, 0.1, 0.0})) << walker.identity.toStdString();
    }
    EXPECT_EQ(silent, 1) << "one walker always out of range";
    const auto walkers = devstack::defaultWalkers();
    // Keeps at least one default walker with a numeric id, so the default feed carries that form
    // too.
    EXPECT_TRUE(std::any_of(walkers.begin(), walkers.end(), [](const auto& w) { return w.idAsNumber; }));
}

} // namespace
} // namespace tesselvoice::test
