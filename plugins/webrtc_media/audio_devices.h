#pragma once

// Qt Multimedia devices as the rest of the program sees them: the AudioDevice value (id and label)
// and the one sample format everything here runs at.

#include "app/platform/media_room.h"

#include <QAudio>
#include <QAudioDevice>
#include <QAudioFormat>
#include <QList>

#include <vector>

namespace tesselvoice::media {

/// 48 kHz, mono, signed 16-bit: what the room client sends and receives.
[[nodiscard]] QAudioFormat voiceFormat();

/// One entry per device, in the order given, id = the platform's device id, label = its description.
[[nodiscard]] std::vector<AudioDevice> toAudioDevices(const QList<QAudioDevice>& devices);

/// The device whose id is `deviceId`, or a null QAudioDevice.
[[nodiscard]] QAudioDevice findDevice(const QList<QAudioDevice>& devices, const QString& deviceId);

/// "label (id)" for error texts, or just the id when the label is empty.
[[nodiscard]] QString describeDevice(const QAudioDevice& device);

/// English name of a Qt audio error, for error texts.
[[nodiscard]] QString audioErrorText(QAudio::Error error);

} // namespace tesselvoice::media
