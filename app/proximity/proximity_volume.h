#pragma once

#include "app/proximity/player_position.h"

#include <cmath>
#include <optional>

namespace tesselvoice {

/// Game units per step of the volume table.
inline constexpr double kDistanceScale = 100.0;

/// The playback volume of a voice `units` game units away: the volume table's step for the scaled
/// distance (units over kDistanceScale). Each bound is inclusive; a scaled distance above 100 and
/// one that is not a number are silent.
[[nodiscard]] inline double proximityVolumeAt(double units)
{
    const double d = units / kDistanceScale;
    // Every comparison with NaN is false, so NaN falls through to silence.
    if (d <= 50)
        return 1.0;
    if (d <= 65)
        return 0.7;
    if (d <= 80)
        return 0.4;
    if (d <= 100)
        return 0.1;
    return 0.0;
}

/// The playback volume of a remote player heard from `local`, from their Euclidean distance; a
/// missing position, and a distance that is not a number (from NaN or infinite coordinates), are
/// silent.
[[nodiscard]] inline double proximityVolume(const std::optional<PlayerPosition>& local,
                                            const std::optional<PlayerPosition>& remote)
{
    if (!local || !remote)
        return 0.0;
    const double dx = local->x - remote->x;
    const double dy = local->y - remote->y;
    const double dz = local->z - remote->z;
    return proximityVolumeAt(std::sqrt(dx * dx + dy * dy + dz * dz));
}

} // namespace tesselvoice
