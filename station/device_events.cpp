#include "device_events.h"

#include "engine_documents.h"

#include <QTimer>

namespace {

const QString FAILED = QStringLiteral("FAILED");
const QString SUCCEEDED = QStringLiteral("SUCCEEDED");

}  // namespace

DeviceEvents::~DeviceEvents()
{
    if (save_pending_)
        table_.save(config_);
}

int DeviceEvents::slot_of(const QString& location)
{
    qsizetype known = table_.locations().size();
    int port = table_.find_or_learn(location);
    if (table_.locations().size() != known && !save_pending_) {
        save_pending_ = true;
        QTimer::singleShot(0, &save_context_, [this] {
            save_pending_ = false;
            table_.save(config_);
        });
    }
    return port;
}

void DeviceEvents::handle(const EngineEvent& event)
{
    if (!event.device)
        return;
    int port = slot_of(event.location);
    QString status = event.status.value_or(QString());
    if (event.progress)
        show_progress(port, *event.progress, status);
    bool in_slot = port >= 1 && port <= PORT_COUNT;
    if (in_slot && status != QLatin1String("OFFLINE"))
        engine_.enable_device(enable_device_document(event.path));
    if (event.status)
        show_status(port, status);
}

// The bar reaches 100 only with success, and then turns green; at 100 without
// success (a device that fails at its very end) it stays where it was.
void DeviceEvents::show_progress(int port, int progress, const QString& status)
{
    if (progress != 100)
        slots_.set_port_bar_pos(port, progress);
    else if (status.toUpper().contains(SUCCEEDED))
        slots_.set_port_bar_color_pos(port, 100, SUCCESS_COLOR);
}

void DeviceEvents::show_status(int port, const QString& status)
{
    QString upper = status.toUpper();
    if (upper.contains(FAILED)) {
        slots_.set_port_text(port, QStringLiteral("FAILED\n"));
        slots_.set_port_detail(port, status.mid(upper.indexOf(FAILED) + FAILED.size()).trimmed());
    } else if (upper.contains(SUCCEEDED)) {
        slots_.set_port_text(port, QStringLiteral("SUCCEEDED\n"));
        slots_.set_port_detail(port, QString());
    } else {
        slots_.set_port_text(port, QStringLiteral("DOWNLOAD...\n"));
        slots_.set_port_detail(port, QString());
        slots_.set_port_bar_color(port, slots_.highlight());
    }
}
