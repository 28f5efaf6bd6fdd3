#include "device_events.h"

#include "engine_documents.h"

#include <ovrix_texts.h>

#include <QTimer>

namespace {

const QString FAILED = QStringLiteral(OVRIX_STATUS_FAILED);
const QString SUCCEEDED = QStringLiteral(OVRIX_STATUS_SUCCEEDED);

}  // namespace

// The window is going: a save still pending is made now, and what it leaves
// out goes to the log, with no one left to tell.
DeviceEvents::~DeviceEvents()
{
    if (!save_pending_)
        return;
    QString unsaved = save_locations();
    if (!unsaved.isEmpty())
        qWarning("%s", qPrintable(unsaved));
}

QString DeviceEvents::save_locations()
{
    save_pending_ = false;
    return config_.unsaved_message(model_.port_table().save(config_));
}

int DeviceEvents::slot_of(const QString& location)
{
    qsizetype known = model_.port_table().locations().size();
    int port = model_.find_or_learn(location);
    if (model_.port_table().locations().size() != known && !save_pending_) {
        save_pending_ = true;
        QTimer::singleShot(0, &save_context_, [this] {
            QString unsaved = save_locations();
            if (!unsaved.isEmpty())
                tell_(unsaved);
        });
    }
    return port;
}

void DeviceEvents::handle(const EngineEvent& event)
{
    if (!event.device)
        return;
    int port = slot_of(event.location);
    model_.set_port(port, event.path);
    QString status = event.status.value_or(QString());
    if (event.progress)
        show_progress(port, *event.progress, status);
    if (SlotModel::valid(port) && status != QLatin1String(OVRIX_STATUS_OFFLINE))
        engine_.enable_device(enable_device_document(event.path));
    if (event.status)
        show_status(port, status);
}

// The bar reaches 100 only with success, and then turns green; at 100 without
// success (a device that fails at its very end) it stays where it was.
void DeviceEvents::show_progress(int port, int progress, const QString& status)
{
    if (progress != 100) {
        model_.set_progress(port, progress);
    } else if (status.toUpper().contains(SUCCEEDED)) {
        model_.set_color(port, SlotModel::BarColor::SUCCESS);
        model_.set_progress(port, 100);
    }
}

void DeviceEvents::show_status(int port, const QString& status)
{
    QString upper = status.toUpper();
    if (upper.contains(FAILED)) {
        model_.set_status(port, QStringLiteral("FAILED\n"), status.mid(upper.indexOf(FAILED) + FAILED.size()).trimmed());
    } else if (upper.contains(SUCCEEDED)) {
        model_.set_status(port, QStringLiteral("SUCCEEDED\n"), QString());
    } else {
        model_.set_status(port, QStringLiteral("DOWNLOAD...\n"), QString());
        model_.set_color(port, SlotModel::BarColor::HIGHLIGHT);
    }
}
