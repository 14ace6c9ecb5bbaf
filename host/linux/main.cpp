// tessel_voice on Linux: opens the main window with the engine and the application module from the
// "data" folder beside the program, and runs until the window is closed.
#include "host/linux/allocator_arenas.h"
#include "host/linux/main_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    // Qt's platform plug-in can start threads while QGuiApplication is built, so the limit has to
    // come before it.
    tesselvoice::host::limitAllocatorArenas();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("TesselVoice"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Tessel Voice"));
    // The window tears down in a queued step after its close event; quitting with the last window
    // could end the loop before that step runs. The exit comes from closed() instead.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    tesselvoice::engine::ViewController::selectSceneGraph(!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") ||
                                                          !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"));

    auto project = tesselvoice::engine::EngineProject::fromDataFolder(
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data")));
    // The first argument is the program's own name, which the module is not given.
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    project.entryArguments = arguments;

    tesselvoice::host::MainWindow window(project, QStringLiteral("Tessel Voice"), QSize(1280, 720));
    if (!window.open()) {
        std::fprintf(stderr, "tessel_voice: %s\n", qPrintable(window.errorString()));
        return 1;
    }
    QObject::connect(&window, &tesselvoice::host::MainWindow::closed, &app, [] { QCoreApplication::exit(0); });
    // The window still holds its controller when exec() returns 1 here. Its destructor then emits
    // closed(), but exit(0) no longer changes a result already returned.
    QObject::connect(&window, &tesselvoice::host::MainWindow::failed, &app, [&window] {
        std::fprintf(stderr, "tessel_voice: %s\n", qPrintable(window.errorString()));
        QCoreApplication::exit(1);
    });
    return QGuiApplication::exec();
}
