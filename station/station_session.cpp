#include "station_session.h"

#include <ovrix.h>
#include <ovrix_texts.h>

#include <QSet>

#include <utility>

namespace {

// The engine's lines kept while the station waits for its answer, each cut to a length.
constexpr size_t ENGINE_LINES_KEPT = 3;
constexpr qsizetype ENGINE_LINE_LENGTH = 300;

}  // namespace

StationSession::StationSession(const EngineLibrary& engine, const StationConfig& config, SlotModel& model,
                               const QString& archiver, int archiver_timeout_ms, QObject* parent)
    : QObject(parent), engine_(engine), config_(config),
      device_events_(model, config, engine, [this](const QString& text) { emit message(text); }),
      scan_(new PackageScan(archiver, archiver_timeout_ms, this))
{
    connect(scan_, &PackageScan::finished, this, &StationSession::on_scan_finished);
}

void StationSession::apply_settings()
{
    int reboot = config_.reboot();
    if (reboot == -1)
        emit message(QStringLiteral("Read Auto ReBoot config file fail!"));
    else
        auto_boot_ = reboot != 0;
    int at_fallback = config_.at_fallback();
    if (at_fallback == -1)
        emit message(QStringLiteral("Read atFallback config file fail!"));
    else
        at_fallback_ = at_fallback != 0;
    emit settings_applied();
}

void StationSession::scan_package(const QStringList& names)
{
    scan(config_.software_path(), names, false);
}

void StationSession::start_all()
{
    set_running(true);
    started_package_ = config_.software_path();
    scan(started_package_, STARTUP_GROUP_NAMES, true);
}

void StationSession::back()
{
    awaiting_ = Awaiting::NOTHING;
    cancel_scan();
    set_running(false);
    apply_settings();
    engine_.download_stop();
}

void StationSession::cancel_scan()
{
    scan_->cancel();
    start_after_scan_ = false;
}

void StationSession::set_running(bool running)
{
    running_ = running;
    emit running_changed(running);
}

// Without a package there is no plan to read, and the engine answers for the
// empty path.
void StationSession::scan(const QString& package, const QStringList& names, bool start_after)
{
    groups_.groups.clear();
    scanned_package_ = package;
    start_after_scan_ = start_after;
    if (!package.isEmpty()) {
        scan_->start(package, names);
        return;
    }
    scan_->cancel();
    if (std::exchange(start_after_scan_, false))
        send_download_init();
}

// A plan that cannot be read, or a factory command that cannot be left out
// by its group, starts nothing.
void StationSession::on_scan_finished(const PlanScan& result)
{
    bool usable = result.ok && result.groups.unguarded.isEmpty();
    if (usable) {
        groups_.known = groups_.known || result.groups.found;
        groups_.groups = result.groups.groups;
    } else if (!result.ok) {
        emit message(QStringLiteral("The download plan of %1 cannot be read: %2.").arg(scanned_package_, result.error));
    } else {
        emit message(QStringLiteral("The factory partitions of %1 cannot be left out: %2.")
                         .arg(scanned_package_, result.groups.unguarded));
    }
    if (!std::exchange(start_after_scan_, false))
        return;
    if (usable)
        send_download_init();
    else
        set_running(false);
}

// A refused package leaves the engine running for the next Start All.
void StationSession::send_download_init()
{
    engine_lines_.clear();
    awaiting_ = Awaiting::INIT;
    int result = engine_.download_init(download_init_document(started_package_));
    if (result >= 0)
        return;
    awaiting_ = Awaiting::NOTHING;
    emit message(QStringLiteral("The engine refused the release package %1: ovrix_download_init returned %2.")
                     .arg(started_package_)
                     .arg(result));
    set_running(false);
}

void StationSession::handle(const EngineEvent& event)
{
    device_events_.handle(event);
    if (event.engine_line)
        on_engine_line(event);
    if (event.code == OVRIX_EVENT_DOWNLOAD_INIT)
        on_download_init(event);
    if (event.code == OVRIX_EVENT_DOWNLOAD_START && awaiting_ == Awaiting::START)
        awaiting_ = Awaiting::NOTHING;
}

// While an answer is awaited, the engine's last lines are kept: they say why
// a package was refused, or why the start failed (which has no event).
void StationSession::on_engine_line(const EngineEvent& event)
{
    if (awaiting_ == Awaiting::NOTHING || event.message.isEmpty())
        return;
    engine_lines_.push_back(event.message.left(ENGINE_LINE_LENGTH));
    if (engine_lines_.size() > ENGINE_LINES_KEPT)
        engine_lines_.pop_front();
    if (awaiting_ == Awaiting::START && event.message.startsWith(QLatin1String(OVRIX_LOG_START_FAILED_PREFIX))) {
        awaiting_ = Awaiting::NOTHING;
        emit message(QStringLiteral("The engine could not start the download of %1:\n%2")
                         .arg(started_package_, engine_reasons()));
        back();
    }
}

// The engine's last lines before its answer, the reason last.
QString StationSession::engine_reasons() const
{
    QStringList lines(engine_lines_.begin(), engine_lines_.end());
    return lines.join(QLatin1Char('\n'));
}

// Answered only while a Start All is under way: after BACK the download stays
// stopped. A package the engine could not load starts nothing.
void StationSession::on_download_init(const EngineEvent& event)
{
    awaiting_ = Awaiting::NOTHING;
    if (!running_)
        return;
    if (!event.has_commands) {
        QString reasons = engine_reasons();
        emit message(reasons.isEmpty()
                         ? QStringLiteral("The release package %1 could not be loaded.").arg(started_package_)
                         : QStringLiteral("The release package %1 could not be loaded:\n%2").arg(started_package_, reasons));
        back();
        return;
    }
    QString refusal = loaded_plan_refusal(event.loaded_groups);
    if (!refusal.isEmpty()) {
        emit message(QStringLiteral("The factory partitions of %1 cannot be left out: %2.").arg(started_package_, refusal));
        back();
        return;
    }
    engine_lines_.clear();
    awaiting_ = Awaiting::START;
    engine_.download_start(download_start_document({auto_boot_, at_fallback_, groups_}));
}

// The plan the engine loaded decides: the groups read from the archiver's
// copy must be the groups of its factory commands, or the start would leave
// out others than those.
QString StationSession::loaded_plan_refusal(const PlanGroups& loaded) const
{
    if (!loaded.readable)
        return QStringLiteral("the plan the engine loaded cannot be read");
    if (!loaded.unguarded.isEmpty())
        return loaded.unguarded;
    QSet<QString> scanned(groups_.groups.begin(), groups_.groups.end());
    QSet<QString> engine(loaded.groups.begin(), loaded.groups.end());
    if (scanned == engine)
        return {};
    return QStringLiteral("the plan the engine loaded gives them the groups [%1], the archiver's copy [%2]")
        .arg(loaded.groups.join(QStringLiteral(", ")), groups_.groups.join(QStringLiteral(", ")));
}
