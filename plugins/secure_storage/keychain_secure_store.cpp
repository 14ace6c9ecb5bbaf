#include "plugins/secure_storage/keychain_secure_store.h"

#include "app/platform/failure.h"
#include "plugins/secure_storage/secret_service_presence.h"

#include <QCoroTask>
#include <QPointer>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <memory>
#include <optional>

namespace tesselvoice {
namespace {

using secure_storage::ServiceWatch;

const QString kNotUnlocked = QStringLiteral("Kho bảo mật chưa được mở khóa");
const QString kGone = QStringLiteral("Kho bảo mật đã dừng trước khi trả lời");
const QString kUnanswered = QStringLiteral("Kho bảo mật không trả lời");

/// The first of several ends of a wait. The waiter resumes from the event loop, never inside the
/// signal that ended it (a job's own `finished`, which must not see the job deleted under it).
template <class T>
class FirstOf {
public:
    explicit FirstOf(QObject* context) : m_context(context) {}

    void set(T value)
    {
        if (m_value)
            return;
        m_value = value;
        if (m_waiter && m_context)
            QMetaObject::invokeMethod(
                m_context, [waiter = std::exchange(m_waiter, {})] { waiter.resume(); }, Qt::QueuedConnection);
    }

    /// The awaiter refers to this, so that the coroutine machinery may copy it.
    struct Awaiter {
        FirstOf& first;
        bool await_ready() const { return first.m_value.has_value(); }
        void await_suspend(std::coroutine_handle<> waiter) { first.m_waiter = waiter; }
        T await_resume() const { return *first.m_value; }
    };
    [[nodiscard]] Awaiter wait() { return Awaiter{*this}; }

private:
    QPointer<QObject> m_context;
    std::optional<T> m_value;
    std::coroutine_handle<> m_waiter;
};

} // namespace

KeychainSecureStore::KeychainSecureStore(QString service, Timing timing)
    : m_service(std::move(service)), m_timing(timing)
{
}

KeychainSecureStore::~KeychainSecureStore() = default;

bool KeychainSecureStore::Turn::await_ready()
{
    if (turns.busy)
        return false;
    turns.busy = true;
    return true;
}

KeychainSecureStore::TurnGuard::~TurnGuard()
{
    if (m_turns->waiting.empty()) {
        m_turns->busy = false;
        return;
    }
    // The turn passes straight to the next call, from the event loop.
    const auto next = m_turns->waiting.front();
    m_turns->waiting.pop_front();
    QTimer::singleShot(0, [next] { next.resume(); });
}

QCoro::Task<KeychainSecureStore::Outcome> KeychainSecureStore::run(std::unique_ptr<QKeychain::Job>& job)
{
    // A daemon that goes away, between calls or during one, takes QtKeychain's session with it.
    if (!m_sessionWatch) {
        m_sessionWatch = ServiceWatch::start();
        QObject::connect(m_sessionWatch.get(), &ServiceWatch::gone, m_sessionWatch.get(),
                         [] { secure_storage::forgetServiceSession(); });
    }
    const Timing timing = m_timing;
    const std::shared_ptr<Turns> turns = m_turns;
    co_await Turn{*turns};
    const TurnGuard turn(turns);

    QObject context;
    auto ended = std::make_shared<FirstOf<Outcome>>(&context);
    const auto watch = ServiceWatch::start();
    QObject::connect(watch.get(), &ServiceWatch::gone, &context, [ended] { ended->set(Outcome::Gone); });
    QObject::connect(job.get(), &QKeychain::Job::finished, &context, [ended] { ended->set(Outcome::Finished); });

    QTimer longest;
    longest.setSingleShot(true);
    QObject::connect(&longest, &QTimer::timeout, &context, [ended] { ended->set(Outcome::Unanswered); });

    // While the job waits, the service is asked now and then whether it is still there: a
    // prompt may keep a call waiting for long, a stopped daemon answers nothing at all.
    QTimer check;
    check.setSingleShot(true);
    int misses = 0;
    QObject::connect(&check, &QTimer::timeout, &context, [&, ended, timing] {
        QCoro::connect(secure_storage::serviceAnswers(timing.ping), &context, [&, ended, timing](bool answered) {
            misses = answered ? 0 : misses + 1;
            if (misses >= 2)
                ended->set(Outcome::Unanswered);
            else
                check.start(timing.quiet);
        });
    });

    job->setAutoDelete(false);
    job->start();
    longest.start(timing.longest);
    check.start(timing.quiet);
    const Outcome outcome = co_await ended->wait();
    if (outcome == Outcome::Finished)
        co_return outcome;

    // Given up on. QtKeychain's backend still holds the job and may answer it later; it is
    // deleted then, and never before. Finishing it here lets QtKeychain start its next job.
    QKeychain::Job* const stuck = job.release();
    QObject::disconnect(stuck, nullptr, &context, nullptr);
    stuck->emitFinishedWithError(QKeychain::OtherError, outcome == Outcome::Gone ? kGone : kUnanswered);
    QObject::connect(stuck, &QKeychain::Job::finished, stuck, &QObject::deleteLater);
    co_return outcome;
}

void KeychainSecureStore::fail(Outcome outcome)
{
    throw ServiceError(outcome == Outcome::Gone ? kGone : kUnanswered);
}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    std::unique_ptr<QKeychain::Job> job = std::make_unique<QKeychain::ReadPasswordJob>(m_service);
    job->setKey(key);
    if (const Outcome outcome = co_await run(job); outcome != Outcome::Finished)
        fail(outcome);
    const QKeychain::Error error = job->error();
    if (error == QKeychain::NoError)
        co_return static_cast<QKeychain::ReadPasswordJob&>(*job).textData();
    // A prompt the player dismissed reads as "not found": look whether the entry is there,
    // locked away.
    if (co_await secure_storage::lockedAway(m_service, key, m_timing.ping))
        throw SecureStoreNotUnlocked(kNotUnlocked);
    if (error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    throw ServiceError(job->errorString());
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value)
{
    auto written = std::make_unique<QKeychain::WritePasswordJob>(m_service);
    written->setKey(key);
    written->setTextData(value);
    std::unique_ptr<QKeychain::Job> job = std::move(written);
    if (const Outcome outcome = co_await run(job); outcome != Outcome::Finished)
        fail(outcome);
    if (job->error() == QKeychain::NoError)
        co_return;
    if (co_await secure_storage::lockedAway(m_service, QString(), m_timing.ping))
        throw SecureStoreNotUnlocked(kNotUnlocked);
    throw ServiceError(job->errorString());
}

QCoro::Task<> KeychainSecureStore::remove(QString key)
{
    std::unique_ptr<QKeychain::Job> job = std::make_unique<QKeychain::DeletePasswordJob>(m_service);
    job->setKey(key);
    if (const Outcome outcome = co_await run(job); outcome != Outcome::Finished)
        fail(outcome);
    const QKeychain::Error error = job->error();
    // A locked entry is not removed, and no prompt is shown for it: the job says it succeeded.
    if (co_await secure_storage::lockedAway(m_service, key, m_timing.ping))
        throw SecureStoreNotUnlocked(kNotUnlocked);
    // Removing what is not there leaves the store as asked.
    if (error != QKeychain::NoError && error != QKeychain::EntryNotFound)
        throw ServiceError(job->errorString());
}

} // namespace tesselvoice
