#include "devstack/world/world.h"

#include "app/proximity/proximity_volume.h"
#include "devstack/livekit/access_token.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace tesselvoice::devstack {
namespace {

// Letters and digits a player cannot mistake for one another when the game whispers them.
constexpr char kCodeAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

QHttpServerResponse error(QHttpServerResponse::StatusCode status, const QString& message)
{
    return QHttpServerResponse(QJsonObject{{QStringLiteral("error"), message}}, status);
}

// Empty both for text that does not parse and for valid JSON of another kind, such as [1].
std::optional<QJsonObject> jsonBody(const QHttpServerRequest& request)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(request.body(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// Flushed at once, because output into a pipe is block buffered and a code would otherwise show up
// late.
void whisper(const QString& line)
{
    std::fprintf(stdout, "[grimwold] %s\n", qPrintable(line));
    std::fflush(stdout);
}

/// A problem of the world itself (not of a request), on standard error.
void warn(const QString& line)
{
    std::fprintf(stderr, "devstack_world: %s\n", qPrintable(line));
    std::fflush(stderr);
}

// The one time base for code expiry and for the walkers' paths.
qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Draws from the system's secure generator. The alphabet has 32 characters and sizeof also counts
// the closing zero, so bounded(32) picks an index from 0 to 31.
QString newCode()
{
    QString code;
    auto* random = QRandomGenerator::system();
    for (int i = 0; i < World::kCodeLength; ++i)
        code += QLatin1Char(kCodeAlphabet[random->bounded(int(sizeof kCodeAlphabet) - 1)]);
    return code;
}

/// 32 random bytes, base64url: what the device keeps; the world keeps only its hash.
QString newDeviceToken()
{
    // May start uninitialized because the next line overwrites all of it: 32 bytes are exactly 8
    // words of 4. The text comes to 43 characters without padding.
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Hashes the token's text, not the bytes it encodes. Issuing and checking both come through here,
// so a change invalidates nothing but must serve both.
QByteArray tokenHash(const QString& token)
{
    return QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256);
}

double distance(Point a, Point b)
{
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

std::optional<double> number(const QString& text)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok && std::isfinite(value) ? std::optional(value) : std::nullopt;
}

const QString kDeviceTokensKey = QStringLiteral("deviceTokenHashes");

/// The device-token file's hashes by player ID, or why it is not one:
///   {"deviceTokenHashes": {"123-456-789": ["<SHA-256 in lowercase hex>", ...], ...}}
std::optional<QHash<QString, QSet<QByteArray>>> parseDeviceTokens(const QByteArray& bytes, QString* problem)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *problem = QStringLiteral("not JSON: %1 at byte %2").arg(parseError.errorString()).arg(parseError.offset);
        return std::nullopt;
    }
    const QJsonValue players = document.object().value(kDeviceTokensKey);
    if (!document.isObject() || !players.isObject()) {
        *problem = QStringLiteral("no object \"%1\"").arg(kDeviceTokensKey);
        return std::nullopt;
    }
    static const QRegularExpression hexHash(QStringLiteral("^[0-9a-f]{64}$"));
    QHash<QString, QSet<QByteArray>> hashes;
    const QJsonObject byPlayer = players.toObject();
    for (auto it = byPlayer.begin(); it != byPlayer.end(); ++it) {
        if (World::canonicalId(it.key()) != it.key() || !it.value().isArray()) {
            *problem = QStringLiteral("\"%1\" is not a player ID with a list of hashes").arg(it.key());
            return std::nullopt;
        }
        QSet<QByteArray>& own = hashes[it.key()];
        const QJsonArray list = it.value().toArray();
        for (const auto& hash : list) {
            if (!hexHash.match(hash.toString()).hasMatch()) {
                *problem = QStringLiteral("a hash of %1 is not 64 hexadecimal digits").arg(it.key());
                return std::nullopt;
            }
            own.insert(QByteArray::fromHex(hash.toString().toLatin1()));
        }
    }
    return hashes;
}

// command() matches its verbs separately, so a new one needs a line here too.
const QString kHelp =
    QStringLiteral("commands:\n"
                   "  move X Y           move the player who signed in to X Y (game units; 100 units is one metre)\n"
                   "  n | s | e | w      move that player 1000 units north, south, east or west\n"
                   "  where              where everyone stands, how far each walker is and how loud they are\n"
                   "  place ID X Y       a walker stops and stands at X Y\n"
                   "  walk ID            the walker goes on along its path\n"
                   "  revoke ID          forget the device tokens issued to that player (its reconnect then fails)\n"
                   "  rate HZ            positions messages per second\n"
                   "  help               this list");

} // namespace

