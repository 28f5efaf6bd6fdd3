// The station's main window: the twenty port slots, the package selector,
// Start All, BACK and Quit, the two download options and the settings menu.
// It binds the engine when it opens and handles the engine's events on the
// GUI thread.
#pragma once

#include "device_events.h"
#include "engine_bridge.h"
#include "engine_documents.h"
#include "engine_library.h"
#include "package_scan.h"
#include "port_slots.h"
#include "slot_model.h"
#include "station_config.h"
#include "station_environment.h"

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <functional>
#include <memory>

class MainDialog : public QDialog {
    Q_OBJECT
public:
    explicit MainDialog(StationEnvironment env, QWidget* parent = nullptr);
    ~MainDialog() override;

    // Quit, the Escape key and closing the window: the engine is stopped and
    // the window ends.
    void reject() override;

    PortSlots* port_slots() const { return slots_; }
    const PortTable& port_table() const { return model_->port_table(); }
    const FactoryGroups& factory_groups() const { return groups_; }
    EngineBridge* bridge() const { return bridge_; }
    bool scanning() const { return scan_->running(); }

private:
    void build();
    void bind_engine();
    void load_settings_to_dialog();
    void on_engine_event(const EngineEvent& event);
    void on_download_init(const EngineEvent& event);
    void on_start_all();
    void on_back();
    void on_browse_package();
    void on_setting();
    void on_about();
    void scan_package(const QString& package, const QStringList& names, std::function<void(bool)> then = {});
    void on_scan_finished(const PlanScan& result);
    void send_download_init();
    // Start All and the settings menu enabled, BACK disabled.
    void ready_to_start();
    void shutdown_engine();
    // Shown once the current handler has returned.
    void tell(const QString& text);

    StationEnvironment env_;
    StationConfig config_;
    EngineLibrary engine_;
    // Made before the widgets that show it.
    std::unique_ptr<SlotModel> model_;
    bool engine_bound_ = false;
    EngineBridge* bridge_ = nullptr;
    PackageScan* scan_ = nullptr;
    FactoryGroups groups_;
    QString scanned_package_;
    std::function<void(bool)> after_scan_;
    QString started_package_;
    int auto_boot_ = 0;
    int at_fallback_ = 0;

    PortSlots* slots_ = nullptr;
    std::unique_ptr<DeviceEvents> device_events_;
    QLineEdit* software_path_ = nullptr;
    QPushButton* browse_ = nullptr;
    QCheckBox* boot_continue_ = nullptr;
    QCheckBox* at_fallback_box_ = nullptr;
    QPushButton* start_all_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* quit_ = nullptr;
    QAction* setting_ = nullptr;
    QTableWidget* log_list_ = nullptr;
};
