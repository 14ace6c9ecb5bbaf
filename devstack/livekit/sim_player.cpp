// A simulated player: joins a LiveKit room as a given identity on our own room client, publishes
// a known signal as its microphone (a sine, clicks, or with --speech a recording played over and
// over), and reports on standard output what happens, one line each:
//   joined <identity>           published <track sid>      subscribed-by <track sid>
//   click <monotonic ns>        (with --clicks: when each click was handed to the engine)
//   heard <identity> <tone amplitude> <rms> <samples>   (with --listen, twice a second)
//   left                        failed <error text>
// Commands on standard input, each answered "ok <command>" or "failed <text>": "mute", "unmute",
// "deny" / "allow" (who may subscribe to us), "republish" (a new microphone publication), "quiet"
// (the microphone stays published and sends silence), "talk" (its signal again), "quit" (the end
// of the input is no command).

#include "access_token.h"
#include "plugins/livekit_room/livekit_room_plugin.h"
#include "signal_audio.h"
#include "sim_player_room.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <unistd.h>

using namespace tesselvoice;

namespace {

// Each report goes out through here as one whole line, the unit in which
// SimPlayerProcess::readLines() cuts the output apart again.
void say(const QString& line)
{
    // std::endl rather than '\n', because standard output into a pipe is block-buffered: without
    // the flush a waiting reader would see nothing until the buffer filled.
    std::cout << line.toStdString() << std::endl;
}

struct Options {
    QString url, apiKey, apiSecret, room, identity;
    QString name; // the display name in its token; its identity when none was given
    devstack::Signal signal;
    // Also decides whether any audio is received: run() connects with autoSubscribe off, so
    // without this the player subscribes to nobody.
    bool listen = false;
    double listenFrequency = 440.0;
};

class SimPlayer {
public:
    // m_options is declared first and so initialised first: the engine reads its signal from the
    // member, not from the moved-from parameter, and the room then takes the engine.
    SimPlayer(Options options, livekit::ClientOptions clientOptions)
        : m_options(std::move(options)), m_audio(std::make_shared<devstack::SignalAudioEngine>(m_options.signal)),
          m_room(std::make_unique<devstack::SimPlayerRoom>(m_audio, std::move(clientOptions)))
    {
    }

    QCoro::Task<> run()
    {
        try {
            m_room->setLocalTrackSubscribedHandler([](const QString& sid) { say("subscribed-by " + sid); });
            m_cancel = m_room->listen([this](const RoomEvent& event) { onEvent(event); });
            const QString token = devstack::mintAccessToken(
                {.identity = m_options.identity, .name = m_options.name, .room = m_options.room}, m_options.apiKey,
                m_options.apiSecret);
            co_await m_room->connect(m_options.url, token, RoomOptions{.autoSubscribe = false});
            say("joined " + m_options.identity);
            if (m_options.listen)
                subscribeAll();
            co_await m_room->localParticipant()->setMicrophoneEnabled(true);
            say("published");
            if (m_options.signal.kind == devstack::Signal::Kind::Clicks)
                startClickReports();
            if (m_options.listen)
                startListenReports();
        } catch (const std::exception& e) {
            say("failed " + errorText(e));
            QCoreApplication::exit(1);
        }
    }

