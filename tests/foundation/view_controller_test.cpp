// The engine's embedding interface with the real application module loaded in-process.
#include "app/platform/service_keys.h"
#include "app/screens/module_services.h"
#include "engine/engine.h"
#include "engine/method_channel.h"
#include "engine/view_controller.h"
#include "plugins/secure_storage/keychain_secure_store.h"
#include "tests/support/event_counter.h"
#include "tests/support/flow.h"

#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QWindow>

#include <gtest/gtest.h>

using namespace tesselvoice::engine;
using namespace tesselvoice::test;

namespace {

// TV_DATA_DIR is a string literal set by the build. The tests that use it need the built
// application module in that folder.
EngineProject builtProject()
{
    return EngineProject::fromDataFolder(QStringLiteral(TV_DATA_DIR));
}

TEST(ViewController, StartsTheModuleAndDrawsAFirstFrameWhileHidden)
{
    // Asserted step by step, since without an engine there is no view and the calls below would
    // have nothing to act on.
    ViewController controller(1280, 720, builtProject());
    ASSERT_TRUE(controller.hasEngine()) << controller.errorString().toStdString();
    ASSERT_TRUE(controller.hasView());
    EXPECT_NE(controller.nativeWindow(), WId{});

    int frames = 0;
    // Set before the redraw is asked for, so that the first frame cannot pass unnoticed.
    controller.setNextFrameCallback([&] { ++frames; });
    controller.forceRedraw();
    ASSERT_TRUE(waitUntil([&] { return frames == 1; }));
    EXPECT_FALSE(controller.view()->isVisible()) << "the host decides when to show the window";
    // Asks for another frame after the callback has been used up; a callback that stayed installed
    // would raise the count to 2.
    controller.forceRedraw();
    drainEvents();
    EXPECT_EQ(frames, 1) << "the callback runs once";
}

TEST(ViewController, HostAndModuleTalkOverTheMessenger)
{
    ViewController controller(1280, 720, builtProject());
    ASSERT_TRUE(controller.hasEngine());
    controller.forceRedraw(); // the module's root (and its channel handlers) come with the first turn
    MethodChannel hotkey(controller.messenger(), QStringLiteral("tesselvoice/windows_hotkey"));
    MethodResult answer;
    // Until the module has set its handler, the call is answered as not implemented. The loop
    // therefore asks again with a new call each time and stops at any other kind of answer.
    ASSERT_TRUE(waitUntil([&] {
        answer = runFlow(hotkey.call(QStringLiteral("hotkeyPressed")));
        return answer.kind != MethodResult::Kind::NotImplemented;
    }));
    // The loop above would also stop at an Error, so success is checked separately.
    EXPECT_EQ(answer.kind, MethodResult::Kind::Success);
}

TEST(ViewController, PlatformQueries)
{
    ViewController controller(640, 480, builtProject());
    ASSERT_TRUE(controller.hasView());
    // An empty optional means the controller offers no result of its own for the message, which
    // leaves the rest of the handling to the host.
    EXPECT_EQ(controller.handleTopLevelWindowProc(nullptr, 0x001D /* WM_FONTCHANGE */, 0, 0), std::nullopt);
    const QScreen* screen = QGuiApplication::primaryScreen();
    // 96 dots per inch is a scale of 100 percent, so a screen with a device pixel ratio of 1.5
    // gives 144.
    EXPECT_DOUBLE_EQ(ViewController::monitorDpi(screen), 96.0 * screen->devicePixelRatio());
    EXPECT_EQ(controller.registrarForPlugin(QStringLiteral("secure_storage")).pluginName(), "secure_storage");
}

TEST(ViewController, AFontReloadReachesTheViewAsAnApplicationFontChange)
{
    ViewController controller(640, 480, builtProject());
    ASSERT_TRUE(controller.hasView());
    EventCounter spy(QEvent::ApplicationFontChange);
    controller.view()->installEventFilter(&spy);
    // Kept for comparison: setting a different application font would also announce a change, but
    // must not be how the reload does it.
    const QFont before = QGuiApplication::font();
    controller.reloadSystemFonts();
    drainEvents();
    EXPECT_EQ(spy.count, 1) << "the view's items are told to resolve their fonts again";
    EXPECT_EQ(QGuiApplication::font(), before) << "the application font itself is left alone";
    EXPECT_TRUE(controller.hasView());

    // The Windows host embeds the view in a window of its own, where it is no top-level window.
    QWindow host;
    // Once it has a parent, the view is no longer among the application's top-level windows, so a
    // reload that told only those would miss it.
    controller.view()->setParent(&host);
    // Cleared so that the count below belongs to the second reload alone.
    spy.count = 0;
    controller.reloadSystemFonts();
    drainEvents();
    EXPECT_EQ(spy.count, 1) << "an embedded view is told too";
    // The view has to leave its parent before the end of the test. The parent was declared last
    // and is destroyed first, and a QWindow deletes its children, so the controller would be left
    // with a deleted view.
    controller.view()->setParent(nullptr);
}

TEST(ViewController, WhatTheModuleSaysOnItsWayOutReachesTheHost)
{
    // Outlives the block below, because the controller's destruction at the end of that block
    // still adds to it.
    QStringList received;
    {
        ViewController controller(1280, 720, builtProject());
        ASSERT_TRUE(controller.hasEngine());
        MethodChannel hotkey(controller.messenger(), QStringLiteral("tesselvoice/windows_hotkey"));
        // The page's state is up once it answers the host.
        ASSERT_TRUE(waitUntil([&] {
            return runFlow(hotkey.call(QStringLiteral("hotkeyPressed"))).kind == MethodResult::Kind::Success;
        }));
        // Set only after the page has answered, so calls made before that are not recorded. The
        // channel object is destroyed before the controller, so the handler has to stay with the
        // messenger to hear what is said during shutdown.
        hotkey.setMethodCallHandler([&](const MethodCall& call, const MethodChannel::Reply& reply) {
            received << call.method;
            reply(MethodResult::success());
        });
    }
    // A "register" of a remembered hotkey may come first; the page's last word is "unregister".
    EXPECT_EQ(received.count(QStringLiteral("unregister")), 1) << received.join(u' ').toStdString();
    // value() gives an empty string for an index out of range, so an empty list fails the
    // comparison instead of stopping the program.
    EXPECT_EQ(received.value(received.size() - 1), QStringLiteral("unregister"));
}

TEST(ViewController, TheModuleRunsAfterTheHostHasRegisteredItsPlugins)
{
    // Declared before the engine, which is given a pointer to it, and so destroyed after it.
    QQuickWindow view;
    Engine engine(builtProject());
    ASSERT_TRUE(engine.start(&view)) << engine.errorString().toStdString();
    // Checked before the loop turns: the module's entry waits for a later turn, which leaves the
    // host time to provide its services.
    EXPECT_FALSE(engine.entryRan()) << "none of the module's code runs inside start";
    EXPECT_EQ(engine.rootItem(), nullptr);

    // What the host's secure storage plug-in does once the engine has started.
    auto store = std::make_shared<tesselvoice::KeychainSecureStore>();
    // Has to happen between start and the next turn of the loop, since the module's registrant
    // looks for the store when it runs.
    engine.hostServices().provide(tesselvoice::kSecureStoreService, store);

    ASSERT_TRUE(waitUntil([&] { return engine.entryRan(); }));
    // The cast gives both sides the same pointer type; the comparison is by identity, so a copy of
    // the store would not pass.
    EXPECT_EQ(engine.moduleServices().find(tesselvoice::kModuleSecureStoreService),
              std::shared_ptr<tesselvoice::SecureStore>(store))
        << "the module's registrant found the host's store";
    EXPECT_NE(engine.rootItem(), nullptr) << "the entry built the root in the same turn";
}

TEST(ViewController, WithoutAModuleThereIsNoEngine)
{
    // A missing module does not throw. The controller is still constructed, and the failure shows
    // in the absent engine and view and in the error text.
    ViewController controller(1280, 720, EngineProject::fromDataFolder(QStringLiteral("/nonexistent/data")));
    EXPECT_FALSE(controller.hasEngine());
    EXPECT_FALSE(controller.hasView());
    EXPECT_TRUE(controller.errorString().contains(QLatin1String("application module not found")));
}

} // namespace
