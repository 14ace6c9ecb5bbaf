#pragma once

// A local HTTPS server on 127.0.0.1 whose answers the test scripts one by one, with a minimal
// HTTP/1.1 of its own so every byte of an answer is the test's choice: status, content type (with
// or without a charset, or none), raw body bytes, extra headers; or closing the connection without
// an answer; or never answering. Every request is recorded as it came: method, target, each header
// in order with its name as sent, body bytes.
//
//     ScriptedHttpsServer server;
//     server.script(ScriptedAnswer::respond(429, R"({"error":"slow down"})"));
//     ... client posts to server.endpoint().url("https", "/request-code") ...
//     EXPECT_EQ(server.requests().at(0).body, ...);
//
// Each answer closes its connection ("Connection: close"), so every request comes on a fresh one.

#include "tests/support/test_ca.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

class QSslServer;
class QSslSocket;
class QWebSocketServer;

namespace tesselvoice::test {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct RecordedRequest {
    QByteArray method;
    QByteArray target; ///< path and query, as on the request line
    HeaderList headers;
    QByteArray body;

    /// The value of the first header named `name` (any case), or none.
    [[nodiscard]] std::optional<QByteArray> header(QByteArrayView name) const;
    /// Every header name, lower-cased, in the order sent.
    [[nodiscard]] QList<QByteArray> headerNames() const;
};

struct ScriptedAnswer {
    enum class Kind { Respond, CloseWithoutAnswer, NeverAnswer };

    Kind kind = Kind::Respond;
    int status = 200;
    std::optional<QByteArray> contentType; ///< none: no Content-Type header
    QByteArray body;
    HeaderList extraHeaders;
    bool chunked = false; ///< the body in chunks of 64 KiB, with no length declared up front

    static ScriptedAnswer respond(int status, QByteArray body,
                                  std::optional<QByteArray> contentType = QByteArrayLiteral("application/json"));
    static ScriptedAnswer closeWithoutAnswer();
    static ScriptedAnswer neverAnswer();
};

class ScriptedHttpsServer : public QObject {
    Q_OBJECT
public:
    /// Listens on 127.0.0.1 at a free port. Throws std::runtime_error when it cannot.
    explicit ScriptedHttpsServer(TestCa::ServerCertificate certificate = TestCa::ServerCertificate::SignedByCa);
    ~ScriptedHttpsServer() override;

    [[nodiscard]] quint16 port() const;
    /// 127.0.0.1 at this port, trusting the test CA.
    [[nodiscard]] ServiceEndpoint endpoint() const;

    /// Queues the answer to the next request that has none yet. A request with nothing scripted
    /// fails the current test and gets status 500; so does an answer no request came for.
    void script(ScriptedAnswer answer);
    [[nodiscard]] const std::vector<RecordedRequest>& requests() const { return m_requests; }

    /// Hands every connection whose first request is a GET of `path` to `webSockets` (a server in
    /// non-secure mode: the TLS is this server's), so a WebSocket feed lives at the same host and
    /// port as the HTTPS service, as the real service has it. Such requests are not recorded.
    void routeWebSockets(const QByteArray& path, QWebSocketServer* webSockets);

private:
    struct Connection;

    void accept();
    void receive(Connection& connection);
    void answer(Connection& connection, RecordedRequest request);

    std::unique_ptr<QSslServer> m_server;
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::deque<ScriptedAnswer> m_script;
    std::vector<RecordedRequest> m_requests;
    QByteArray m_webSocketPath;
    QWebSocketServer* m_webSockets = nullptr;
};

} // namespace tesselvoice::test
