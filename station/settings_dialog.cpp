/*
 * A dialog with one row per slot, laid out in two halves. Each row shows the slot's location and
 * location path, read-only, beside a search button. A search fills its row from the first device
 * found, unless another row already holds that location. OK writes every row through StationConfig
 * in one rewrite. config_ is a reference, so the StationConfig must outlive the dialog.
 */
#include "settings_dialog.h"

#include "usb_search.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// With twenty slots this gives ten rows, so the slots fill two halves of ten.
constexpr int ROWS = PORT_COUNT / 2;

QLineEdit* shown_text(QWidget* parent, int width)
{
    auto* edit = new QLineEdit(parent);
    // Disabled so the operator cannot type a location: only a search fills it.
    edit->setEnabled(false);
    edit->setMinimumWidth(width);
    return edit;
}

}  // namespace

SettingsDialog::SettingsDialog(const StationConfig& config, Message show_message, QWidget* parent, Search search)
    : QDialog(parent), config_(config), show_message_(std::move(show_message)), search_(std::move(search))
{
    setWindowTitle(QStringLiteral("z"));
    auto* box = new QGroupBox(QStringLiteral("setting"), this);
    auto* grid = new QGridLayout(box);
    for (int port = 1; port <= PORT_COUNT; ++port) {
        // Port 12 gives row 11 % 10 = 1 and column 11 / 10 * 5 = 5; port 3 gives row 2, column 0.
        // Each half takes four grid columns, and column 4 is left as the gap between the halves.
        int row = (port - 1) % ROWS;
        int column = (port - 1) / ROWS * 5;
        size_t i = static_cast<size_t>(port - 1);
        locations_[i] = shown_text(box, 90);
        paths_[i] = shown_text(box, 200);
        searches_[i] = new QPushButton(QStringLiteral("Search PORT%1").arg(port), box);
        // Keeps Enter from pressing a search button, so it goes to the dialog's default button.
        searches_[i]->setAutoDefault(false);
        connect(searches_[i], &QPushButton::clicked, this, [this, port] { search_port(port); });
        grid->addWidget(new QLabel(QStringLiteral("PORT%1").arg(port), box), row, column);
        grid->addWidget(locations_[i], row, column + 1);
        grid->addWidget(paths_[i], row, column + 2);
        grid->addWidget(searches_[i], row, column + 3);
    }
    // Grid column 4 holds no widget; its minimum width spaces the two halves apart.
    grid->setColumnMinimumWidth(4, 16);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(box);
    layout->addWidget(buttons);
    load_record();
}

void SettingsDialog::load_record()
{
    for (int port = 1; port <= PORT_COUNT; ++port) {
        location_edit(port)->setText(config_.port(port));
        path_edit(port)->setText(config_.usb_addr(port));
    }
}

int SettingsDialog::holder_of(const QString& location, int port) const
{
    for (int other = 1; other <= PORT_COUNT; ++other)
        if (other != port && location_edit(other)->text() == location)
            return other;
    return 0;
}

// With several download devices plugged in, the first one listed wins: the
// operator plugs in one at a time. A location that another slot holds is not
// given to a second one.
void SettingsDialog::search_port(int port)
{
    // The order of the search's result decides which device is taken.
    std::vector<FoundPort> found = search_();
    if (found.empty()) {
        show_message_(this, QStringLiteral("Can not find device, please checking!  try again!"));
        return;
    }
    const FoundPort& first = found.front();
    // When another slot holds the location, neither field of this row changes.
    if (int holder = holder_of(first.location, port)) {
        show_message_(this, QStringLiteral("The device found at %1 is already taught to PORT%2: plug in only the "
                                           "device for PORT%3 and search again.")
                                .arg(first.location, QString::number(holder), QString::number(port)));
        return;
    }
    location_edit(port)->setText(first.location);
    path_edit(port)->setText(first.location_path);
}

void SettingsDialog::accept()
{
    QStringList locations;
    QStringList paths;
    for (int port = 1; port <= PORT_COUNT; ++port) {
        locations.append(location_edit(port)->text());
        paths.append(path_edit(port)->text());
    }
    // All twenty PORTn and USB_ADDRn keys are written, empty ones too. Keys that could be saved
    // stay saved even when others are refused.
    QString unsaved = config_.unsaved_message(config_.set_port_record(locations, paths));
    if (!unsaved.isEmpty()) {
        // A dialog ended while its message is up (the station's end rejects
        // it) stays rejected: OK is not taken for an answer then.
        bool ended = false;
        // The message is modal, so the dialog can finish while it is up. The lambda holds a
        // reference to a local, so it is disconnected before the function returns.
        QMetaObject::Connection watch = connect(this, &QDialog::finished, this, [&ended] { ended = true; });
        show_message_(this, unsaved);
        disconnect(watch);
        if (ended)
            return;
    }
    QDialog::accept();
}