// For a player at the origin the first walker ranges from 20 to 105 metres and the second from 40
// to 115, crossing the volume steps at 50, 65, 80 and 100. The third stays between 120 and 200.
std::vector<Walker> defaultWalkers()
{
    return {
        {QStringLiteral("111-111-111"), false, 2000, 10500, 40},
        {QStringLiteral("222-222-222"), true, 4000, 11500, 60},
        {QStringLiteral("333-333-333"), false, 12000, 20000, 90},
    };
}

// Sets up routes and signals but does not listen yet; start() does. The rate is read from
// m_options, not from the moved-from parameter, which works because m_options is declared before
// m_rateHz.
World::World(WorldOptions options, std::vector<Walker> walkers)
    : m_options(std::move(options)), m_walkers(std::move(walkers)), m_rateHz(m_options.feedRateHz)
{
    m_http.route(QStringLiteral("/request-code"), QHttpServerRequest::Method::Post,
                 [this](const QHttpServerRequest& request) { return requestCode(request); });
    m_http.route(QStringLiteral("/token"), QHttpServerRequest::Method::Post,
                 [this](const QHttpServerRequest& request) { return token(request); });
    // Qt 6.4 upgrades a WebSocket request only once a route has taken it; the route answers
    // nothing, the upgrade does.
    m_http.route(QStringLiteral("/positions"), QHttpServerRequest::Method::Get,
                 [](const QHttpServerRequest&, QHttpServerResponder&&) {});
    connect(&m_http, &QAbstractHttpServer::newWebSocketConnection, this, &World::acceptFeeds);
    connect(&m_tick, &QTimer::timeout, this, &World::broadcastPositions);
    // The default timer type may drift by about 5 percent to save wakeups; the feed should keep
    // its rate.
    m_tick.setTimerType(Qt::PreciseTimer);
}

World::~World()
{
    // A socket closing in its destructor says so: not to a vector that is itself being torn down.
    for (const auto& feed : m_feeds)
        feed->disconnect(this);
    m_feeds.clear();
}

bool World::start()
{
    loadDeviceTokens();
    m_http.sslSetup(m_options.tls);
    m_port = m_http.listen(QHostAddress::LocalHost, m_options.port);
    if (m_port == 0)
        return false;
    m_startedMs = nowMs();
    setFeedRate(m_rateHz);
    return true;
}

// Hyphens and spaces may stand anywhere, so "123456789" and "123 456-789" both give "123-456-789".
// Any other character, or a count of digits other than nine, gives an empty string, which callers
// treat as invalid.
QString World::canonicalId(const QString& text)
{
    QString digits;
    for (QChar c : text) {
        if (c.isDigit())
            digits += c;
        else if (c != u'-' && !c.isSpace())
            return {};
    }
    if (digits.size() != 9)
        return {};
    return digits.left(3) + u'-' + digits.mid(3, 3) + u'-' + digits.right(3);
}