    QCoro::Task<> command(QString line)
    {
        try {
            if (line == "mute")
                co_await m_room->localParticipant()->setMicrophoneEnabled(false);
            else if (line == "unmute")
                co_await m_room->localParticipant()->setMicrophoneEnabled(true);
            else if (line == "deny")
                m_room->setSubscriptionPermission(false);
            else if (line == "allow")
                m_room->setSubscriptionPermission(true);
            else if (line == "quiet")
                m_audio->setSignal(devstack::Signal{}); // silence
            else if (line == "talk")
                m_audio->setSignal(m_options.signal);
            else if (line == "republish") {
                co_await m_room->republishMicrophone();
                say("published");
            } else if (line == "quit") {
                co_await m_room->disconnect();
                say("left");
                QCoreApplication::quit();
                co_return;
            }
            say("ok " + line);
        } catch (const std::exception& e) {
            say("failed " + errorText(e));
        }
    }

private:
    void onEvent(const RoomEvent& event)
    {
        if (event.type == RoomEvent::Type::Disconnected)
            say("disconnected");
        // Both events lead to a full rescan instead of handling just the one publication;
        // subscribeAll() passes over those that already have a track, so repeated calls do no
        // harm.
        if (m_options.listen &&
            (event.type == RoomEvent::Type::TrackPublished || event.type == RoomEvent::Type::ParticipantConnected))
            subscribeAll();
        if (event.type == RoomEvent::Type::TrackSubscribed && event.participant) {
            // The room made the track's stream just before raising the event: the newest one.
            const auto streams = m_audio->streams();
            // Overwrites the entry for this identity, so after a republish the "heard" lines
            // measure the new track's stream and not the old one, which stays listed in the engine
            // but gets no more samples.
            if (!streams.empty())
                m_heard[event.participant->identity()] = streams.back();
            say("receiving " + event.participant->identity());
        }
    }

    // Asks for every remote audio publication that has no track yet; needed because the room was
    // joined without automatic subscription.
    void subscribeAll()
    {
        for (const auto& participant : m_room->remoteParticipants())
            for (const auto& publication : participant->audioTrackPublications())
                if (!publication->track())
                    publication->subscribe();
    }

    // The 500 ms period equals the default window of toneAmplitude() and rms(), so each report
    // covers roughly the audio since the one before. A steady sine of amplitude 0.3 that arrived
    // unchanged would read about 0.3000 for the tone and 0.2121 for the rms (0.3 / √2).
    void startListenReports()
    {
        // Owned by the application object, not by the player; it fires only while the event loop
        // runs, and the player lives that long.
        auto* timer = new QTimer(QCoreApplication::instance());
        QObject::connect(timer, &QTimer::timeout, [this] {
            const auto participants = m_room->remoteParticipants();
            for (const auto& participant : participants)
                for (const auto& publication : participant->audioTrackPublications()) {
                    const auto stream = m_heard.find(participant->identity());
                    // Entries in m_heard are never removed, so the track is checked as well: a
                    // publication without one gives no line even if an older stream is still in
                    // the map.
                    if (publication->track() && stream != m_heard.end())
                        say(QStringLiteral("heard %1 %2 %3 %4")
                                .arg(participant->identity())
                                .arg(stream->second->toneAmplitude(m_options.listenFrequency), 0, 'f', 4)
                                .arg(stream->second->rms(), 0, 'f', 4)
                                .arg(stream->second->samplesReceived()));
                }
        });
        timer->start(500);
    }

    // Polls the engine's growing list of click times. The 100 ms period delays only the printing:
    // the times were taken when the frames were handed over.
    void startClickReports()
    {
        auto* timer = new QTimer(QCoreApplication::instance());
        QObject::connect(timer, &QTimer::timeout, [this] {
            const auto clicks = m_audio->clickTimes();
            // m_reportedClicks counts the clicks already printed: with 2 printed and 3 in the
            // list, only clicks[2] is new. Clicks made before the timer started are printed at its
            // first tick.
            for (; m_reportedClicks < clicks.size(); ++m_reportedClicks)
                say(QStringLiteral("click %1").arg(clicks[m_reportedClicks]));
        });
        timer->start(100);
    }

