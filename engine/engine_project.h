#pragma once

#include <QString>
#include <QStringList>

namespace tesselvoice::engine {

/// The engine's start-up description: where the application module and its assets are, and the
/// arguments its entry receives.
struct EngineProject {
    QString dataFolder;
    QString modulePath;  // the application module inside the data folder
    QString assetFolder; // the engine's assets inside the data folder
    QStringList entryArguments;

    static constexpr const char* kModuleFileName = "app.so";
    static constexpr const char* kAssetFolderName = "engine_assets";

    static EngineProject fromDataFolder(const QString& folder);
};

} // namespace tesselvoice::engine
