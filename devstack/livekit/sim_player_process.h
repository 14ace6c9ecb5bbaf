#pragma once

// Driving simulated players (tv_sim_player) from tests and benchmarks: start one with a signal,
// wait for the lines it reports, send it commands. Also where a test finds the LiveKit server
// that tests/livekit/with_livekit_server.sh started for it.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace tesselvoice::devstack {

struct LiveKitServerEnv {
    QString url;
    QString apiKey;
    QString apiSecret;
    QString pidFile; ///< holds the server's process id, for the cases that stop it

    /// From LIVEKIT_URL, LIVEKIT_API_KEY, LIVEKIT_API_SECRET; nothing when they are not set.
    static std::optional<LiveKitServerEnv> fromEnvironment();
    [[nodiscard]] QString token(const QString& identity,
                                const QString& room = QStringLiteral("gwd-production-main")) const;
    /// Kills the server (SIGKILL: it gets no chance to say goodbye to anyone).
    bool kill() const;
    /// Starts the server again after kill() with the same settings (a fresh server: it knows no
    /// room or participant), and waits until it takes connections.
    bool restart() const;
};

class SimPlayerProcess {
public:
    /// Starts tv_sim_player (found beside the running program) with `arguments` added to the
    /// server's address and credentials and the identity.
    SimPlayerProcess(const LiveKitServerEnv& server, const QString& identity, const QStringList& arguments);
    ~SimPlayerProcess();
    SimPlayerProcess(const SimPlayerProcess&) = delete;
    SimPlayerProcess& operator=(const SimPlayerProcess&) = delete;

    /// Runs the event loop until a line starting with `prefix` arrives after the last one taken;
    /// returns it, or nothing when the time-out passes first or the player exits.
    std::optional<QString> waitForLine(const QString& prefix,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(15));
    /// Forgets the lines reported so far, so the next wait sees only newer ones.
    void skipReported();
    /// Every line reported so far.
    [[nodiscard]] QStringList lines() const { return m_lines; }
    void send(const QString& command);
    /// Asks it to leave and waits for it to end (killed when it does not); true when it ended by
    /// itself with exit code 0.
    bool quit();
    [[nodiscard]] const QString& identity() const { return m_identity; }
    [[nodiscard]] QString errorOutput() const;

private:
    void readLines();

    QString m_identity;
    std::unique_ptr<QProcess> m_process;
    QStringList m_lines;
    qsizetype m_taken = 0;
    QByteArray m_partial;
};

} // namespace tesselvoice::devstack
