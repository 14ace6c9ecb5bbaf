// An application module for the Linux host's test: it asks for G (no modifiers, as the program's
// default binding) system-wide as soon as it runs, says what the host answered, and prints each "hotkeyPressed" it is
// sent. Its UI is the Root.qml the test puts in the asset folder.
#include "engine/method_channel.h"
#include "engine/module_api.h"

#include <QDir>

#include <cstdio>
#include <memory>

namespace {
std::unique_ptr<tesselvoice::engine::MethodChannel> g_channel;

void say(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}
} // namespace

extern "C" {

__attribute__((visibility("default"))) void tv_module_registrant(tesselvoice::engine::ModuleContext*) {}

__attribute__((visibility("default"))) void tv_module_main(tesselvoice::engine::ModuleContext* context)
{
    using namespace tesselvoice::engine;
    context->runApp(QUrl::fromLocalFile(QDir(context->assetFolder()).filePath(QStringLiteral("Root.qml"))));
    g_channel = std::make_unique<MethodChannel>(context->messenger(), QStringLiteral("tesselvoice/windows_hotkey"));
    g_channel->setMethodCallHandler([](const MethodCall& call, const MethodChannel::Reply& reply) {
        say(QStringLiteral("call ") + call.method);
        reply(MethodResult::success());
    });
    g_channel->invokeMethod(QStringLiteral("register"),
                            EncodableMap{{QStringLiteral("keyCode"), QStringLiteral("keyG")},
                                         {QStringLiteral("modifiers"), EncodableValue()}},
                            [](const MethodResult& result) {
                                say(result.kind == MethodResult::Kind::Success
                                        ? QStringLiteral("register: success")
                                        : QStringLiteral("register: %1 %2").arg(result.errorCode, result.errorMessage));
                            });
}
}
