/*
 * Answers at once without asking any service: it counts as present, no key counts as locked away,
 * and the watch and session reset do nothing.
 */
#include "plugins/secure_storage/secret_service_presence.h"

namespace tesselvoice::secure_storage {
namespace {

class NoWatch final : public ServiceWatch {};

} // namespace

std::unique_ptr<ServiceWatch> ServiceWatch::start()
{
    return std::make_unique<NoWatch>();
}

QCoro::Task<bool> serviceAnswers(std::chrono::milliseconds /*timeout*/)
{
    co_return true;
}

QCoro::Task<bool> lockedAway(QString /*service*/, QString /*key*/, std::chrono::milliseconds /*timeout*/)
{
    co_return false;
}

void forgetServiceSession() {}

} // namespace tesselvoice::secure_storage