QHttpServerResponse World::requestCode(const QHttpServerRequest& request)
{
    const auto body = jsonBody(request);
    // A missing body, a missing field and an identity that is not a JSON string all end up as an
    // empty text here, so one check refuses them together.
    const QString identity = canonicalId(body ? body->value(QStringLiteral("identity")).toString() : QString());
    if (identity.isEmpty())
        return error(QHttpServerResponse::StatusCode::BadRequest, QStringLiteral("Orvane ID không hợp lệ"));
    const QString code = newCode();
    // Replaces an earlier code of the same player, so the latest one is the only one that works.
    m_codes.insert(identity, {code, nowMs() + m_options.codeLifetimeMs});
    // Restarts the count for the new code, which is also what ends a lockout.
    m_wrongCodes.remove(identity);
    whisper(QStringLiteral("whisper to %1: your Tessel Voice code is %2 (valid for %3 minutes, once)")
                .arg(identity, code)
                .arg(double(m_options.codeLifetimeMs) / 60000.0, 0, 'g', 2));
    if (m_options.onCode)
        m_options.onCode(identity, code);
    return QHttpServerResponse(QJsonObject{{QStringLiteral("ok"), true}});
}

QHttpServerResponse World::token(const QHttpServerRequest& request)
{
    const auto body = jsonBody(request);
    if (!body)
        return error(QHttpServerResponse::StatusCode::BadRequest, QStringLiteral("Yêu cầu không hợp lệ"));
    const QString identity = canonicalId(body->value(QStringLiteral("identity")).toString());
    const QString code = body->value(QStringLiteral("verificationCode")).toString().trimmed().toUpper();
    const QString deviceToken = body->value(QStringLiteral("deviceToken")).toString();
    if (identity.isEmpty() || (code.isEmpty() == deviceToken.isEmpty()))
        return error(QHttpServerResponse::StatusCode::BadRequest, QStringLiteral("Yêu cầu không hợp lệ"));

    QString issued;
    if (!code.isEmpty()) {
        if (m_wrongCodes.value(identity) >= kWrongCodesAllowed) {
            whisper(QStringLiteral("%1 is locked out after %2 wrong codes").arg(identity).arg(kWrongCodesAllowed));
            return error(QHttpServerResponse::StatusCode::TooManyRequests,
                         QStringLiteral("Nhập sai mã quá nhiều lần; hãy gửi mã mới"));
        }
        const auto pending = m_codes.constFind(identity);
        const bool valid = pending != m_codes.cend() && pending->code == code && pending->expiresAtMs > nowMs();
        if (!valid) {
            ++m_wrongCodes[identity];
            return error(QHttpServerResponse::StatusCode::Forbidden,
                         QStringLiteral("Mã xác minh không đúng hoặc đã hết hạn"));
        }
        m_codes.remove(identity);
        m_wrongCodes.remove(identity);
        issued = newDeviceToken();
        m_deviceHashes[identity].insert(tokenHash(issued));
        // A device token that cannot be kept still works until the world stops.
        saveDeviceTokens(QStringLiteral("this device is forgotten when the world stops"));
    } else if (!m_deviceHashes.value(identity).contains(tokenHash(deviceToken))) {
        return error(QHttpServerResponse::StatusCode::Unauthorized, QStringLiteral("Thiết bị chưa được xác minh"));
    }

    QJsonObject answer{
        {QStringLiteral("serverUrl"), m_options.livekitUrl},
        {QStringLiteral("token"), mintAccessToken({.identity = identity, .name = identity, .room = m_options.room},
                                                  m_options.apiKey, m_options.apiSecret)},
    };
    if (!issued.isEmpty())
        answer.insert(QStringLiteral("deviceToken"), issued);
    if (!m_signedIn.contains(identity))
        m_signedIn << identity;
    whisper(QStringLiteral("%1 joins the voice room (%2)")
                .arg(identity, issued.isEmpty() ? QStringLiteral("verified device") : QStringLiteral("code")));
    return QHttpServerResponse(answer);
}

bool World::revokeDeviceTokens(const QString& identity)
{
    if (m_deviceHashes.remove(canonicalId(identity)) == 0)
        return false;
    saveDeviceTokens(QStringLiteral("the revoked devices are known again when the world next starts"));
    return true;
}

