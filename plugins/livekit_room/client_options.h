#pragma once

#include <QString>

namespace tesselvoice::livekit {

/// Connection settings that the application leaves to the client.
struct ClientOptions {
    QString libraryPath;            ///< the engine library; empty for the default beside the program
    int connectTimeoutMs = 10000;   ///< the engine's own limit on one join attempt
    int disconnectTimeoutMs = 5000; ///< a leave never waits longer than this for the server
    /// Echo cancellation and noise suppression on the microphone. Off for a source whose signal
    /// must arrive as it was made (the simulated players).
    bool audioProcessing = true;
    /// Hands the engine every microphone frame, silent or not, instead of holding back the silence
    /// (for comparisons with the gate).
    bool sendSilence = false;
    /// Lets the engine write its own log to standard error (at RUST_LOG's level); otherwise the
    /// engine logs nothing (the program keeps no log). The engine is set up once per process, by
    /// the first client that loads it, so that client's choice is the one that holds.
    bool engineLog = false;
};

} // namespace tesselvoice::livekit
