#pragma once

// A private PulseAudio server for audio tests (pulse_session.sh beside this file starts it): null
// sinks tv_out and tv_mic_feed and the virtual microphone tv_mic, with tools to record a sink's
// monitor and to play into a sink. Qt Multimedia picks its server once per process, so a test
// program runs one server for all its tests: register PulseEnvironment and use its server().
//
// The null sink's clock runs slow on the test machines (2 s of audio take about 3 s), so wait for
// sample counts, never for wall time; levels through it are exact.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tesselvoice::test {

/// What parec records from one source, gathered on the event loop (wait with waitForSamples).
class PulseRecording {
public:
    PulseRecording(const QProcessEnvironment& environment, const QString& source);
    ~PulseRecording();
    PulseRecording(const PulseRecording&) = delete;
    PulseRecording& operator=(const PulseRecording&) = delete;

    /// Runs the event loop until at least `count` samples are in; false on time-out.
    bool waitForSamples(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// Waits for the first samples: the recording has started once they come.
    bool waitUntilStarted(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    [[nodiscard]] size_t size() const { return m_samples.size(); }
    [[nodiscard]] const std::vector<int16_t>& samples() const { return m_samples; }
    /// Forgets what was recorded so far (keeps recording).
    void clear() { m_samples.clear(); }

private:
    void readAvailable();

    QProcess m_process;
    std::vector<int16_t> m_samples;
    bool m_oddByte = false;
    char m_pending = 0;
};

/// pacat playing raw 48 kHz mono samples into a sink; the playback ends when this is destroyed.
class PulsePlayback {
public:
    PulsePlayback(const QProcessEnvironment& environment, const QString& sink, std::span<const int16_t> samples);
    ~PulsePlayback();
    PulsePlayback(const PulsePlayback&) = delete;
    PulsePlayback& operator=(const PulsePlayback&) = delete;

private:
    QTemporaryFile m_file;
    QProcess m_process;
};

class PulseServer {
public:
    /// Starts the server and points this process at it (PULSE_SERVER; nothing else of the
    /// process's environment changes). Throws std::runtime_error when it fails.
    PulseServer();
    /// Stops the server.
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    /// This process's environment with PULSE_SERVER set: for client processes of this server.
    [[nodiscard]] QProcessEnvironment environment() const { return m_environment; }

    /// Runs pactl with `arguments`; returns its output, throws std::runtime_error on failure.
    QString pactl(const QStringList& arguments) const;
    /// A further 48 kHz mono null sink; returns its module index (for unloadModule).
    int loadNullSink(const QString& name, const QString& description) const;
    /// A further virtual microphone: a null sink `name`_feed and a source `name` reading its monitor.
    std::vector<int> loadVirtualMicrophone(const QString& name, const QString& description) const;
    void unloadModule(int index) const;
    /// Kills the server, as a crash would (its clients lose their connection), and starts it again
    /// at once at the same address, with its devices as at the start. Throws std::runtime_error
    /// when it does not come back.
    void crashAndRestart();

    [[nodiscard]] std::unique_ptr<PulseRecording> record(const QString& source) const;
    [[nodiscard]] std::unique_ptr<PulsePlayback> play(const QString& sink, std::span<const int16_t> samples) const;

private:
    QByteArray startDaemon(); // returns the server's address

    QTemporaryDir m_dir;
    QProcess m_daemon;
    QProcessEnvironment m_environment;
    std::optional<QByteArray> m_savedServer; // this process's own PULSE_SERVER, restored on stop
};

/// The process's one PulseAudio server, started before the first test and stopped after the last:
///     const auto* const pulse = ::testing::AddGlobalTestEnvironment(new PulseEnvironment);
class PulseEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
    /// The running server; only between SetUp and TearDown.
    static PulseServer& server();

private:
    static std::unique_ptr<PulseServer> s_server;
};

} // namespace tesselvoice::test
