#pragma once

// The whole program in a benchmark's own process, composed as the host composes it: the engine
// with the real application module (data/app.so) in a window, the plug-ins registered as the host
// registers them, the window shown after its first frame; then signed in through the page's own
// properties and invokables, as the screen's controls do. For the benchmarks that measure the
// program from inside (its memory, its main thread's processor time).

#include "engine/view_controller.h"
#include "plugins/livekit_room/livekit_room_plugin.h"
#include "plugins/secure_storage/secure_storage_plugin.h"
#include "plugins/webrtc_media/webrtc_media_plugin.h"
#include "tests/support/flow.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <utility>

namespace tesselvoice::bench {

class ComposedProgram {
public:
    /// Chooses the scene graph as the host does: software unless the environment asks for another.
    /// Call once the application exists, before start().
    static void chooseSceneGraph()
    {
        engine::ViewController::selectSceneGraph(!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") ||
                                                 !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"));
    }
    [[nodiscard]] static bool sceneGraphChosenInEnvironment()
    {
        return !qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") || !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND");
    }

    /// Composes the program in a 1280×720 window and waits for its first frame and its page; the
    /// service it talks to comes from TESSELVOICE_SERVICE_HOST and TESSELVOICE_CA_FILE, read when
    /// the module starts. False, with the reason in error(), when any of it fails.
    bool start(const QString& dataFolder)
    {
        using namespace std::chrono_literals;
        m_controller =
            std::make_unique<engine::ViewController>(1280, 720, engine::EngineProject::fromDataFolder(dataFolder));
        if (!m_controller->hasEngine())
            return fail(m_controller->errorString());
        const std::pair<const char*, void (*)(engine::PluginRegistrar*)> plugins[] = {
            {"secure_storage", &RegisterSecureStoragePlugin},
            {"webrtc_media", &RegisterWebrtcMediaPlugin},
            {"livekit_room", &RegisterLivekitRoomPlugin},
        };
        for (const auto& [name, registerPlugin] : plugins) {
            auto registrar = m_controller->registrarForPlugin(QString::fromLatin1(name));
            registerPlugin(&registrar);
        }
        bool shown = false;
        m_controller->setNextFrameCallback([this, &shown] {
            m_controller->view()->show();
            shown = true;
        });
        m_controller->forceRedraw();
        if (!test::waitUntil([&] { return shown; }, 20s))
            return fail(QStringLiteral("no first frame"));
        QObject* page = nullptr;
        test::waitUntil([&] {
            // The module's root is a child item of the view, not a QObject child.
            for (QQuickItem* root : m_controller->view()->contentItem()->childItems()) {
                if (!page)
                    page = root->findChild<QObject*>(QStringLiteral("voiceHomePage"));
            }
            return page && page->property("pageState").value<QObject*>();
        });
        m_state = page ? page->property("pageState").value<QObject*>() : nullptr;
        return m_state ? true : fail(QStringLiteral("no home page"));
    }

    /// Asks for a code for the player 123-456-789, enters what `whispered` gives once it gives
    /// anything, and connects; false, with the status line in error(), when any step does not
    /// come within its time.
    bool signIn(const std::function<QString()>& whispered)
    {
        using namespace std::chrono_literals;
        m_state->property("identityController").value<QObject*>()->setProperty("text", QStringLiteral("123456789"));
        QMetaObject::invokeMethod(m_state, "requestVoiceCode");
        if (!test::waitUntil([&] { return !whispered().isEmpty(); }, 20s))
            return fail(QStringLiteral("no code: ") + statusText());
        m_state->property("codeController").value<QObject*>()->setProperty("text", whispered());
        QMetaObject::invokeMethod(m_state, "connectVoice", Q_ARG(bool, false));
        if (!test::waitUntil([&] { return connected(); }, 30s))
            return fail(QStringLiteral("not connected: ") + statusText());
        return true;
    }

    /// Leaves the room and waits until the page says so.
    void leave()
    {
        using namespace std::chrono_literals;
        QMetaObject::invokeMethod(m_state, "leaveVoice");
        test::waitUntil([&] { return !connected(); }, 20s);
    }

    [[nodiscard]] bool connected() const { return m_state->property("connected").toBool(); }
    /// The players the feed's last message listed.
    [[nodiscard]] int playerCount() const { return m_state->property("playerCount").toInt(); }
    [[nodiscard]] QString statusText() const { return m_state->property("statusText").toString(); }
    [[nodiscard]] engine::ViewController& controller() const { return *m_controller; }
    [[nodiscard]] const QString& error() const { return m_error; }

private:
    bool fail(const QString& why)
    {
        m_error = why;
        return false;
    }

    std::unique_ptr<engine::ViewController> m_controller;
    QObject* m_state = nullptr;
    QString m_error;
};

} // namespace tesselvoice::bench
