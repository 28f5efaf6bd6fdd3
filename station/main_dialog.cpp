#include "main_dialog.h"

#include "plan_groups.h"
#include "settings_dialog.h"

#include <ovrix.h>

#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

MainDialog::MainDialog(StationEnvironment env, QWidget* parent)
    : QDialog(parent), env_(std::move(env)), config_(env_.home), model_(std::make_unique<SlotModel>())
{
    build();
    scan_ = new PackageScan(env_.archiver, env_.archiver_timeout_ms, this);
    connect(scan_, &PackageScan::finished, this, &MainDialog::on_scan_finished);
    bind_engine();
    load_settings_to_dialog();
    model_->load_locations(config_);
    device_events_ = std::make_unique<DeviceEvents>(*model_, config_, engine_);
    connect(bridge_, &EngineBridge::event_arrived, this, &MainDialog::on_engine_event);
    scan_package(config_.software_path(), STARTUP_GROUP_NAMES);
    back_->setEnabled(false);
    // The settings are applied once more after start-up, as they always were.
    QTimer::singleShot(0, this, &MainDialog::load_settings_to_dialog);
}

MainDialog::~MainDialog()
{
    shutdown_engine();
}

void MainDialog::build()
{
    setWindowTitle(QStringLiteral(u"vyl下载工具_v1.1 2025.5.19 1039"));
    setWindowFlag(Qt::WindowMinMaxButtonsHint);
    setSizeGripEnabled(true);

    auto* menu_bar = new QMenuBar(this);
    QMenu* setting_menu = menu_bar->addMenu(QStringLiteral("Setting"));
    setting_ = setting_menu->addAction(QStringLiteral("Setting"), this, &MainDialog::on_setting);
    setting_->setObjectName(QStringLiteral("setting"));
    QMenu* help_menu = menu_bar->addMenu(QStringLiteral("Help"));
    help_menu->addAction(QStringLiteral("&About Praxden..."), this, &MainDialog::on_about);

    software_path_ = new QLineEdit(this);
    software_path_->setObjectName(QStringLiteral("softwarePath"));
    software_path_->setReadOnly(true);
    browse_ = new QPushButton(QStringLiteral("..."), this);
    browse_->setObjectName(QStringLiteral("browse"));
    browse_->setAutoDefault(false);
    auto* package_row = new QHBoxLayout;
    package_row->addWidget(new QLabel(QStringLiteral(u"Software Select："), this));
    package_row->addWidget(software_path_, 1);
    package_row->addWidget(browse_);

    boot_continue_ = new QCheckBox(QStringLiteral("boot continue"), this);
    boot_continue_->setObjectName(QStringLiteral("bootContinue"));
    at_fallback_box_ = new QCheckBox(QStringLiteral("AT Fallback"), this);
    at_fallback_box_->setObjectName(QStringLiteral("atFallback"));
    start_all_ = new QPushButton(QStringLiteral("Start All"), this);
    start_all_->setObjectName(QStringLiteral("startAll"));
    start_all_->setDefault(true);
    back_ = new QPushButton(QStringLiteral("BACK"), this);
    back_->setObjectName(QStringLiteral("back"));
    back_->setAutoDefault(false);
    quit_ = new QPushButton(QStringLiteral("Quit"), this);
    quit_->setObjectName(QStringLiteral("quit"));
    quit_->setAutoDefault(false);
    auto* button_row = new QHBoxLayout;
    button_row->addSpacing(160);
    button_row->addWidget(boot_continue_);
    button_row->addWidget(at_fallback_box_);
    button_row->addStretch(1);
    button_row->addWidget(start_all_);
    button_row->addWidget(back_);
    button_row->addWidget(quit_);

    slots_ = new PortSlots(*model_, this);

    log_list_ = new QTableWidget(0, 2, this);
    log_list_->setObjectName(QStringLiteral("logList"));
    log_list_->setHorizontalHeaderLabels({QStringLiteral("Index"), QStringLiteral("Information")});
    log_list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    log_list_->setSelectionMode(QAbstractItemView::SingleSelection);
    log_list_->horizontalHeader()->setSectionsMovable(true);
    log_list_->horizontalHeader()->setStretchLastSection(true);
    log_list_->verticalHeader()->hide();
    log_list_->setColumnWidth(0, 50);
    log_list_->setMinimumHeight(120);

    auto* layout = new QVBoxLayout(this);
    layout->setMenuBar(menu_bar);
    layout->addLayout(package_row);
    layout->addLayout(button_row);
    layout->addWidget(slots_, 1);
    layout->addWidget(log_list_);

    connect(browse_, &QPushButton::clicked, this, &MainDialog::on_browse_package);
    connect(boot_continue_, &QCheckBox::clicked, this, [this](bool on) { config_.set_reboot(on); });
    connect(at_fallback_box_, &QCheckBox::clicked, this, [this](bool on) { config_.set_at_fallback(on); });
    connect(start_all_, &QPushButton::clicked, this, &MainDialog::on_start_all);
    connect(back_, &QPushButton::clicked, this, &MainDialog::on_back);
    connect(quit_, &QPushButton::clicked, this, &MainDialog::reject);

    bridge_ = new EngineBridge(this);
}

