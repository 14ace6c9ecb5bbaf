#pragma once

#include "app/platform/secure_store.h"

#include <QCoroTask>

#include <chrono>
#include <coroutine>
#include <deque>
#include <memory>

namespace QKeychain {
class Job;
}

namespace tesselvoice::secure_storage {
class ServiceWatch;
}

namespace tesselvoice {

/// How long the store waits on the service behind it (see KeychainSecureStore).
struct KeychainStoreTiming {
    /// How long a call may wait without an answer before the store asks the service whether
    /// it is still there (an unlock prompt may rightly keep a call waiting).
    std::chrono::milliseconds quiet{3000};
    /// How long the service may take to answer that question; two unanswered in a row fail
    /// the call.
    std::chrono::milliseconds ping{3000};
    /// A call still waiting after this fails whatever the service says (a prompt left open).
    std::chrono::milliseconds longest{std::chrono::minutes(3)};
};

/// The secure store over QtKeychain, with its default options: no plain-text fallback, ever.
/// Each failure raises ServiceError with QtKeychain's own text; a locked store whose unlock
/// prompt was dismissed raises SecureStoreNotUnlocked.
///
/// Every call ends. QtKeychain runs one job at a time and a job whose service never answers
/// (a daemon stopped, or one that died with its unlock prompt open) would hold every later job
/// behind it for good; a call here fails once the service went away, or stopped answering while
/// the call waited, or after `longest`, and lets QtKeychain go on with the next one. A write or
/// a removal given up on that way may still take effect once the service answers: its request
/// was sent and cannot be called back.
class KeychainSecureStore final : public SecureStore {
public:
    using Timing = KeychainStoreTiming;

    /// Entries are kept under `service` (the Secret Service's "server" attribute, the prefix of
    /// the Windows credential's name).
    explicit KeychainSecureStore(QString service = QStringLiteral("Tessel Voice"), Timing timing = {});
    ~KeychainSecureStore() override;
    KeychainSecureStore(const KeychainSecureStore&) = delete;
    KeychainSecureStore& operator=(const KeychainSecureStore&) = delete;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    /// How a job's wait ended, when the job itself did not say.
    enum class Outcome { Finished, Gone, Unanswered };

    /// Starts `job` and waits for it: its own answer, or a failure of the service. A job that
    /// does not finish is handed over to be deleted once it does (QtKeychain's backend still
    /// holds it).
    QCoro::Task<Outcome> run(std::unique_ptr<QKeychain::Job>& job);
    /// The failure for a wait that did not end with the job's own answer.
    [[noreturn]] static void fail(Outcome outcome);

    /// One call at a time, so that the job a failure gives up on is the one QtKeychain runs.
    /// Shared with the calls on their way, which may end after the store.
    struct Turns {
        bool busy = false;
        std::deque<std::coroutine_handle<>> waiting;
    };
    struct Turn {
        Turns& turns;
        bool await_ready();
        void await_suspend(std::coroutine_handle<> waiter) { turns.waiting.push_back(waiter); }
        void await_resume() {}
    };
    class TurnGuard {
    public:
        explicit TurnGuard(std::shared_ptr<Turns> turns) : m_turns(std::move(turns)) {}
        ~TurnGuard();
        TurnGuard(const TurnGuard&) = delete;
        TurnGuard& operator=(const TurnGuard&) = delete;

    private:
        std::shared_ptr<Turns> m_turns;
    };

    QString m_service;
    Timing m_timing;
    std::shared_ptr<Turns> m_turns = std::make_shared<Turns>();
    std::unique_ptr<secure_storage::ServiceWatch> m_sessionWatch;
};

} // namespace tesselvoice
