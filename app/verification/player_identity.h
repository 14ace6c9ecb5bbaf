#pragma once

// The two forms of a player ID: the canonical "123-456-789" form the token service and the
// device-token store see, and the normalised key the proximity mixer matches players by.

#include <QString>

#include <optional>

namespace tesselvoice {

/// "123-456-789" from any text holding exactly nine ASCII digits (whatever else it holds); none
/// otherwise. Digits of other scripts do not count.
[[nodiscard]] std::optional<QString> canonicalOrvaneId(const QString& text);

/// The text trimmed and lower-cased, with everything outside a-z and 0-9 dropped.
[[nodiscard]] QString normalizeIdentity(const QString& text);

} // namespace tesselvoice
