// The settings dialog: teaches the station each slot's USB location by
// searching for the one download device plugged into that socket. It works on
// its own copy and writes Config.ini only on OK.
#pragma once

#include "station_config.h"

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

#include <array>
#include <functional>

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    using Message = std::function<void(QWidget*, const QString&)>;

    SettingsDialog(const StationConfig& config, Message show_message, QWidget* parent = nullptr);

    // Slot n's search (n from 1).
    void search_port(int port);
    void accept() override;

    QLineEdit* location_edit(int port) const { return locations_[static_cast<size_t>(port - 1)]; }
    QLineEdit* path_edit(int port) const { return paths_[static_cast<size_t>(port - 1)]; }
    QPushButton* search_button(int port) const { return searches_[static_cast<size_t>(port - 1)]; }

private:
    void load_record();

    const StationConfig& config_;
    Message show_message_;
    std::array<QLineEdit*, PORT_COUNT> locations_{};
    std::array<QLineEdit*, PORT_COUNT> paths_{};
    std::array<QPushButton*, PORT_COUNT> searches_{};
};
