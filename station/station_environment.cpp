/*
 * Fills the environment for the real program: the executable's folder as home, an information box
 * for messages, and a file dialog that shows zip files first. The archiver and its timeout keep
 * their defaults.
 */
#include "station_environment.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>

StationEnvironment default_environment()
{
    StationEnvironment env;
    env.home = QCoreApplication::applicationDirPath();
    env.show_message = [](QWidget* parent, const QString& text) {
        QMessageBox::information(parent, QStringLiteral("Praxden"), text);
    };
    env.choose_package = [](QWidget* parent) {
        return QFileDialog::getOpenFileName(parent, QString(), QString(),
                                            QStringLiteral("SoftWare Files(*.zip);;AllFiles(*)"));
    };
    return env;
}
