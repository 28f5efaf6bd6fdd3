/*
 * Builds the main window, loads and binds the engine, and routes decoded engine events from the
 * bridge to the session, which does the download work. The window reacts to the session's signals
 * by enabling buttons, refreshing the options and posting messages. Every way of closing goes
 * through reject(), which sets ending_, ends the boxes over the window and shuts the engine down.
 * The destructor calls shutdown_engine() again, and engine_bound_ limits the engine calls to one
 * time.
 */
#include "main_dialog.h"

#include "plan_groups.h"
#include "settings_dialog.h"

#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

MainDialog::MainDialog(StationEnvironment env, QWidget* parent)
    : QDialog(parent), env_(std::move(env)), config_(env_.home), model_(std::make_unique<SlotModel>()),
      session_(std::make_unique<StationSession>(engine_, config_, *model_, env_.archiver, env_.archiver_timeout_ms))
{
    // build() comes first because it creates the widgets the session's signals update and the
    // bridge the event connection below needs.
    build();
    connect_session();
    bind_engine();
    session_->apply_settings();
    model_->load_locations(config_);
    // The callback only queues events, and they are drained once the event loop runs, so none
    // reaches the session before the locations are loaded.
    connect(bridge_, &EngineBridge::event_arrived, session_.get(), &StationSession::handle);
    session_->scan_package(STARTUP_GROUP_NAMES);
    show_running(false);
    // The settings are applied once more after start-up, as they always were.
    QTimer::singleShot(0, session_.get(), &StationSession::apply_settings);
}

MainDialog::~MainDialog()
{
    // Also reached after reject(). engine_bound_ is already false then, so only the disconnect and
    // cancel_scan() run again.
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
    QAction* about = help_menu->addAction(QStringLiteral("&About Praxden..."), this, &MainDialog::on_about);
    about->setObjectName(QStringLiteral("about"));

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
    // Start All is the default button, so Enter in the window starts it. The other buttons turn
    // off auto-default so that having focus does not make them take Enter.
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
    // Connected to clicked, not toggled: show_settings() calls setChecked, which does not emit
    // clicked, so refreshing the boxes never writes back to the config.
    connect(boot_continue_, &QCheckBox::clicked, this, [this](bool on) { config_.set_reboot(on); });
    connect(at_fallback_box_, &QCheckBox::clicked, this, [this](bool on) { config_.set_at_fallback(on); });
    connect(start_all_, &QPushButton::clicked, session_.get(), &StationSession::start_all);
    connect(back_, &QPushButton::clicked, session_.get(), &StationSession::back);
    connect(quit_, &QPushButton::clicked, this, &MainDialog::reject);

    // Created after the widgets. Its constructor makes it the target of the static callback,
    // replacing any earlier bridge.
    bridge_ = new EngineBridge(this);
}

void MainDialog::connect_session()
{
    connect(session_.get(), &StationSession::running_changed, this, &MainDialog::show_running);
    connect(session_.get(), &StationSession::settings_applied, this, &MainDialog::show_settings);
    connect(session_.get(), &StationSession::message, this, &MainDialog::tell);
}

void MainDialog::bind_engine()
{
    // If the library cannot be loaded, the window stays usable but engine_bound_ stays false, so
    // shutdown_engine() skips every engine call and the bridge receives nothing.
    if (!engine_.load(env_.home)) {
        tell(QStringLiteral("Can't Load Library %1!").arg(engine_.library_path()));
        qWarning("%s", qPrintable(engine_.load_error()));
        return;
    }
    engine_.engine_init();
    // Registered only after engine_init(). From then on, events are decoded on the engine's thread
    // and queued on bridge_.
    engine_.register_callback(&EngineBridge::callback);
    engine_bound_ = true;
}

// Nothing is told once the window is ending, not even what was posted before.
void MainDialog::tell(const QString& text)
{
    // Posting defers the box until the current handler returns, so a message raised while an event
    // or a scan result is being handled does not open a nested loop inside that handler.
    if (ending_)
        return;
    QTimer::singleShot(0, this, [this, text] {
        if (!ending_)
            env_.show_message(this, text);
    });
}

