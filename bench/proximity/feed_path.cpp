// The positions feed's whole path at 10,000 players and 10 Hz: a QWebSocketServer on 127.0.0.1
// (TLS with the test CA, in a thread of its own) sends the same message ten times a second, and
// the main thread's processor time is measured per message for
//
//   feed     the program's PositionsFeed (its socket on a thread of its own) handing the message's
//            UTF-8 bytes to the state's handler;
//   qt-text  a plain QWebSocket on the main thread whose text messages (QString) go to the
//            handler as text, the way the feed used to work;
//   handler  the handler alone on the same message's (padded) bytes, with no socket;
//
// in alternating rounds of one run, so that load from elsewhere falls on all alike. The share of
// a core at 10 Hz is the time per message times ten.
//
//   feed_path_bench [players] [rounds] [seconds per round] [paths, e.g. feed,handler]

#include "app/connection/voice_home_page_state.h"
#include "app/proximity/positions_feed.h"
#include "bench/proximity/proximity_scene.h"
#include "tests/support/test_ca.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tesselvoice;

double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

/// Lives in the server thread: sends `message` to every client every 100 ms.
class Sender : public QObject {
public:
    explicit Sender(QByteArray message) : m_message(std::move(message)) {}

    void start(quint16* port)
    {
        m_server = new QWebSocketServer(QStringLiteral("positions"), QWebSocketServer::SecureMode, this);
        m_server->setSslConfiguration(test::TestCa::instance().serverConfiguration());
        if (!m_server->listen(QHostAddress::LocalHost, 0))
            qFatal("no server: %s", qPrintable(m_server->errorString()));
        *port = m_server->serverPort();
        connect(m_server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* socket = m_server->nextPendingConnection()) {
                socket->setParent(this);
                m_clients.push_back(socket);
                connect(socket, &QWebSocket::disconnected, this, [this, socket] {
                    std::erase(m_clients, socket);
                    socket->deleteLater();
                });
            }
        });
        auto* ticks = new QTimer(this);
        ticks->setTimerType(Qt::PreciseTimer);
        connect(ticks, &QTimer::timeout, this, [this] {
            for (QWebSocket* socket : m_clients)
                socket->sendTextMessage(m_text);
        });
        m_text = QString::fromUtf8(m_message);
        ticks->start(100);
    }

private:
    QByteArray m_message;
    QString m_text;
    QWebSocketServer* m_server = nullptr;
    std::vector<QWebSocket*> m_clients;
};

struct Figure {
    double seconds = 0;
    int messages = 0;
};

void waitFor(double seconds)
{
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int players = argc > 1 ? std::stoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 4;
    const double roundSeconds = argc > 3 ? std::stod(argv[3]) : 4.0;
    const QStringList paths = QString::fromLocal8Bit(argc > 4 ? argv[4] : "feed,qt-text,handler").split(u',');

    const QByteArray message = QByteArray::fromStdString(benchmark_scene::sceneMessage(players, 0, 0));
    const auto& ca = test::TestCa::instance();
    const QSslConfiguration client = ca.clientConfiguration();

    QThread serverThread;
    auto* sender = new Sender(message);
    sender->moveToThread(&serverThread);
    serverThread.start();
    quint16 port = 0;
    QMetaObject::invokeMethod(
        sender, [sender, &port] { sender->start(&port); }, Qt::BlockingQueuedConnection);
    const QUrl url(QStringLiteral("wss://127.0.0.1:%1/positions").arg(port));

    auto state = VoiceHomePageState::create({});
    int handled = 0;
    auto handleText = [&](const QString& text) {
        state->_handlePositionsMessage(text);
        ++handled;
    };
    auto handleUtf8 = [&](positions::PaddedUtf8 utf8) {
        state->_handlePositionsMessage(utf8);
        ++handled;
    };

    std::map<std::string, Figure> figures;
    const auto measure = [&](const std::string& name, auto&& run) {
        handled = 0;
        const double before = threadSeconds();
        run();
        auto& figure = figures[name];
        figure.seconds += threadSeconds() - before;
        figure.messages += handled;
    };

    for (int round = 0; round < rounds; ++round) {
        if (paths.contains(QStringLiteral("feed"))) {
            PositionsFeed::Handlers handlers;
            handlers.onText = handleUtf8;
            std::shared_ptr<PositionsFeed> feed;
            feed = PositionsFeed::open(url, client, std::move(handlers));
            waitFor(1.0); // connected and warm
            measure("feed", [&] { waitFor(roundSeconds); });
            feed->abort();
            feed.reset();
            waitFor(0.3);
        }
        if (paths.contains(QStringLiteral("qt-text"))) {
            QWebSocket socket;
            socket.setSslConfiguration(client);
            QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, handleText);
            socket.open(url);
            waitFor(1.0);
            measure("qt-text", [&] { waitFor(roundSeconds); });
            socket.abort();
            waitFor(0.3);
        }
        if (paths.contains(QStringLiteral("handler"))) {
            const QByteArray padded = message + QByteArray(positions::PaddedUtf8::kPadding, '\0');
            measure("handler", [&] {
                for (int i = 0; i < int(roundSeconds * 10); ++i)
                    handleUtf8({std::string_view(padded.constData(), static_cast<size_t>(message.size()))});
            });
        }
    }

    if (state->playerCount() != players)
        std::fprintf(stderr, "the message was not accepted whole (%d of %d players)\n", state->playerCount(), players);
    std::printf("%d players, %.1f MB a message, %d rounds of %.1f s\n", players,
                static_cast<double>(message.size()) / 1e6, rounds, roundSeconds);
    std::printf("%-10s %10s %16s %16s\n", "path", "messages", "main ms/message", "core at 10 Hz");
    for (const auto& [name, figure] : figures) {
        const double perMessage = figure.messages ? figure.seconds / figure.messages : 0;
        std::printf("%-10s %10d %16.3f %15.2f%%\n", name.c_str(), figure.messages, perMessage * 1e3,
                    perMessage * 10 * 100);
    }
    QMetaObject::invokeMethod(
        sender, [sender] { delete sender; }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    return state->playerCount() == players ? 0 : 1;
}
