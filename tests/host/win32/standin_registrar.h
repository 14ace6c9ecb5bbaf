#pragma once

// The stand-in engine's plug-in registrar: a name, and the transcript to say it was registered.

#include <functional>
#include <string>

namespace tesselvoice::engine {

class PluginRegistrar {
public:
    PluginRegistrar(std::string name, std::function<void(const std::string&)> print)
        : m_name(std::move(name)), m_print(std::move(print))
    {
    }
    [[nodiscard]] const std::string& pluginName() const { return m_name; }
    void print(const std::string& line) const { m_print(line); }

private:
    std::string m_name;
    std::function<void(const std::string&)> m_print;
};

} // namespace tesselvoice::engine
