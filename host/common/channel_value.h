#pragma once

// A value that crosses a host method channel, in plain C++ for a host that does not link Qt:
// null, bool, 64-bit int, double, UTF-8 text, list, map (kept in the order of its entries).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tesselvoice::host {

class ChannelValue;
using ChannelList = std::vector<ChannelValue>;
using ChannelMap = std::vector<std::pair<ChannelValue, ChannelValue>>;

class ChannelValue {
public:
    using Variant = std::variant<std::monostate, bool, std::int64_t, double, std::string, ChannelList, ChannelMap>;

    ChannelValue() = default;
    ChannelValue(std::nullptr_t) {}
    ChannelValue(bool v) : m_value(v) {}
    ChannelValue(int v) : m_value(std::int64_t{v}) {}
    ChannelValue(std::int64_t v) : m_value(v) {}
    ChannelValue(double v) : m_value(v) {}
    ChannelValue(std::string v) : m_value(std::move(v)) {}
    ChannelValue(const char* v) : m_value(std::string(v)) {}
    ChannelValue(ChannelList v) : m_value(std::move(v)) {}
    ChannelValue(ChannelMap v) : m_value(std::move(v)) {}

    [[nodiscard]] bool isNull() const { return std::holds_alternative<std::monostate>(m_value); }
    template <class T>
    [[nodiscard]] const T* getIf() const
    {
        return std::get_if<T>(&m_value);
    }
    [[nodiscard]] const Variant& variant() const { return m_value; }

    /// The first entry of a map under a text key; nullptr when absent or not a map.
    [[nodiscard]] const ChannelValue* find(std::string_view key) const
    {
        if (const auto* map = getIf<ChannelMap>()) {
            for (const auto& [k, v] : *map) {
                if (const auto* text = k.getIf<std::string>(); text && *text == key)
                    return &v;
            }
        }
        return nullptr;
    }

    bool operator==(const ChannelValue& other) const { return m_value == other.m_value; }

private:
    Variant m_value;
};

} // namespace tesselvoice::host
