// The positions feed over a real secure WebSocket: a QWebSocketServer on 127.0.0.1 with a
// certificate from the test CA, which the program trusts through TESSELVOICE_CA_FILE (certificate
// checks stay on). The state is opened on it as the connect flow opens it.

#include "app/connection/voice_home_page_state.h"
#include "app/proximity/positions_feed.h"
#include "tests/support/flow.h"
#include "tests/support/qt_printers.h"
#include "tests/support/state_peer.h"
#include "tests/support/test_ca.h"

#include <QCryptographicHash>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tesselvoice::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const QString kError = QStringLiteral("Lỗi WebSocket tọa độ");
const QString kEnded = QStringLiteral("Mất kết nối tọa độ");

QString positionsJson(int players)
{
    QString json = QStringLiteral(R"({"type":"player_positions","players":[)");
    for (int i = 0; i < players; ++i)
        json += QStringLiteral(R"(%1{"id":%2,"location":{"x":%2,"y":0,"z":0}})").arg(i ? "," : "").arg(i + 1);
    return json + QStringLiteral("]}");
}

/// The feed's server side: accepts connections, remembers what each client sent and asked for.
class FeedServer : public QObject {
public:
    explicit FeedServer(TestCa::ServerCertificate certificate = TestCa::ServerCertificate::SignedByCa)
        : m_server(QStringLiteral("positions"), QWebSocketServer::SecureMode)
    {
        m_server.setSslConfiguration(TestCa::instance().serverConfiguration(certificate));
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0)) << m_server.errorString().toStdString();
        QObject::connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                clients.push_back(socket);
                QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this] { ++framesFromClients; });
                QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this] { ++framesFromClients; });
                QObject::connect(socket, &QWebSocket::disconnected, this, [this] { ++disconnects; });
                if (onConnect)
                    onConnect(socket);
            }
        });
    }

    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }
    void stop() { m_server.close(); }

    std::function<void(QWebSocket*)> onConnect;
    std::vector<QWebSocket*> clients;
    int framesFromClients = 0;
    int disconnects = 0;

private:
    QWebSocketServer m_server;
};

/// The state with its feed opened as the connect flow opens it, and every status line it shows.
class FeedTest : public ::testing::Test {
protected:
    void open(quint16 port)
    {
        VoiceHomePageServices services;
        services.service =
            ServiceEndpoint::fromSettings(QStringLiteral("127.0.0.1:%1").arg(port), TestCa::instance().caFile());
        state = VoiceHomePageState::create(std::move(services));
        QObject::connect(state.get(), &VoiceHomePageState::changed, [this] {
            ++updates;
            if (state->statusText() != (statuses.empty() ? QStringLiteral("Chưa kết nối") : statuses.back()))
                statuses.push_back(state->statusText());
        });
        feed = state->_openPositionsFeed();
        StatePeer::setState(*state, [this](StatePeer::Fields& s) { s.positionsChannel = feed; });
        updates = 0; // the feed's own changes count from here
    }

    void TearDown() override
    {
        if (feed && !feed->ended()) {
            EXPECT_NO_THROW(runFlow(feed->close()));
        }
        feed.reset();
        if (state) {
            state->dispose();
            state.reset();
        }
        drainEvents(10ms);
    }

    std::shared_ptr<VoiceHomePageState> state;
    std::shared_ptr<PositionsFeed> feed;
    std::vector<QString> statuses; // each new status line, in order, after the initial one
    int updates = 0;
};