void World::loadDeviceTokens()
{
    const QString& path = m_options.deviceTokenFile;
    m_keepDeviceTokens = false;
    if (path.isEmpty())
        return;
    const QString forgotten = QStringLiteral("devices verified in this run are forgotten when it stops");
    QFile file(path);
    if (!file.exists()) {
        m_keepDeviceTokens = true;
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        warn(QStringLiteral("cannot read %1 (%2): no device verified earlier is known, and %3")
                 .arg(path, file.errorString(), forgotten));
        return;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        warn(QStringLiteral("cannot read %1 (%2): no device verified earlier is known, and %3")
                 .arg(path, file.errorString(), forgotten));
        return;
    }
    file.close();
    QString problem;
    if (auto hashes = parseDeviceTokens(bytes, &problem)) {
        m_deviceHashes = std::move(*hashes);
        m_keepDeviceTokens = true;
        return;
    }
    // Kept as it was, beside a new file, for whoever wants to look at it.
    const QString aside =
        path + QStringLiteral(".broken-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmsszzz"));
    if (!QFile::rename(path, aside)) {
        warn(QStringLiteral("%1 is not a device-token file (%2) and cannot be moved aside: it is left as it is, and %3")
                 .arg(path, problem, forgotten));
        return;
    }
    warn(QStringLiteral("%1 is not a device-token file (%2); it is kept as %3, and no device is verified yet")
             .arg(path, problem, aside));
    m_keepDeviceTokens = true;
}

bool World::saveDeviceTokens(const QString& otherwise)
{
    if (!m_keepDeviceTokens)
        return true;
    const QString& path = m_options.deviceTokenFile;
    QJsonObject byPlayer;
    for (auto it = m_deviceHashes.cbegin(); it != m_deviceHashes.cend(); ++it) {
        QStringList hashes;
        for (const QByteArray& hash : *it)
            hashes << QString::fromLatin1(hash.toHex());
        hashes.sort();
        byPlayer.insert(it.key(), QJsonArray::fromStringList(hashes));
    }
    const QByteArray bytes = QJsonDocument(QJsonObject{{kDeviceTokensKey, byPlayer}}).toJson(QJsonDocument::Indented);
    // The whole file at once: a new one beside it, renamed over it once it is written whole.
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        warn(QStringLiteral("cannot make the folder %1: %2").arg(folder, otherwise));
        return false;
    }
    QSaveFile file(path);
    const bool written = file.open(QIODevice::WriteOnly) &&
                         file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                         file.write(bytes) == bytes.size() && file.commit();
    if (!written)
        warn(QStringLiteral("cannot write %1 (%2): %3").arg(path, file.errorString(), otherwise));
    return written;
}

void World::movePlayer(Point where)
{
    m_player = where;
}

bool World::placeWalker(const QString& identity, std::optional<Point> where)
{
    // Walker identities are compared as they were given to the constructor, so they must already
    // be in canonical form to be found.
    const QString id = canonicalId(identity);
    if (std::none_of(m_walkers.begin(), m_walkers.end(), [&](const Walker& w) { return w.identity == id; }))
        return false;
    // A place overrides the path, and removing it resumes the path. Sending off a walker that was
    // already walking succeeds too.
    if (where)
        m_placed.insert(id, *where);
    else
        m_placed.remove(id);
    return true;
}

// Before start() this just remembers the rate, and start() applies it. On a running feed it
// restarts the timer: 10 a second gives 100 ms, 30 gives 33. The floor of 1 ms matters for very
// high rates, as an interval of 0 would fire on every turn of the loop.
void World::setFeedRate(double hz)
{
    m_rateHz = hz;
    if (m_port != 0)
        m_tick.start(std::max(1, int(std::lround(1000.0 / hz))));
}

double World::secondsSinceStart() const
{
    return double(nowMs() - m_startedMs) / 1000.0;
}