void MainDialog::bind_engine()
{
    if (!engine_.load(env_.home)) {
        tell(QStringLiteral("Can't Load Library %1!").arg(engine_.library_path()));
        qWarning("%s", qPrintable(engine_.load_error()));
        return;
    }
    engine_.engine_init();
    engine_.register_callback(&EngineBridge::callback);
    engine_bound_ = true;
}

void MainDialog::tell(const QString& text)
{
    QTimer::singleShot(0, this, [this, text] { env_.show_message(this, text); });
}

void MainDialog::load_settings_to_dialog()
{
    int reboot = config_.reboot();
    if (reboot == -1)
        tell(QStringLiteral("Read Auto ReBoot config file fail!"));
    else
        auto_boot_ = reboot != 0;
    boot_continue_->setChecked(auto_boot_ != 0);
    int at_fallback = config_.at_fallback();
    if (at_fallback == -1)
        tell(QStringLiteral("Read atFallback config file fail!"));
    else
        at_fallback_ = at_fallback != 0;
    at_fallback_box_->setChecked(at_fallback_ != 0);
    software_path_->setText(config_.software_path());
}

void MainDialog::on_engine_event(const EngineEvent& event)
{
    device_events_->handle(event);
    if (event.code == OVRIX_EVENT_DOWNLOAD_INIT)
        on_download_init(event);
}

// Answered only while a Start All is under way: after BACK the download stays
// stopped. A package the engine could not load starts nothing.
void MainDialog::on_download_init(const EngineEvent& event)
{
    if (!back_->isEnabled())
        return;
    if (!event.has_commands) {
        tell(QStringLiteral("The release package %1 could not be loaded.").arg(started_package_));
        on_back();
        return;
    }
    StartOptions options{auto_boot_ != 0, at_fallback_ != 0, groups_};
    engine_.download_start(download_start_document(options));
}

// The groups sent are those of the package that is started, read anew. A
// plan that cannot be read starts nothing: without its groups, the factory
// partitions would be erased.
void MainDialog::on_start_all()
{
    start_all_->setEnabled(false);
    back_->setEnabled(true);
    setting_->setEnabled(false);
    started_package_ = config_.software_path();
    scan_package(started_package_, STARTUP_GROUP_NAMES, [this](bool plan_read) {
        if (plan_read)
            send_download_init();
        else
            ready_to_start();
    });
}

// A refused package leaves the engine running for the next Start All.
void MainDialog::send_download_init()
{
    int result = engine_.download_init(download_init_document(started_package_));
    if (result >= 0)
        return;
    tell(QStringLiteral("The engine refused the release package %1: ovrix_download_init returned %2.")
             .arg(started_package_)
             .arg(result));
    ready_to_start();
}

void MainDialog::ready_to_start()
{
    start_all_->setEnabled(true);
    back_->setEnabled(false);
    setting_->setEnabled(true);
}

void MainDialog::on_back()
{
    scan_->cancel();
    after_scan_ = {};
    ready_to_start();
    load_settings_to_dialog();
    engine_.download_stop();
}

void MainDialog::reject()
{
    shutdown_engine();
    QDialog::reject();
}

void MainDialog::shutdown_engine()
{
    scan_->cancel();
    after_scan_ = {};
    if (!engine_bound_)
        return;
    engine_bound_ = false;
    engine_.download_stop();
    engine_.unregister_callback();
    engine_.engine_exit();
}

void MainDialog::on_browse_package()
{
    QString path = env_.choose_package(this);
    if (path.isEmpty())
        return;
    software_path_->setText(path);
    QString wanted = config_.obj_version();
    if (!wanted.isEmpty() && wanted != QFileInfo(path).completeBaseName()) {
        tell(QStringLiteral("Upgrade software does not match, please select the correct version."));
        config_.set_software_path(QString());
        return;
    }
    if (!config_.set_software_path(path)) {
        config_.set_software_path(QString());
        tell(QStringLiteral("The package path %1 cannot be kept in %2.").arg(path, config_.config_path()));
    }
}

void MainDialog::on_setting()
{
    SettingsDialog dialog(config_, env_.show_message, this);
    if (dialog.exec() == QDialog::Accepted) {
        model_->load_locations(config_);
        scan_package(config_.software_path(), SETTINGS_GROUP_NAMES);
    }
    load_settings_to_dialog();
}

void MainDialog::on_about()
{
    QMessageBox::about(this, QStringLiteral("About Praxden"), QStringLiteral("Praxden, Version 1.0"));
}

// Empties the groups, then fills them from the package's plan; `then` learns
// once the scan is over whether the plan was read. Without a package there is
// no plan to read, and the engine answers for the empty path.
void MainDialog::scan_package(const QString& package, const QStringList& names, std::function<void(bool)> then)
{
    groups_.groups.clear();
    scanned_package_ = package;
    after_scan_ = std::move(then);
    if (package.isEmpty()) {
        scan_->cancel();
        if (auto next = std::exchange(after_scan_, {}))
            next(true);
        return;
    }
    scan_->start(package, names);
}

void MainDialog::on_scan_finished(const PlanScan& result)
{
    if (result.ok) {
        groups_.known = groups_.known || result.groups.found;
        groups_.groups = result.groups.groups;
    } else {
        tell(QStringLiteral("The download plan of %1 cannot be read: %2.").arg(scanned_package_, result.error));
    }
    if (auto next = std::exchange(after_scan_, {}))
        next(result.ok);
}
