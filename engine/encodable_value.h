#pragma once

#include <QString>

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace tesselvoice::engine {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
/// Maps keep the order in which entries were added (and decoded).
using EncodableMap = std::vector<std::pair<EncodableValue, EncodableValue>>;

/// A value that crosses a method channel: null, bool, 64-bit int, double, UTF-8 text, list, map.
class EncodableValue {
public:
    using Variant = std::variant<std::monostate, bool, std::int64_t, double, QString, EncodableList, EncodableMap>;

    EncodableValue() = default;
    EncodableValue(std::nullptr_t) {}
    EncodableValue(bool v) : m_value(v) {}
    EncodableValue(int v) : m_value(std::int64_t{v}) {}
    EncodableValue(std::int64_t v) : m_value(v) {}
    EncodableValue(double v) : m_value(v) {}
    EncodableValue(QString v) : m_value(std::move(v)) {}
    EncodableValue(const char* v) : m_value(QString::fromUtf8(v)) {}
    EncodableValue(EncodableList v) : m_value(std::move(v)) {}
    EncodableValue(EncodableMap v) : m_value(std::move(v)) {}

    [[nodiscard]] bool isNull() const { return std::holds_alternative<std::monostate>(m_value); }
    template <class T>
    [[nodiscard]] bool is() const
    {
        return std::holds_alternative<T>(m_value);
    }
    template <class T>
    [[nodiscard]] const T& as() const
    {
        return std::get<T>(m_value);
    }
    template <class T>
    [[nodiscard]] const T* getIf() const
    {
        return std::get_if<T>(&m_value);
    }
    [[nodiscard]] const Variant& variant() const { return m_value; }

    /// The value under a text key of a map, or null when absent or not a map.
    [[nodiscard]] const EncodableValue& operator[](const QString& key) const;

    bool operator==(const EncodableValue& other) const { return m_value == other.m_value; }

private:
    Variant m_value;
};

} // namespace tesselvoice::engine