TEST_F(FeedTest, ListensOnTheFeedAddressAndNeverWrites)
{
    FeedServer server;
    // The server speaks first, at once: the handlers are in place before the connection is made.
    server.onConnect = [](QWebSocket* socket) { socket->sendTextMessage(positionsJson(2)); };
    open(server.port());

    ASSERT_TRUE(waitUntil([&] { return state->playerCount() == 2; }));
    ASSERT_EQ(server.clients.size(), 1U);
    const QNetworkRequest request = server.clients[0]->request();
    EXPECT_EQ(request.url().path(), QStringLiteral("/positions"));
    EXPECT_FALSE(request.url().hasQuery());
    EXPECT_TRUE(server.clients[0]->subprotocol().isEmpty());
    // Only what the opening handshake itself needs.
    std::vector<QByteArray> headers;
    for (const auto& name : request.rawHeaderList())
        headers.push_back(name.toLower());
    EXPECT_THAT(headers,
                UnorderedElementsAre("host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"));

    runFlow(feed->close());
    EXPECT_TRUE(feed->ended());
    ASSERT_TRUE(waitUntil([&] { return server.disconnects == 1; }));
    EXPECT_EQ(server.framesFromClients, 0);
    // No reason is given; the socket always names a code, and says the normal one.
    EXPECT_EQ(server.clients[0]->closeCode(), QWebSocketProtocol::CloseCodeNormal);
    EXPECT_TRUE(server.clients[0]->closeReason().isEmpty());
    // The program's own close ends the stream like any other end.
    EXPECT_THAT(statuses, ElementsAre(kEnded));
}

TEST_F(FeedTest, OnlyAcceptedTextMessagesChangeTheState)
{
    FeedServer server;
    server.onConnect = [](QWebSocket* socket) {
        socket->sendBinaryMessage(positionsJson(7).toUtf8()); // a frame of bytes, however valid inside
        socket->sendTextMessage(QStringLiteral("{\"type\":\"player_positions\","));
        socket->sendTextMessage(QStringLiteral(R"({"type":"chat","players":[]})"));
        socket->sendTextMessage(QStringLiteral(R"({"type":"player_positions","players":"everyone"})"));
        socket->sendTextMessage(positionsJson(3));
        socket->sendTextMessage(QStringLiteral(R"(["not", "an", "object"])"));
        socket->sendTextMessage(positionsJson(1));
        socket->sendTextMessage(QStringLiteral("done"));
    };
    open(server.port());

    ASSERT_TRUE(waitUntil([&] { return state->playerCount() == 1; }));
    drainEvents(100ms);

    EXPECT_EQ(updates, 2) << "one state update for each of the two accepted messages";
    EXPECT_EQ(state->playerCount(), 1);
    EXPECT_EQ(state->playerPositions().size(), 1);
    EXPECT_TRUE(state->positionsUpdatedAt());
    EXPECT_THAT(statuses, IsEmpty());
}

TEST_F(FeedTest, TheServerClosingEndsTheFeed)
{
    FeedServer server;
    server.onConnect = [](QWebSocket* socket) {
        socket->sendTextMessage(positionsJson(4));
        socket->close();
    };
    open(server.port());

    ASSERT_TRUE(waitUntil([&] { return feed->ended(); }));
    drainEvents(50ms);

    EXPECT_THAT(statuses, ElementsAre(kEnded));
    EXPECT_EQ(state->positionsUpdatedAt(), std::nullopt);
    // The count and the positions of the last message stay for the card; the mixer ignores them.
    EXPECT_EQ(state->playerCount(), 4);
    EXPECT_EQ(state->playerPositions().size(), 4);
    // Spent, but kept until the user disconnects.
    EXPECT_EQ(state->positionsChannel(), feed);
    runFlow(feed->close()); // closing a spent feed completes at once
}

TEST_F(FeedTest, AnUntrustedCertificateIsRefusedAndReported)
{
    FeedServer server(TestCa::ServerCertificate::SelfSigned);
    server.onConnect = [](QWebSocket* socket) { socket->sendTextMessage(positionsJson(2)); };
    open(server.port());

    ASSERT_TRUE(waitUntil([&] { return feed->ended(); }));
    drainEvents(50ms);

    EXPECT_THAT(statuses, ElementsAre(kError, kEnded));
    EXPECT_EQ(state->playerCount(), 0);
    EXPECT_THAT(server.clients, IsEmpty());
}

TEST_F(FeedTest, AFeedThatCannotBeReachedReportsAnErrorThenItsEnd)
{
    quint16 port = 0;
    {
        FeedServer gone;
        port = gone.port();
        gone.stop();
    }
    open(port);

    ASSERT_TRUE(waitUntil([&] { return feed->ended(); }));
    drainEvents(50ms);

    EXPECT_THAT(statuses, ElementsAre(kError, kEnded));
    EXPECT_EQ(state->positionsUpdatedAt(), std::nullopt);
}

