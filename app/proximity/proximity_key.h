#pragma once

#include <QString>

namespace tesselvoice {

/// The key under which the mixer matches players: exactly `normalizeIdentity` of `text`, made in
/// one pass (and without allocating when the text is already a key) for ASCII text, which is what
/// the feed and the room send in practice. Other text goes through `normalizeIdentity` itself.
[[nodiscard]] QString proximityKey(const QString& text);

} // namespace tesselvoice
