#pragma once

// What the store can learn about the service behind QtKeychain, beyond a job's own answer:
// whether it still answers, whether it went away, and whether what a job could not reach is
// locked. On Linux that is the Secret Service on the session bus; elsewhere QtKeychain's calls
// answer by themselves and there is nothing more to ask.

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

namespace tesselvoice::secure_storage {

/// Tells when the service that owns the store's name lets it go (the daemon ended or was
/// replaced), each time it does, on the thread that made the watch.
class ServiceWatch : public QObject {
    Q_OBJECT
public:
    static std::unique_ptr<ServiceWatch> start();
    ~ServiceWatch() override = default;

signals:
    void gone();

protected:
    ServiceWatch() = default;
};

/// Whether the service answers a ping within `timeout`. True where there is no service to ask
/// (none on the bus, no bus, another platform): only one that is there and silent is false.
QCoro::Task<bool> serviceAnswers(std::chrono::milliseconds timeout);

/// Whether an entry that QtKeychain keeps under `service` and `key` exists but lies in a locked
/// collection, or, with an empty key, whether the collection new entries go to is locked. False
/// when the service does not say.
QCoro::Task<bool> lockedAway(QString service, QString key, std::chrono::milliseconds timeout);

/// Drops what QtKeychain's backend keeps of its last connection to the service (a session with
/// a daemon that has since gone), so the next call starts afresh.
void forgetServiceSession();

} // namespace tesselvoice::secure_storage