/// A valid message of `players` players padded with an unknown key to at least `bytes`.
QString paddedPositions(int players, qint64 bytes)
{
    QString json = positionsJson(players);
    json.insert(1, QStringLiteral(R"("pad":"%1",)").arg(QString(static_cast<qsizetype>(bytes), u'x')));
    return json;
}

TEST_F(FeedTest, AMessageOverTheLimitIsDroppedAndTheFeedGoesOn)
{
    FeedServer server;
    server.onConnect = [](QWebSocket* socket) {
        socket->sendTextMessage(paddedPositions(2, 20'000'000)); // well within the limit
        socket->sendTextMessage(paddedPositions(3, PositionsFeed::kMaxMessageBytes));
        socket->sendTextMessage(positionsJson(4));
    };
    open(server.port());

    ASSERT_TRUE(waitUntil([&] { return state->playerCount() == 4 || feed->ended(); }, 120s));

    EXPECT_FALSE(feed->ended()) << "the feed outlives a message it cannot take";
    EXPECT_EQ(feed->droppedMessages(), 1);
    EXPECT_EQ(updates, 2) << "the 20 MB message and the last one were applied, the oversized one not";
    EXPECT_THAT(statuses, IsEmpty());
}

// The feed reuses the buffer of a message the handler is done with: each message still arrives
// as exactly its own bytes, with zeros after them, whatever came before it.
TEST(PositionsFeedBytes, EachTextMessageArrivesWholeWithItsPaddingAfterALongerOne)
{
    FeedServer server;
    const std::vector<QString> sent = {QString(3000, u'a'), QStringLiteral("bb"), QString(2000, u'c'),
                                       QStringLiteral(u"đi 😀"), QString()};
    server.onConnect = [&](QWebSocket* socket) {
        for (const QString& text : sent)
            socket->sendTextMessage(text);
    };
    std::vector<QByteArray> received;
    std::vector<bool> paddedWithZeros;
    PositionsFeed::Handlers handlers;
    handlers.onText = [&](positions::PaddedUtf8 utf8) {
        received.emplace_back(utf8.bytes.data(), static_cast<qsizetype>(utf8.bytes.size()));
        const std::string_view after(utf8.bytes.data() + utf8.bytes.size(), positions::PaddedUtf8::kPadding);
        paddedWithZeros.push_back(after.find_first_not_of('\0') == std::string_view::npos);
    };
    auto feed = PositionsFeed::open(QUrl(QStringLiteral("wss://127.0.0.1:%1/").arg(server.port())),
                                    TestCa::instance().clientConfiguration(), std::move(handlers));

    ASSERT_TRUE(waitUntil([&] { return received.size() == sent.size(); }));
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(received[i], sent[i].toUtf8()) << i;
        EXPECT_TRUE(paddedWithZeros[i]) << i;
    }
    runFlow(feed->close());
}

// A connect flow that fails right after opening the feed closes it before it is connected.
TEST_F(FeedTest, AFeedClosedWhileConnectingEnds)
{
    FeedServer server;
    server.onConnect = [](QWebSocket* socket) { socket->sendTextMessage(positionsJson(2)); };
    open(server.port());

    runFlow(feed->close());

    EXPECT_TRUE(feed->ended());
    drainEvents(100ms);
    EXPECT_EQ(state->playerCount(), 0);
    EXPECT_EQ(statuses.back(), kEnded);
}

TEST_F(FeedTest, DisposeClosesTheFeedWithoutChangingTheState)
{
    FeedServer server;
    server.onConnect = [](QWebSocket* socket) { socket->sendTextMessage(positionsJson(2)); };
    open(server.port());
    ASSERT_TRUE(waitUntil([&] { return state->playerCount() == 2; }));
    updates = 0;

    state->dispose();

    ASSERT_TRUE(waitUntil([&] { return server.disconnects == 1 && feed->ended(); }));
    EXPECT_EQ(updates, 0);
    EXPECT_EQ(state->statusText(), QStringLiteral("Chưa kết nối"));
}

