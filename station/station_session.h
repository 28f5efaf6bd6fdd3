// The station's work with the engine, apart from its window: Start All (the
// package's plan read through the archiver for its factory groups, then
// ovrix_download_init, whose init event is answered with ovrix_download_start
// leaving those groups out), BACK, and the device events, which decide each
// device's slot in the slot model and enable it. Runs on the GUI thread; the
// engine's events reach it through the bridge's signal.
#pragma once

#include "device_events.h"
#include "engine_documents.h"
#include "engine_event.h"
#include "engine_library.h"
#include "package_scan.h"
#include "slot_model.h"
#include "station_config.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>

class StationSession : public QObject {
    Q_OBJECT
public:
    StationSession(const EngineLibrary& engine, const StationConfig& config, SlotModel& model,
                   const QString& archiver, int archiver_timeout_ms, QObject* parent = nullptr);

    // REBOOT and atFallback from Config.ini for the next start; a missing key
    // is told and keeps the value before. Then settings_applied().
    void apply_settings();
    // Empties the factory groups and reads them anew from the package that
    // Config.ini names, looking for `names`.
    void scan_package(const QStringList& names);
    // The groups sent are those of the package that is started, read anew. A
    // plan that cannot be read starts nothing: without its groups, the factory
    // partitions would be erased. Nor does a plan whose groups the engine,
    // reading the package itself, finds otherwise.
    void start_all();
    // Drops a scan under way, applies the settings and stops the download.
    void back();
    // Drops a scan under way; nothing is started after it.
    void cancel_scan();
    void handle(const EngineEvent& event);

    bool running() const { return running_; }
    bool scanning() const { return scan_->running(); }
    bool auto_boot() const { return auto_boot_; }
    bool at_fallback() const { return at_fallback_; }
    const FactoryGroups& factory_groups() const { return groups_; }

signals:
    // A Start All under way (BACK usable) or not (Start All and the settings usable).
    void running_changed(bool running);
    void settings_applied();
    // A message for the operator.
    void message(const QString& text);

private:
    void scan(const QString& package, const QStringList& names, bool start_after);
    void on_scan_finished(const PlanScan& result);
    void send_download_init();
    void on_download_init(const EngineEvent& event);
    QString loaded_plan_refusal(const PlanGroups& loaded) const;
    void on_engine_line(const EngineEvent& event);
    QString engine_reasons() const;
    void set_running(bool running);

    const EngineLibrary& engine_;
    const StationConfig& config_;
    DeviceEvents device_events_;
    PackageScan* scan_ = nullptr;
    FactoryGroups groups_;
    QString scanned_package_;
    bool start_after_scan_ = false;
    QString started_package_;
    // The answer awaited of the engine: the init event after
    // ovrix_download_init, the start event (or the line of a failed start)
    // after ovrix_download_start; and the engine's own last lines meanwhile.
    enum class Awaiting { NOTHING, INIT, START };
    Awaiting awaiting_ = Awaiting::NOTHING;
    std::deque<QString> engine_lines_;
    bool running_ = false;
    bool auto_boot_ = false;
    bool at_fallback_ = false;
};