void MainDialog::show_settings()
{
    boot_continue_->setChecked(session_->auto_boot());
    at_fallback_box_->setChecked(session_->at_fallback());
    software_path_->setText(config_.software_path());
}

// Start All and the settings menu, or BACK.
void MainDialog::show_running(bool running)
{
    start_all_->setEnabled(!running);
    back_->setEnabled(running);
    setting_->setEnabled(!running);
}

void MainDialog::reject()
{
    // Set first, so that a caller whose box exec() returns during end_boxes() sees ending_ and
    // stops, and no new message box opens.
    ending_ = true;
    end_boxes();
    shutdown_engine();
    QDialog::reject();
}

// The window's own boxes first: the settings dialog, the message boxes (over
// the window or over the settings dialog), the file dialog and the About box,
// each a child of the window or of a box of it, and rejected before its
// parent; a native file dialog, which is no shown widget, is found so too.
// Then any other modal window, as one opened without a parent would be. A
// rejected box is hidden at once and its loop told to end; the loops end in
// turn, the innermost first, once the current handler has returned.
void MainDialog::end_boxes()
{
    // findChildren lists each parent before its descendants, so the reversed list rejects the
    // deepest boxes first. QPointer skips a box that was deleted as a side effect of rejecting
    // another.
    const QList<QDialog*> children = findChildren<QDialog*>();
    const QList<QPointer<QDialog>> boxes(children.rbegin(), children.rend());
    for (const QPointer<QDialog>& box : boxes)
        if (box)
            box->reject();
    QSet<QWidget*> ended;
    // This loop catches modal windows that are not children of the window. A rejected widget may
    // stay the active modal until its loop ends, so the set stops a second visit and the loop ends
    // instead of spinning.
    while (QWidget* modal = QApplication::activeModalWidget()) {
        if (modal == this || ended.contains(modal))
            break;
        ended.insert(modal);
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->hide();
    }
}

// Events still on their way are dropped: nothing is asked of the engine after its exit.
void MainDialog::shutdown_engine()
{
    // These two steps run on every call, whether or not an engine is bound. Cancelling the scan
    // stops any archiver or plan reading still under way.
    disconnect(bridge_, &EngineBridge::event_arrived, session_.get(), &StationSession::handle);
    session_->cancel_scan();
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
    // The file dialog may have been ended by reject(), so an empty answer, or an answer that comes
    // after ending began, is ignored.
    if (path.isEmpty() || ending_)
        return;
    software_path_->setText(path);
    QString wanted = config_.obj_version();
    // When the config names an object version, the package's file name without its last suffix
    // must equal it. E.g. with a wanted "A1", "/pkgs/A1.zip" gives "A1" and passes, but
    // "/pkgs/A1.tar.gz" gives "A1.tar" and is refused.
    if (!wanted.isEmpty() && wanted != QFileInfo(path).completeBaseName()) {
        tell(QStringLiteral("Upgrade software does not match, please select the correct version."));
        config_.set_software_path(QString());
        return;
    }
    // When the path cannot be kept, it is cleared again before the operator is told.
    if (!config_.set_software_path(path)) {
        config_.set_software_path(QString());
        tell(QStringLiteral("The package path %1 cannot be kept in %2.").arg(path, config_.config_path()));
    }
}

void MainDialog::on_setting()
{
    SettingsDialog dialog(config_, env_.show_message, this);
    int answer = dialog.exec();
    // Ended with the window: nothing is scanned or applied.
    if (ending_)
        return;
    // Only an accepted dialog reloads the port locations and rescans the package; the settings are
    // applied again either way.
    if (answer == QDialog::Accepted) {
        model_->load_locations(config_);
        session_->scan_package(SETTINGS_GROUP_NAMES);
    }
    session_->apply_settings();
}

void MainDialog::on_about()
{
    QMessageBox::about(this, QStringLiteral("About Praxden"), QStringLiteral("Praxden, Version 1.0"));
}
