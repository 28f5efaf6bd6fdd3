// Where the station lives and how it talks to the operator; the program fills
// it for the real window, tests for a window of their own.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

struct StationEnvironment {
    // The station's own folder: Config.ini, Res/ and libovrix.so.
    QString home;
    QString archiver = QStringLiteral("/usr/bin/7z");
    int archiver_timeout_ms = 10000;
    // A modal message to the operator.
    std::function<void(QWidget* parent, const QString& text)> show_message;
    // The package the operator chooses; empty when cancelled.
    std::function<QString(QWidget* parent)> choose_package;
};

// The program's own: its folder, message boxes and the file-open dialog.
StationEnvironment default_environment();
