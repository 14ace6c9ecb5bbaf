// An application module whose UI never comes up: its entry builds Root.qml from the asset folder
// when there is one (the test writes one that does not parse), and builds nothing otherwise.
#include "engine/module_api.h"

#include <QDir>
#include <QFileInfo>

extern "C" {

__attribute__((visibility("default"))) void tv_module_registrant(tesselvoice::engine::ModuleContext*) {}

__attribute__((visibility("default"))) void tv_module_main(tesselvoice::engine::ModuleContext* context)
{
    const QString root = QDir(context->assetFolder()).filePath(QStringLiteral("Root.qml"));
    if (QFileInfo::exists(root))
        context->runApp(QUrl::fromLocalFile(root));
}
}
