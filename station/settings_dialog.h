// The settings dialog: teaches the station each slot's USB location by
// searching for the one download device plugged into that socket. It works on
// its own copy and writes Config.ini only on OK.
#pragma once

#include "station_config.h"
#include "usb_search.h"

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

#include <array>
#include <functional>

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    using Message = std::function<void(QWidget*, const QString&)>;
    using Search = std::function<std::vector<FoundPort>()>;

    SettingsDialog(const StationConfig& config, Message show_message, QWidget* parent = nullptr,
                   Search search = search_download_ports);

    // Slot n's search (n from 1).
    void search_port(int port);
    // Saves every key it can; the keys it cannot are told.
    void accept() override;

    QLineEdit* location_edit(int port) const { return locations_[static_cast<size_t>(port - 1)]; }
    QLineEdit* path_edit(int port) const { return paths_[static_cast<size_t>(port - 1)]; }
    QPushButton* search_button(int port) const { return searches_[static_cast<size_t>(port - 1)]; }

private:
    void load_record();
    // The slot other than `port` that holds `location`, 0 for none.
    int holder_of(const QString& location, int port) const;

    const StationConfig& config_;
    Message show_message_;
    Search search_;
    std::array<QLineEdit*, PORT_COUNT> locations_{};
    std::array<QLineEdit*, PORT_COUNT> paths_{};
    std::array<QPushButton*, PORT_COUNT> searches_{};
};
