#pragma once

#include "app/proximity/player_position.h"

#include <cmath>
#include <limits>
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

/// The Euclidean distance in game units between two positions; NaN when either is missing.
[[nodiscard]] inline double proximityDistance(const std::optional<PlayerPosition>& local,
                                              const std::optional<PlayerPosition>& remote)
{
    if (!local || !remote)
        return std::numeric_limits<double>::quiet_NaN();
    const double dx = local->x - remote->x;
    const double dy = local->y - remote->y;
    const double dz = local->z - remote->z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

/// The playback volume of a remote player heard from `local`, from their Euclidean distance; a
/// missing position, and a distance that is not a number (from NaN or infinite coordinates), are
/// silent.
[[nodiscard]] inline double proximityVolume(const std::optional<PlayerPosition>& local,
                                            const std::optional<PlayerPosition>& remote)
{
    return proximityVolumeAt(proximityDistance(local, remote));
}

/// The loudest a player's own gain may make them: twice the stream's loudness.
inline constexpr double kMaxPlayerGain = 2.0;

/// The one place a gain or a heard volume is brought into range: 0.0 to kMaxPlayerGain, NaN
/// counting as silence.
[[nodiscard]] inline double clampHeardVolume(double volume)
{
    if (!(volume > 0.0)) // NaN too
        return 0.0;
    return volume < kMaxPlayerGain ? volume : kMaxPlayerGain;
}

/// The volume a player is heard at: their proximity volume times their own gain, silent while
/// they are muted or the local player has deafened.
[[nodiscard]] inline double heardVolume(double proximity, double gain, bool muted, bool deafened)
{
    if (muted || deafened)
        return 0.0;
    return clampHeardVolume(proximity * clampHeardVolume(gain));
}

} // namespace tesselvoice
