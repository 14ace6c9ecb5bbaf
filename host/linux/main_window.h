#pragma once

#include "engine/view_controller.h"
#include "host/linux/hotkey_bridge.h"

#include <QObject>
#include <QSize>
#include <QString>

#include <memory>

namespace tesselvoice::host {

/// The Linux host's main window: the engine's view itself, opened hidden at a logical size and
/// shown once the engine has drawn its first frame. It serves the system-wide hotkey channel.
/// Closing it releases the hotkey and shuts the engine down.
class MainWindow : public QObject {
    Q_OBJECT
public:
    MainWindow(engine::EngineProject project, QString title, QSize logicalSize);
    ~MainWindow() override;

    /// False (with errorString()) when the view cannot be created. The module may still fail to
    /// start afterwards: then failed() is emitted and the window is never shown.
    bool open();
    [[nodiscard]] const QString& errorString() const { return m_error; }
    [[nodiscard]] engine::ViewController* controller() const { return m_controller.get(); }

signals:
    void shown();
    void closed();
    /// The module could not build its UI; errorString() says why in one line.
    void failed();

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void close();
    void fitFrameToScreen();

    engine::EngineProject m_project;
    QString m_title;
    QSize m_logicalSize;
    std::unique_ptr<engine::ViewController> m_controller;
    std::unique_ptr<HotkeyBridge> m_hotkeys;
    QString m_error;
    bool m_frameFitted = false;
};

/// Registers the native plug-in modules with the running engine, in their fixed order.
void registerNativePlugins(engine::ViewController& controller);

} // namespace tesselvoice::host