Point World::walkerPositionAt(const Walker& walker, double seconds) const
{
    // Time goes on for a placed walker, so once released it appears where its path would have
    // taken it by now, not where it stood.
    if (const auto placed = m_placed.constFind(walker.identity); placed != m_placed.cend())
        return *placed;
    // In and out between the two radii, and slowly round the origin.
    const double phase = 2 * std::numbers::pi * seconds / walker.periodSeconds;
    // The cosine term runs from 0 to 1 and back once a period. The first default walker is at
    // radius 2000 at the start, at 10500 after 20 seconds and at 2000 again after 40.
    const double radius = walker.minRadius + (walker.maxRadius - walker.minRadius) * (0.5 - 0.5 * std::cos(phase));
    // A third of the phase turns the walker 120 degrees a period, so a full circle takes three.
    // After 20 seconds the first default walker is at 60 degrees, about 5250 and 9093.
    return {radius * std::cos(phase / 3), radius * std::sin(phase / 3), 64.0};
}

std::optional<Point> World::walkerPosition(const QString& identity) const
{
    const QString id = canonicalId(identity);
    for (const Walker& walker : m_walkers)
        if (walker.identity == id)
            return walkerPositionAt(walker, secondsSinceStart());
    return std::nullopt;
}

QString World::describe() const
{
    QStringList lines;
    lines << QStringLiteral("you (%1) at %2 %3")
                 .arg(m_signedIn.isEmpty() ? QStringLiteral("nobody signed in yet") : m_signedIn.join(u' '))
                 .arg(m_player.x, 0, 'f', 0)
                 .arg(m_player.y, 0, 'f', 0);
    const double t = secondsSinceStart();
    for (const Walker& walker : m_walkers) {
        const Point at = walkerPositionAt(walker, t);
        const double units = distance(at, m_player);
        lines << QStringLiteral("  %1 at %2 %3: %4 units away, volume %5%6")
                     .arg(walker.identity)
                     .arg(at.x, 0, 'f', 0)
                     .arg(at.y, 0, 'f', 0)
                     .arg(units, 0, 'f', 0)
                     .arg(proximityVolumeAt(units), 0, 'f', 1)
                     .arg(m_placed.contains(walker.identity) ? QStringLiteral(" (standing)") : QString());
    }
    return lines.join(u'\n');
}

// Returns the text to print, empty for a blank line. Verbs are matched in lower case exactly, and
// commands that move someone answer with the new overall picture.
QString World::command(const QString& line)
{
    const QStringList words = line.simplified().split(u' ', Qt::SkipEmptyParts);
    if (words.isEmpty())
        return {};
    const QString& verb = words.front();
    // Needs exactly two numbers from that word on and nothing after them: "move 5 6" is read from
    // word 1, "place ID 5 6" from word 2. The height is fixed at 64.
    const auto coordinates = [&](qsizetype from) -> std::optional<Point> {
        if (words.size() != from + 2)
            return std::nullopt;
        const auto x = number(words[from]);
        const auto y = number(words[from + 1]);
        if (!x || !y)
            return std::nullopt;
        return Point{*x, *y, 64.0};
    };
    if (verb == u"help")
        return kHelp;
    if (verb == u"where")
        return describe();
    if (verb == u"move") {
        const auto where = coordinates(1);
        if (!where)
            return QStringLiteral("move needs two numbers: move X Y");
        movePlayer(*where);
        return describe();
    }
    static const QHash<QString, std::pair<double, double>> steps{
        {QStringLiteral("n"), {0, 1000}},
        {QStringLiteral("s"), {0, -1000}},
        {QStringLiteral("e"), {1000, 0}},
        {QStringLiteral("w"), {-1000, 0}},
    };
    // The length check sends "n 500" on to the unknown command answer instead of ignoring the
    // number.
    if (const auto step = steps.constFind(verb); step != steps.cend() && words.size() == 1) {
        movePlayer({m_player.x + step->first, m_player.y + step->second, m_player.z});
        return describe();
    }
    if (verb == u"place" || verb == u"walk") {
        // Stays empty for "walk", which is how placeWalker() is told to release the walker; for
        // "place" an empty value is an error caught below.
        const auto where = verb == u"place" ? coordinates(2) : std::nullopt;
        if (words.size() < 2 || (verb == u"place" && !where) || (verb == u"walk" && words.size() != 2))
            return verb == u"place" ? QStringLiteral("place needs a walker and two numbers: place ID X Y")
                                    : QStringLiteral("walk needs a walker: walk ID");
        if (!placeWalker(words[1], where))
            return QStringLiteral("no walker %1").arg(words[1]);
        return describe();
    }
    if (verb == u"revoke") {
        if (words.size() != 2 || canonicalId(words[1]).isEmpty())
            return QStringLiteral("revoke needs a player ID: revoke 123-456-789");
        return revokeDeviceTokens(words[1])
                   ? QStringLiteral("device tokens of %1 revoked: its next reconnect is refused (401)")
                         .arg(canonicalId(words[1]))
                   : QStringLiteral("%1 has no device token").arg(canonicalId(words[1]));
    }
    if (verb == u"rate") {
        // Empty for a wrong number of words as well as for text that is not a finite number, so
        // one message answers both.
        const auto hz = words.size() == 2 ? number(words[1]) : std::nullopt;
        if (!hz || *hz <= 0 || *hz > 100)
            return QStringLiteral("rate needs a number of messages per second, above 0 and at most 100");
        setFeedRate(*hz);
        return QStringLiteral("positions feed at %1 messages a second").arg(*hz);
    }
    return QStringLiteral("unknown command %1; try help").arg(verb);
}