// ---- a server that never answers the closing handshake --------------------------------------

QByteArray acceptKeyFor(const QByteArray& request)
{
    QByteArray key;
    for (const QByteArray& line : request.split('\n')) {
        if (line.toLower().startsWith("sec-websocket-key:"))
            key = line.mid(line.indexOf(':') + 1).trimmed();
    }
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
}

/// One unmasked text frame, as a server sends it.
QByteArray textFrame(const QByteArray& payload)
{
    QByteArray frame(1, char(0x81));
    if (payload.size() < 126) {
        frame += char(payload.size());
    } else {
        frame += char(126);
        frame += char((payload.size() >> 8) & 0xff);
        frame += char(payload.size() & 0xff);
    }
    return frame + payload;
}

/// Over TLS, answers the opening handshake first with a refusal, which the client's socket reports
/// as an error without ending the connection, and then with the upgrade; after that it sends a
/// positions message every 50 ms (each arrival makes the client read on, whatever it had buffered).
class RefuseThenFeedServer : public QObject {
public:
    RefuseThenFeedServer()
    {
        m_server.setSslConfiguration(TestCa::instance().serverConfiguration());
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (auto* socket = qobject_cast<QSslSocket*>(m_server.nextPendingConnection())) {
                socket->setParent(this);
                QObject::connect(socket, &QIODevice::readyRead, this, [this, socket] { answer(socket); });
            }
        });
        m_ticks.setInterval(50);
    }
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }
    int messagesSent = 0;

private:
    void answer(QSslSocket* socket)
    {
        m_request += socket->readAll();
        if (m_ticks.isActive() || !m_request.contains("\r\n\r\n"))
            return;
        socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
        QObject::connect(&m_ticks, &QTimer::timeout, this, [this, socket, upgraded = false]() mutable {
            if (!upgraded) {
                socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " +
                              acceptKeyFor(m_request) + "\r\n\r\n");
                upgraded = true;
                return;
            }
            socket->write(textFrame(positionsJson(3).toUtf8()));
            ++messagesSent;
        });
        m_ticks.start();
    }

    QSslServer m_server;
    QByteArray m_request;
    QTimer m_ticks;
};

// The socket reports the refused handshake as an error and goes on reading: the messages that
// follow are still handled, and the status line keeps the error.
TEST_F(FeedTest, MessagesAfterAnErrorAreStillHandled)
{
    RefuseThenFeedServer server;
    open(server.port());

    ASSERT_TRUE(waitUntil([&] { return state->playerCount() == 3; }, 20s));

    EXPECT_THAT(statuses, ElementsAre(kError));
    EXPECT_TRUE(state->positionsUpdatedAt());
    EXPECT_EQ(state->playerPositions().size(), 3);
    EXPECT_FALSE(feed->ended());
}

/// Completes the WebSocket opening handshake over TLS, then reads and ignores everything.
class SilentFeedServer : public QObject {
public:
    SilentFeedServer()
    {
        m_server.setSslConfiguration(TestCa::instance().serverConfiguration());
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (auto* socket = qobject_cast<QSslSocket*>(m_server.nextPendingConnection())) {
                socket->setParent(this);
                QObject::connect(socket, &QIODevice::readyRead, this, [this, socket] { answer(socket); });
            }
        });
    }
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }
    bool upgraded = false;

private:
    void answer(QSslSocket* socket)
    {
        m_request += socket->readAll();
        if (upgraded || !m_request.contains("\r\n\r\n"))
            return;
        socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " +
                      acceptKeyFor(m_request) + "\r\n\r\n");
        upgraded = true;
    }

    QSslServer m_server;
    QByteArray m_request;
};

TEST_F(FeedTest, CloseGivesUpOnAServerThatNeverAnswers)
{
    SilentFeedServer server;
    open(server.port());
    ASSERT_TRUE(waitUntil([&] { return server.upgraded; }));
    drainEvents(50ms);
    ASSERT_FALSE(feed->ended());

    runFlow(feed->close(200ms), 5s);

    EXPECT_TRUE(feed->ended());
    EXPECT_EQ(statuses.back(), kEnded);
}

} // namespace
} // namespace tesselvoice::test
