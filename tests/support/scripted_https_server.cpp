/*
 * Accepts TLS connections on the loopback address, gathers each one's bytes until a whole HTTP
 * request is in, records it and sends the next answer from a queue. Control runs from accept to
 * receive to answer, driven by Qt signals, so the owning thread's event loop has to run while a
 * client waits. A connection serves one request and is then marked done. A GET of the routed
 * WebSocket path is handed to another server before any byte is read. Mismatches between script
 * and requests become test failures, at the request or in the destructor.
 */
#include "tests/support/scripted_https_server.h"

#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <stdexcept>

namespace tesselvoice::test {
namespace {

// A status not listed still gets a word, so the status line stays well formed: 502 goes out as
// "HTTP/1.1 502 Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

// The list keeps names as they were sent, so case is ignored here. When a header is repeated, the
// later values are found only by walking `headers`.
std::optional<QByteArray> RecordedRequest::header(QByteArrayView name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

// Repeated headers appear repeatedly, so a test can check both order and duplicates.
QList<QByteArray> RecordedRequest::headerNames() const
{
    QList<QByteArray> names;
    for (const auto& header : headers)
        names.push_back(header.first.toLower());
    return names;
}

// Extra headers and chunking keep their defaults; set them on the returned value before passing it
// to script().
ScriptedAnswer ScriptedAnswer::respond(int status, QByteArray body, std::optional<QByteArray> contentType)
{
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.contentType = std::move(contentType);
    return a;
}

// Status and body play no part in this kind: answer() returns before it looks at them.
ScriptedAnswer ScriptedAnswer::closeWithoutAnswer()
{
    ScriptedAnswer a;
    a.kind = Kind::CloseWithoutAnswer;
    return a;
}

ScriptedAnswer ScriptedAnswer::neverAnswer()
{
    ScriptedAnswer a;
    a.kind = Kind::NeverAnswer;
    return a;
}

// What is known of one accepted socket. The QPointer turns null when Qt deletes the socket. Each
// object is held by unique_ptr because the readyRead handler keeps its address, which must not
// move when the list grows.
struct ScriptedHttpsServer::Connection {
    QPointer<QSslSocket> socket;
    QByteArray buffer;
    bool done = false; // answered, closed or left hanging: later bytes are ignored
};

ScriptedHttpsServer::ScriptedHttpsServer(TestCa::ServerCertificate certificate)
    : m_server(std::make_unique<QSslServer>())
{
    // Like a real service, the server offers HTTP/2 as well; it speaks only HTTP/1.1, so a client
    // that picked HTTP/2 would fail every test.
    QSslConfiguration tls = TestCa::instance().serverConfiguration(certificate);
    tls.setAllowedNextProtocols({QSslConfiguration::ALPNProtocolHTTP2, QSslConfiguration::NextProtocolHttp1_1});
    // Set before listening, so no connection starts with the default configuration.
    m_server->setSslConfiguration(tls);
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &ScriptedHttpsServer::accept);
    if (!m_server->listen(QHostAddress::LocalHost))
        throw std::runtime_error("scripted HTTPS server: cannot listen on 127.0.0.1");
}

ScriptedHttpsServer::~ScriptedHttpsServer()
{
    if (!m_script.empty())
        ADD_FAILURE() << "scripted HTTPS server: " << m_script.size() << " scripted answer(s) were never asked for";
    // The sockets are the server's children and go with it.
    m_server->disconnect(this);
    // The connection records are destroyed before m_server and its sockets, so a signal from a
    // closing socket would reach a freed record. Sockets handed to the WebSocket server are null
    // here.
    for (auto& connection : m_connections) {
        if (connection->socket)
            connection->socket->disconnect(this);
    }
}

quint16 ScriptedHttpsServer::port() const
{
    return m_server->serverPort();
}

ServiceEndpoint ScriptedHttpsServer::endpoint() const
{
    return TestCa::instance().serviceEndpoint(port());
}

// Answers go out in the order in which requests are completely received, whatever their path or
// connection.
void ScriptedHttpsServer::script(ScriptedAnswer answer)
{
    m_script.push_back(std::move(answer));
}

void ScriptedHttpsServer::accept()
{
    // One signal may stand for several waiting connections, so take them all.
    while (m_server->hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(m_server->nextPendingConnection());
        if (!socket)
            continue;
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        Connection* raw = connection.get();
        m_connections.push_back(std::move(connection));
        connect(socket, &QIODevice::readyRead, this, [this, raw] { receive(*raw); });
        // Bytes that came before the handler was connected would raise no new signal, so look for
        // them now.
        receive(*raw);
    }
}

// Call it before clients connect. The pointer is not owned, so `webSockets` has to outlive its use
// here.
void ScriptedHttpsServer::routeWebSockets(const QByteArray& path, QWebSocketServer* webSockets)
{
    m_webSocketPath = path;
    m_webSockets = webSockets;
}

// Called for each batch of bytes, however small. It returns without effect on the script until the
// head and the declared body are complete, then answers once.
void ScriptedHttpsServer::receive(Connection& connection)
{
    if (!connection.socket)
        return;
    // With the path "/feed" the prefix is "GET /feed ", 10 bytes. "GET /fe" could still become it,
    // so wait; "GET /feeds" differs in the last byte and is handled as ordinary HTTP. The closing
    // space also rules out a query after the path.
    if (m_webSockets && connection.buffer.isEmpty() && !connection.done) {
        // Looked at without reading, so the WebSocket server reads the handshake itself.
        const QByteArray prefix = "GET " + m_webSocketPath + ' ';
        const QByteArray start = connection.socket->peek(prefix.size());
        if (start.size() < prefix.size() && prefix.startsWith(start))
            return; // not enough to tell yet
        if (start == prefix) {
            QSslSocket* socket = connection.socket;
            // This server must let go of the socket before the handover, or its readyRead handler
            // would compete for the same bytes.
            socket->disconnect(this);
            connection.socket = nullptr;
            connection.done = true;
            m_webSockets->handleConnection(socket);
            return;
        }
    }
    connection.buffer += connection.socket->readAll();
    if (connection.done)
        return;

    const qsizetype headEnd = connection.buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    const QList<QByteArray> lines = connection.buffer.left(headEnd).split('\n');
    // Built afresh on each call, so an attempt cut short by a missing body leaves nothing half
    // recorded.
    RecordedRequest request;
    const QList<QByteArray> requestLine = lines.front().trimmed().split(' ');
    if (requestLine.size() != 3) {
        ADD_FAILURE() << "scripted HTTPS server: bad request line " << lines.front().toStdString();
        connection.done = true;
        connection.socket->abort();
        return;
    }
    request.method = requestLine[0];
    request.target = requestLine[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].chopped(lines[i].endsWith('\r') ? 1 : 0);
        // Splits at the first colon, so "X-Time: 10:30" gives the value "10:30". The test below
        // covers both no colon (-1) and an empty name (0).
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            ADD_FAILURE() << "scripted HTTPS server: bad header line " << line.toStdString();
            continue;
        }
        request.headers.push_back({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    if (request.header("transfer-encoding"))
        ADD_FAILURE() << "scripted HTTPS server: chunked request bodies are not handled";

    // Without a Content-Length the body counts as empty, so a plain GET is complete with its head.
    // If the blank line is found at 120, the body starts at 124, and a length of 20 needs 144
    // bytes in the buffer.
    const qsizetype bodyLength = request.header("content-length").value_or("0").toLongLong();
    const qsizetype bodyStart = headEnd + 4;
    if (connection.buffer.size() - bodyStart < bodyLength)
        return; // the rest of the body is still on its way
    request.body = connection.buffer.mid(bodyStart, bodyLength);
    connection.buffer.remove(0, bodyStart + bodyLength);
    answer(connection, std::move(request));
}

// Records the request before choosing the answer, so requests that are unscripted, closed or left
// hanging can be inspected too.
void ScriptedHttpsServer::answer(Connection& connection, RecordedRequest request)
{
    m_requests.push_back(std::move(request));
    connection.done = true;

    ScriptedAnswer reply;
    if (m_script.empty()) {
        ADD_FAILURE() << "scripted HTTPS server: request " << m_requests.back().method.toStdString() << ' '
                      << m_requests.back().target.toStdString() << " has no scripted answer";
        reply = ScriptedAnswer::respond(500, R"({"error":"unscripted request"})");
    } else {
        reply = std::move(m_script.front());
        m_script.pop_front();
    }

    switch (reply.kind) {
    // The socket stays open and silent, so the client runs into its own time-out.
    case ScriptedAnswer::Kind::NeverAnswer:
        return;
    case ScriptedAnswer::Kind::CloseWithoutAnswer:
        connection.socket->disconnectFromHost();
        return;
    case ScriptedAnswer::Kind::Respond:
        break;
    }

    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    if (reply.contentType)
        out += "Content-Type: " + *reply.contentType + "\r\n";
    for (const auto& [name, value] : reply.extraHeaders)
        out += name + ": " + value + "\r\n";
    // A body of 100000 bytes goes out as chunks of 65536 and 34464 bytes, with the sizes in hex as
    // HTTP demands: "10000" and "86a0". An empty body is just the closing zero chunk.
    if (reply.chunked) {
        out += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        constexpr qsizetype kChunk = 64 * 1024;
        for (qsizetype at = 0; at < reply.body.size(); at += kChunk) {
            const QByteArray chunk = reply.body.mid(at, kChunk);
            out += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
        }
        out += "0\r\n\r\n";
    } else {
        out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        out += reply.body;
    }
    connection.socket->write(out);
    connection.socket->disconnectFromHost(); // after the written bytes have gone out
}

} // namespace tesselvoice::test
