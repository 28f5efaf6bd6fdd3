// Praxden: the operator's station. One window for the life of the program.
#include "main_dialog.h"
#include "station_environment.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Praxden"));
    MainDialog dialog(default_environment());
    dialog.exec();
    return 0;
}
