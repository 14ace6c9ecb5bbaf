/*
 * Translates between Qt's audio types and plain values: devices become id and label pairs, an id
 * leads back to its device, and errors become text. The functions keep no state, so a lookup sees
 * only the list it is given.
 */
#include "plugins/webrtc_media/audio_devices.h"

#include "app/platform/audio_engine.h"

namespace tesselvoice::media {

QAudioFormat voiceFormat()
{
    QAudioFormat format;
    format.setSampleRate(kSampleRate);
    format.setChannelCount(kChannels);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

std::vector<AudioDevice> toAudioDevices(const QList<QAudioDevice>& devices)
{
    std::vector<AudioDevice> result;
    result.reserve(static_cast<size_t>(devices.size()));
    for (const QAudioDevice& device : devices)
        result.push_back({QString::fromUtf8(device.id()), device.description()});
    return result;
}

QAudioDevice findDevice(const QList<QAudioDevice>& devices, const QString& deviceId)
{
    // Undoes the fromUtf8 of toAudioDevices; the two conversions must change together, or ids
    // taken from that list stop matching.
    const QByteArray id = deviceId.toUtf8();
    for (const QAudioDevice& device : devices) {
        if (device.id() == id)
            return device;
    }
    // No match gives a null device, not the system default, so callers can tell by isNull().
    return {};
}

QString describeDevice(const QAudioDevice& device)
{
    QString id = QString::fromUtf8(device.id());
    if (device.description().isEmpty())
        return id;
    // One arg() call fills both places, so a "%2" inside a description is not replaced by the id.
    return QStringLiteral("%1 (%2)").arg(device.description(), id);
}

QString audioErrorText(QAudio::Error error)
{
    switch (error) {
    case QAudio::NoError:
        return QStringLiteral("no error");
    case QAudio::OpenError:
        return QStringLiteral("the device could not be opened");
    case QAudio::IOError:
        return QStringLiteral("reading or writing the device failed");
    case QAudio::UnderrunError:
        return QStringLiteral("the device ran out of data");
    case QAudio::FatalError:
        return QStringLiteral("the audio system is not available");
    }
    return QStringLiteral("unknown audio error");
}

} // namespace tesselvoice::media
