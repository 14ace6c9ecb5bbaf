/*
 * Runs the platform service registrations against an engine and checks what they leave behind. The
 * tests build an engine, with or without a secure store among its host services, pass the
 * registrations through one helper that captures their printed output, and then compare the
 * failure count, the text and the services that can be found. The host's store has to be provided
 * before the registrations run, since the secure storage one fails without it. A failure is
 * expected to cost one printed line and one service while the others still register.
 */
#include "app/platform/service_keys.h"
#include "app/screens/module_services.h"
#include "app/screens/platform_services.h"
#include "engine/engine.h"
#include "plugins/secure_storage/keychain_secure_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

using namespace tesselvoice;

namespace {

// Hands the printed text back as the result and the failure count through `failed`, so a test can
// check both from one run.
QString runAndCapture(engine::ModuleContext& context, const std::vector<ServiceRegistration>& registrations,
                      int& failed)
{
    std::FILE* out = std::tmpfile();
    failed = registerPlatformServices(context, registrations, out);
    // The writes left the position at the end of the file; without going back, the loop below
    // would read nothing.
    std::rewind(out);
    QByteArray text;
    char buffer[512];
    // fread returns 0 at the end, which stops the loop; a last block shorter than the buffer adds
    // just its n bytes.
    while (const size_t n = std::fread(buffer, 1, sizeof buffer, out))
        text.append(buffer, static_cast<qsizetype>(n));
    std::fclose(out);
    return QString::fromUtf8(text);
}

/// An engine whose host registered its secure store, as the host program's plug-in does.
struct HostedEngine {
    engine::Engine engine{engine::EngineProject::fromDataFolder(QStringLiteral("/nonexistent"))};
    // Kept as a member so that a test can check that the module got this very object, not an equal
    // one.
    std::shared_ptr<SecureStore> hostStore = std::make_shared<KeychainSecureStore>();
    HostedEngine() { engine.hostServices().provide(kSecureStoreService, hostStore); }
};

TEST(PlatformServices, AllFourRegisterInOrder)
{
    HostedEngine hosted;
    engine::Engine& engine = hosted.engine;
    const auto registrations = platformServiceRegistrations();
    ASSERT_EQ(registrations.size(), 4u);
    EXPECT_EQ(registrations[0].name, "device information");
    EXPECT_EQ(registrations[1].name, "secure storage");
    EXPECT_EQ(registrations[2].name, "application data folders");
    EXPECT_EQ(registrations[3].name, "key-value preferences");

    // Starts at a value no count can have, so the 0 below must have been written by the call.
    int failed = -1;
    const QString output = runAndCapture(engine, registrations, failed);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(output.isEmpty()) << output.toStdString();
    EXPECT_NE(engine.moduleServices().find(kDeviceInfoService), nullptr);
    EXPECT_EQ(engine.moduleServices().find(kModuleSecureStoreService), hosted.hostStore)
        << "the module uses the host's store itself";
    EXPECT_NE(engine.moduleServices().find(kAppFoldersService), nullptr);
    EXPECT_NE(engine.moduleServices().find(kPreferencesService), nullptr);
}

TEST(PlatformServices, WithoutTheHostsSecureStoreThatRegistrationFailsWithOneLine)
{
    engine::Engine engine(engine::EngineProject::fromDataFolder(QStringLiteral("/nonexistent")));
    int failed = -1;
    const QString output = runAndCapture(engine, platformServiceRegistrations(), failed);
    EXPECT_EQ(failed, 1);
    // One line break in all means the service's name and the reason below share a line.
    EXPECT_EQ(output.count(u'\n'), 1) << output.toStdString();
    EXPECT_TRUE(output.contains("the secure storage service failed to register")) << output.toStdString();
    EXPECT_TRUE(output.contains("chương trình chủ không đăng ký kho bảo mật")) << output.toStdString();
    EXPECT_NE(engine.moduleServices().find(kPreferencesService), nullptr);
}

TEST(PlatformServices, AFailingRegistrationPrintsOneLineAndTheRestStillRun)
{
    HostedEngine hosted;
    engine::Engine& engine = hosted.engine;
    auto registrations = platformServiceRegistrations();
    // Index 1 is secure storage. The line break inside the message must come out as a space, or
    // the failure would take two lines.
    registrations[1].registerService = [](engine::ModuleContext&) { throw std::runtime_error("keyring\nlocked"); };

    int failed = -1;
    const QString output = runAndCapture(engine, registrations, failed);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(output.count(u'\n'), 1) << output.toStdString();
    EXPECT_TRUE(output.contains("secure storage")) << output.toStdString();
    EXPECT_TRUE(output.contains("keyring locked")) << output.toStdString();
    // The host did provide a store here, so the null comes from the replaced registration.
    EXPECT_EQ(engine.moduleServices().find(kModuleSecureStoreService), nullptr);
    EXPECT_NE(engine.moduleServices().find(kAppFoldersService), nullptr);
    EXPECT_NE(engine.moduleServices().find(kPreferencesService), nullptr);
}

} // namespace