    Options m_options;
    std::shared_ptr<devstack::SignalAudioEngine> m_audio;
    std::unique_ptr<devstack::SimPlayerRoom> m_room;
    CancelListen m_cancel;
    std::map<QString, std::shared_ptr<devstack::RecordingStream>> m_heard; // by identity, the newest track's
    size_t m_reportedClicks = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Simulated Tessel Voice player");
    parser.addHelpOption();
    const QCommandLineOption url("url", "LiveKit server address", "url");
    const QCommandLineOption key("api-key", "API key", "key");
    const QCommandLineOption secret("api-secret", "API secret", "secret");
    const QCommandLineOption room("room", "Room name", "room", "gwd-production-main");
    const QCommandLineOption identity("identity", "Participant identity", "identity");
    const QCommandLineOption name("name", "Display name in the token (default: the identity)", "name");
    const QCommandLineOption sine("sine", "Publish a sine of this frequency (Hz)", "hz");
    const QCommandLineOption syllables("syllables", "Say the sine in syllables of this many ms, pauses as long", "ms");
    const QCommandLineOption pauses("pauses", "With --syllables: pauses of this many ms instead", "ms");
    const QCommandLineOption amplitude("amplitude", "Signal amplitude, of full scale", "a", "0.3");
    const QCommandLineOption clicks("clicks", "Publish a click every this many ms", "ms");
    const QCommandLineOption speech("speech", "Publish this recording over and over (raw 48 kHz mono s16)", "file");
    const QCommandLineOption listen("listen", "Subscribe to everyone and report the level at this frequency", "hz");
    parser.addOptions({url, key, secret, room, identity, name, sine, syllables, pauses, amplitude, clicks, speech,
                       listen});
    parser.process(app);
    if (!parser.isSet(url) || !parser.isSet(key) || !parser.isSet(secret) || !parser.isSet(identity)) {
        std::cerr << "--url, --api-key, --api-secret and --identity are required\n";
        return 2;
    }

    Options options;
    options.url = parser.value(url);
    options.apiKey = parser.value(key);
    options.apiSecret = parser.value(secret);
    options.room = parser.value(room);
    options.identity = parser.value(identity);
    options.name = parser.isSet(name) ? parser.value(name) : options.identity;
    options.signal.amplitude = parser.value(amplitude).toDouble();
    if (parser.isSet(sine)) {
        options.signal.kind = devstack::Signal::Kind::Sine;
        options.signal.frequency = parser.value(sine).toDouble();
        options.signal.syllableMs = parser.value(syllables).toInt();
        options.signal.pauseMs = parser.value(pauses).toInt();
    } else if (parser.isSet(speech)) {
        QFile file(parser.value(speech));
        if (!file.open(QIODevice::ReadOnly) || file.size() < 2) {
            std::cerr << "cannot read the recording " << parser.value(speech).toStdString() << "\n";
            return 2;
        }
        const QByteArray bytes = file.readAll();
        auto samples = std::make_shared<std::vector<int16_t>>(static_cast<size_t>(bytes.size() / 2));
        std::memcpy(samples->data(), bytes.constData(), samples->size() * sizeof(int16_t));
        options.signal.kind = devstack::Signal::Kind::Recording;
        options.signal.recording = std::move(samples);
        if (!parser.isSet(amplitude))
            options.signal.amplitude = 1.0;
    } else if (parser.isSet(clicks)) {
        options.signal.kind = devstack::Signal::Kind::Clicks;
        options.signal.clickIntervalMs = parser.value(clicks).toInt();
    }
    if (parser.isSet(listen)) {
        options.listen = true;
        options.listenFrequency = parser.value(listen).toDouble();
    }

    // The engine library and its log as the program would take them; what the player publishes
    // must arrive as generated, so no echo cancellation or noise suppression.
    auto clientOptions = livekit::clientOptionsFromEnvironment();
    clientOptions.audioProcessing = false;
    SimPlayer player(std::move(options), std::move(clientOptions));
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&player, &input] {
        std::string line;
        if (!std::getline(std::cin, line)) {
            input.setEnabled(false); // no more commands; run until killed
            return;
        }
        player.command(QString::fromStdString(line).trimmed());
    });
    QTimer::singleShot(0, [&player] { player.run(); });
    return app.exec();
}
