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
    QObject::connect(&quit_signals, &QuitSignals::received, &dialog, &MainDialog::reject);
    dialog.exec();
    return 0;
}
