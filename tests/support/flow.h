#pragma once

// Running coroutine flows to completion inside a test, on the test's own event loop, with a
// watchdog: a flow that never finishes fails the test instead of hanging it.

#include <QCoreApplication>
#include <QCoroTask>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace tesselvoice::test {

using namespace std::chrono_literals;

struct FlowTimedOut : std::runtime_error {
    FlowTimedOut() : std::runtime_error("flow did not finish before the watchdog fired") {}
};

/// Runs the event loop until `task` completes; returns its value or rethrows its error.
/// Throws FlowTimedOut when the watchdog fires first (the task is then abandoned, still running).
template <class T>
T runFlow(QCoro::Task<T> task, std::chrono::milliseconds watchdog = 10s)
{
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    QEventLoop loop;
    bool done = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    auto finish = [](QCoro::Task<T> t, bool& isDone, std::optional<Stored>& out, std::exception_ptr& err,
                     QEventLoop& l) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                out.emplace();
            } else {
                out.emplace(co_await std::move(t));
            }
        } catch (...) {
            err = std::current_exception();
        }
        isDone = true;
        l.quit();
    };
    auto runner = finish(std::move(task), done, value, error, loop);
    if (!done) {
        QTimer::singleShot(watchdog, &loop, [&loop] { loop.exit(1); });
        loop.exec();
    }
    if (!done)
        throw FlowTimedOut();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}

/// Spins the event loop until `condition` holds; false when the watchdog fires first.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds watchdog = 10s)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > watchdog.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

/// Lets queued work run for a while (for "nothing happens" checks after an event).
inline void drainEvents(std::chrono::milliseconds span = 50ms)
{
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace tesselvoice::test
