// Praxden: the operator's station. One window for the life of the program.
#include "main_dialog.h"
#include "quit_signals.h"
#include "station_environment.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Praxden"));
    // Watched from the start; a signal that comes early is handled once the window runs.
    QuitSignals quit_signals;
    MainDialog dialog(default_environment());
    // As Quit: the window ends every box open over it, stops the engine and
    // ends. Then every event loop still running ends too, a box's or any
    // other, and none started later waits.
    QObject::connect(&quit_signals, &QuitSignals::received, &dialog, [&dialog] {
        dialog.reject();
        QCoreApplication::exit(0);
    });
    dialog.exec();
    return 0;
}
