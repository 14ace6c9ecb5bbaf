#include "plugins/secure_storage/keychain_secure_store.h"

#include "app/platform/failure.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include <memory>

namespace tesselvoice {
namespace {

// Runs `job` to its end. The job is ours (not auto-deleted), so it lives while it is waited on.
QCoro::Task<> finish(QKeychain::Job& job)
{
    job.setAutoDelete(false);
    job.start();
    co_await qCoro(&job, &QKeychain::Job::finished);
}

} // namespace

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(m_service);
    job->setKey(key);
    co_await finish(*job);
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        throw ServiceError(job->errorString());
    co_return job->textData();
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value)
{
    auto job = std::make_unique<QKeychain::WritePasswordJob>(m_service);
    job->setKey(key);
    job->setTextData(value);
    co_await finish(*job);
    if (job->error() != QKeychain::NoError)
        throw ServiceError(job->errorString());
}

QCoro::Task<> KeychainSecureStore::remove(QString key)
{
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(m_service);
    job->setKey(key);
    co_await finish(*job);
    // Removing what is not there leaves the store as asked.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throw ServiceError(job->errorString());
}

} // namespace tesselvoice
