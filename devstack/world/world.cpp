#include "devstack/world/world.h"

#include "devstack/livekit/access_token.h"

#include <QDateTime>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTextStream>
#include <QUuid>

#include <cmath>
#include <cstdio>
#include <numbers>

namespace tesselvoice::devstack {
namespace {

QHttpServerResponse error(QHttpServerResponse::StatusCode status, const QString& message)
{
    return QHttpServerResponse(QJsonObject{{QStringLiteral("error"), message}}, status);
}

std::optional<QJsonObject> jsonBody(const QHttpServerRequest& request)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(request.body(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

void whisper(const QString& line)
{
    std::fprintf(stdout, "[grimwold] %s\n", qPrintable(line));
    std::fflush(stdout);
}

} // namespace

World::World(WorldOptions options, std::vector<Walker> walkers)
    : m_options(std::move(options)), m_walkers(std::move(walkers))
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
}

bool World::start()
{
    m_http.sslSetup(m_options.tls);
    m_port = m_http.listen(QHostAddress::LocalHost, m_options.port);
    if (m_port == 0)
        return false;
    m_startedMs = QDateTime::currentMSecsSinceEpoch();
    m_tick.start(m_options.tickMs);
    return true;
}

QHttpServerResponse World::requestCode(const QHttpServerRequest& request)
{
    const auto body = jsonBody(request);
    const QString identity = body ? body->value(QStringLiteral("identity")).toString() : QString();
    if (identity.isEmpty())
        return error(QHttpServerResponse::StatusCode::BadRequest, QStringLiteral("Thiếu Orvane ID"));
    const QString code = QStringLiteral("%1").arg(QRandomGenerator::global()->bounded(1000, 10000));
    m_codes.insert(identity, code);
    whisper(QStringLiteral("whisper to %1: your Tessel Voice code is %2").arg(identity, code));
    if (m_options.onCode)
        m_options.onCode(identity, code);
    return QHttpServerResponse(QJsonObject{{QStringLiteral("ok"), true}});
}

QHttpServerResponse World::token(const QHttpServerRequest& request)
{
    const auto body = jsonBody(request);
    if (!body)
        return error(QHttpServerResponse::StatusCode::BadRequest, QStringLiteral("Yêu cầu không hợp lệ"));
    const QString identity = body->value(QStringLiteral("identity")).toString();
    const QString code = body->value(QStringLiteral("verificationCode")).toString();
    const QString deviceToken = body->value(QStringLiteral("deviceToken")).toString();

    const bool byCode = !code.isEmpty() && m_codes.value(identity) == code;
    const bool byDevice = !deviceToken.isEmpty() && m_deviceTokens.value(identity) == deviceToken;
    if (!byCode && !byDevice) {
        if (!deviceToken.isEmpty())
            return error(QHttpServerResponse::StatusCode::Unauthorized, QStringLiteral("Thiết bị chưa được xác minh"));
        return error(QHttpServerResponse::StatusCode::Forbidden, QStringLiteral("Mã xác minh không đúng"));
    }
    QJsonObject answer{
        {QStringLiteral("serverUrl"), m_options.livekitUrl},
        {QStringLiteral("token"), mintAccessToken({.identity = identity, .name = identity, .room = m_options.room},
                                                  m_options.apiKey, m_options.apiSecret)},
    };
    if (byCode) {
        m_codes.remove(identity);
        const QString issued = QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_deviceTokens.insert(identity, issued);
        answer.insert(QStringLiteral("deviceToken"), issued);
    }
    if (!m_signedIn.contains(identity))
        m_signedIn << identity;
    whisper(QStringLiteral("%1 joins the voice room").arg(identity));
    return QHttpServerResponse(answer);
}

void World::acceptFeeds()
{
    while (m_http.hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = m_http.nextPendingWebSocketConnection();
        if (!socket)
            continue;
        if (socket->requestUrl().path() != QLatin1String("/positions")) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
            continue;
        }
        QWebSocket* raw = socket.get();
        connect(raw, &QWebSocket::disconnected, this,
                [this, raw] { std::erase_if(m_feeds, [raw](const auto& s) { return s.get() == raw; }); });
        m_feeds.push_back(std::move(socket));
    }
}

void World::broadcastPositions()
{
    if (m_feeds.empty())
        return;
    const double t = static_cast<double>(QDateTime::currentMSecsSinceEpoch() - m_startedMs) / 1000.0;
    QJsonArray players;
    // Everyone who signed in stands at the origin; the walkers circle them, each on its own path
    // in and out of hearing range.
    for (const QString& identity : m_signedIn) {
        players.append(QJsonObject{{QStringLiteral("id"), identity},
                                   {QStringLiteral("location"), QJsonObject{{QStringLiteral("x"), 0.0},
                                                                            {QStringLiteral("y"), 0.0},
                                                                            {QStringLiteral("z"), 64.0}}}});
    }
    for (const Walker& walker : m_walkers) {
        const double phase = 2 * std::numbers::pi * t / walker.periodSeconds;
        const double radius = walker.minRadius + (walker.maxRadius - walker.minRadius) * (0.5 - 0.5 * std::cos(phase));
        QJsonValue id = walker.identity;
        if (walker.idAsNumber)
            id = QString(walker.identity).remove(u'-').toDouble();
        players.append(QJsonObject{{QStringLiteral("id"), id},
                                   {QStringLiteral("location"),
                                    QJsonObject{{QStringLiteral("x"), radius * std::cos(phase / 3)},
                                                {QStringLiteral("y"), radius * std::sin(phase / 3)},
                                                {QStringLiteral("z"), QString::number(64.0)}}}});
    }
    const QByteArray message = QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("player_positions")},
                                                         {QStringLiteral("players"), players}})
                                   .toJson(QJsonDocument::Compact);
    for (const auto& feed : m_feeds)
        feed->sendTextMessage(QString::fromUtf8(message));
}

} // namespace tesselvoice::devstack