void World::acceptFeeds()
{
    // Drains the queue, since more than one connection may be waiting by the time the signal is
    // handled.
    while (m_http.hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = m_http.nextPendingWebSocketConnection();
        if (!socket)
            continue;
        // Other paths are closed with a policy code, and the socket is destroyed when its pointer
        // leaves this turn of the loop.
        if (socket->requestUrl().path() != QLatin1String("/positions")) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
            continue;
        }
        // Identifies the entry in m_feeds after ownership has moved there.
        QWebSocket* raw = socket.get();
        connect(raw, &QWebSocket::disconnected, this,
                [this, raw] { std::erase_if(m_feeds, [raw](const auto& s) { return s.get() == raw; }); });
        m_feeds.push_back(std::move(socket));
    }
}

void World::broadcastPositions()
{
    // Spares building the message while nobody listens; the timer keeps running.
    if (m_feeds.empty())
        return;
    const double t = secondsSinceStart();
    QJsonArray players;
    // Signed-in players all share the one position, so they appear in the same spot.
    for (const QString& identity : m_signedIn) {
        players.append(QJsonObject{{QStringLiteral("id"), identity},
                                   {QStringLiteral("location"), QJsonObject{{QStringLiteral("x"), m_player.x},
                                                                            {QStringLiteral("y"), m_player.y},
                                                                            {QStringLiteral("z"), m_player.z}}}});
    }
    for (const Walker& walker : m_walkers) {
        const Point at = walkerPositionAt(walker, t);
        // Text unless the walker asks for a number: "222-222-222" then goes out as 222222222,
        // which a double holds exactly.
        QJsonValue id = walker.identity;
        if (walker.idAsNumber)
            id = QString(walker.identity).remove(u'-').toDouble();
        // z as text, as the game sends some coordinates.
        players.append(QJsonObject{{QStringLiteral("id"), id},
                                   {QStringLiteral("location"),
                                    QJsonObject{{QStringLiteral("x"), at.x},
                                                {QStringLiteral("y"), at.y},
                                                {QStringLiteral("z"), QString::number(at.z)}}}});
    }
    // Built once, so every listener gets the same positions from the same moment.
    const QByteArray message = QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("player_positions")},
                                                         {QStringLiteral("players"), players}})
                                   .toJson(QJsonDocument::Compact);
    for (const auto& feed : m_feeds)
        feed->sendTextMessage(QString::fromUtf8(message));
}

} // namespace tesselvoice::devstack
