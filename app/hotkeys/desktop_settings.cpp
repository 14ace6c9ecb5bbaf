#include "app/hotkeys/desktop_settings.h"

#include "app/platform/failure.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

namespace tesselvoice {

DesktopSettingsLocation DesktopSettingsLocation::fromEnvironment()
{
    DesktopSettingsLocation location;
    if (qEnvironmentVariableIsSet("APPDATA"))
        location.appData = qEnvironmentVariable("APPDATA");
#ifdef Q_OS_WIN
    location.fallbackFolder = QDir::currentPath();
#else
    const QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    location.fallbackFolder = configHome.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : configHome;
#endif
    return location;
}

QString DesktopSettingsLocation::filePath() const
{
#ifdef Q_OS_WIN
    const QString separator = QStringLiteral("\\");
#else
    const QString separator = QStringLiteral("/");
#endif
    const QString base = appData && !appData->isEmpty() ? *appData : fallbackFolder;
    if (base.isEmpty())
        return {}; // no folder is known: nothing is read or stored
    return base + separator + QStringLiteral("TesselVoice") + separator + QStringLiteral("settings.json");
}

void SettingsUpdateLock::Guard::release()
{
    if (auto* lock = std::exchange(m_lock, nullptr))
        lock->unlock();
}

bool SettingsUpdateLock::Awaiter::await_ready()
{
    if (lock.m_held)
        return false;
    lock.m_held = true;
    return true;
}

void SettingsUpdateLock::unlock()
{
    if (m_waiters.empty()) {
        m_held = false;
        return;
    }
    // The lock passes straight to the next cycle, which runs until its first wait.
    const auto next = m_waiters.front();
    m_waiters.pop_front();
    next.resume();
}

namespace {

DesktopSettings readNow(const QString& path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return DesktopSettings::object();
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return DesktopSettings::object();
    // A byte-order mark is not part of the JSON text.
    const auto text = bytes.startsWith("\xEF\xBB\xBF") ? bytes.sliced(3) : bytes;
    DesktopSettings parsed = DesktopSettings::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object())
        return DesktopSettings::object();
    return parsed;
}

QString writeNow(const QString& path, const QByteArray& content)
{
    if (path.isEmpty())
        return QStringLiteral("no folder for the settings file is known");
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return QStringLiteral("Cannot create the folder %1").arg(QDir::toNativeSeparators(folder));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    // Flushed and checked here: QSaveFile's commit looks only at errors of its own writes, and a
    // buffered write that fails in the flush (a full disk) would otherwise be renamed over the
    // old file, empty.
    if (file.write(content) != content.size() || !file.flush()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return reason;
    }
    if (!file.commit())
        return file.errorString();
    return {};
}

} // namespace

QCoro::Task<DesktopSettings> readDesktopSettings(QString path)
{
    // The future is a named local: GCC 12 destroys a temporary of a co_await expression twice.
    auto reading = QtConcurrent::run([path] { return readNow(path); });
    DesktopSettings settings = co_await reading;
    co_return settings;
}

QCoro::Task<> writeDesktopSettings(QString path, DesktopSettings settings)
{
    // Invalid UTF-8 cannot come from the program's own texts; a stray byte read from an old file
    // is written as U+FFFD rather than failing the write.
    const std::string text = settings.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const QByteArray content(text.data(), static_cast<qsizetype>(text.size()));
    auto writing = QtConcurrent::run([path, content] { return writeNow(path, content); });
    const QString failure = co_await writing;
    if (!failure.isEmpty())
        throw ServiceError(QStringLiteral("Không lưu được cài đặt: ") + failure);
}

} // namespace tesselvoice
