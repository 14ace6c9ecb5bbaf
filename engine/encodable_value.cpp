/*
 * Finds a map entry by scanning in order, so the first of duplicate text keys wins; misses share
 * one static null.
 */
#include "engine/encodable_value.h"

namespace tesselvoice::engine {

const EncodableValue& EncodableValue::operator[](const QString& key) const
{
    static const EncodableValue null;
    if (const auto* map = getIf<EncodableMap>()) {
        for (const auto& [k, v] : *map) {
            if (const auto* text = k.getIf<QString>(); text && *text == key)
                return v;
        }
    }
    return null;
}

} // namespace tesselvoice::engine
