/*
 * Turns Qt's audio devices into id and label values and back, and words devices and errors for
 * messages. No state is kept: an id made by toAudioDevices is what findDevice looks up in the list
 * it is given.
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
    // Undoes the fromUtf8 of toAudioDevices, so the comparison is on the bytes Qt reports.
    const QByteArray id = deviceId.toUtf8();
    for (const QAudioDevice& device : devices) {
        if (device.id() == id)
            return device;
    }
    return {};
}

QString describeDevice(const QAudioDevice& device)
{
    QString id = QString::fromUtf8(device.id());
    if (device.description().isEmpty())
        return id;
    // Both values go in through one arg call, so a "%2" inside a description stays plain text.
    return QStringLiteral("%1 (%2)").arg(device.description(), id);
}

QString audioErrorText(QAudio::Error error)
{
    switch (error) {
    case QAudio::NoError:
        return QStringLiteral("không có lỗi");
    case QAudio::OpenError:
        return QStringLiteral("không mở được thiết bị");
    case QAudio::IOError:
        return QStringLiteral("đọc hoặc ghi thiết bị bị lỗi");
    case QAudio::UnderrunError:
        return QStringLiteral("thiết bị hết dữ liệu");
    case QAudio::FatalError:
        return QStringLiteral("hệ thống âm thanh không khả dụng");
    }
    // Placed after the switch so that an error value without a case still gets a text.
    return QStringLiteral("lỗi âm thanh không rõ");
}

} // namespace tesselvoice::media
