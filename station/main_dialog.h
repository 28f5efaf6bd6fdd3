// The station's main window: the twenty port slots, the package selector,
// Start All, BACK and Quit, the two download options and the settings menu.
// It binds the engine when it opens and ends it when it closes; the session
// does the work between.
#pragma once

#include "engine_bridge.h"
#include "engine_library.h"
#include "port_slots.h"
#include "slot_model.h"
#include "station_config.h"
#include "station_environment.h"
#include "station_session.h"

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <memory>

class MainDialog : public QDialog {
    Q_OBJECT
public:
    explicit MainDialog(StationEnvironment env, QWidget* parent = nullptr);
    ~MainDialog() override;

    // Quit, the Escape key, closing the window and the quit signals: every box
    // open over the window ends, rejected (at any nesting: each one's loop
    // returns once the current handler has), the engine is stopped and the
    // window ends. From then on no box opens, and code after a box's exec()
    // does not go on as if the operator had answered.
    void reject() override;

    PortSlots* port_slots() const { return slots_; }
    const PortTable& port_table() const { return model_->port_table(); }
    const FactoryGroups& factory_groups() const { return session_->factory_groups(); }
    EngineBridge* bridge() const { return bridge_; }
    bool scanning() const { return session_->scanning(); }

private:
    void build();
    void connect_session();
    void bind_engine();
    void show_settings();
    void show_running(bool running);
    void on_browse_package();
    void on_setting();
    void on_about();
    void shutdown_engine();
    // Rejects the boxes open over the window, innermost first.
    void end_boxes();
    // Shown once the current handler has returned.
    void tell(const QString& text);

    StationEnvironment env_;
    StationConfig config_;
    EngineLibrary engine_;
    bool engine_bound_ = false;
    // The window is ending (reject()): no box opens any more.
    bool ending_ = false;
    // Made before the widgets that show them; they end before the settings
    // and the engine they use.
    std::unique_ptr<SlotModel> model_;
    std::unique_ptr<StationSession> session_;
    EngineBridge* bridge_ = nullptr;

    PortSlots* slots_ = nullptr;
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
