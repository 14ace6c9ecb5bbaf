#pragma once

// Between the stand-in engine and the test module it loads from data\app.so. The module drives a
// run from commands on its standard input and prints what it sees; the engine adds its own lines
// to the same transcript (the process's standard output).

#include "host/common/method_channel.h"

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace tesselvoice::test::standin {

class ModuleHost {
public:
    virtual ~ModuleHost() = default;
    /// The module's side of the engine's messenger.
    virtual host::BinaryMessenger& messenger() = 0;
    /// The view the module draws into.
    virtual HWND view() = 0;
    virtual const std::vector<std::string>& arguments() = 0;
    /// Runs `task` on the main thread, on a later turn of the message loop. Any thread may call it.
    virtual void post(std::function<void()> task) = 0;
    /// One line of the run's transcript.
    virtual void print(const std::string& line) = 0;
    /// From now on the engine handles this message of the top-level window itself.
    virtual void claimTopLevelMessage(UINT message) = 0;
    /// Runs when the engine shuts the module down.
    virtual void setShutdownHook(std::function<void()> hook) = 0;
    /// Builds the module's UI root in the view, as the entry must; an `error` that is not empty
    /// stands for a root component that fails to build with that error. An entry that returns with
    /// no root built is a failed start, as with the engine.
    virtual void buildRoot(const std::string& error) = 0;
};

using ModuleEntry = void (*)(ModuleHost* host);
inline constexpr char kModuleEntrySymbol[] = "tv_standin_module_main";

} // namespace tesselvoice::test::standin
