// The twenty port slots' state, one row a slot (row n - 1 is slot n): the USB
// location the slot has learned, the port of the device last seen there, the
// status text, the failure's reason, the bar's colour and its progress. The
// slots' widgets show it; the device events decide it. The setters ignore a
// slot outside 1 to 20 and signal only what changes.
#pragma once

#include "port_table.h"
#include "station_config.h"

#include <QAbstractTableModel>
#include <QString>

#include <array>

class SlotModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { LOCATION, PORT, STATUS, DETAIL, COLOR, PROGRESS, COLUMN_COUNT };
    enum class BarColor { HIGHLIGHT, SUCCESS };
    Q_ENUM(BarColor)

    explicit SlotModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // The learned locations from Config.ini.
    void load_locations(const StationConfig& config);
    // The slot of `location`, learning a new one as the next slot (see PortTable).
    int find_or_learn(const QString& location);
    const PortTable& port_table() const { return table_; }

    void set_port(int n, const QString& port);
    // The text box's text and the reason shown when the pointer rests on the slot.
    void set_status(int n, const QString& text, const QString& detail);
    void set_color(int n, BarColor color);
    void set_progress(int n, int progress);

    static bool valid(int n) { return n >= 1 && n <= PORT_COUNT; }

private:
    struct Slot {
        QString port;
        QString status;
        QString detail;
        BarColor color = BarColor::HIGHLIGHT;
        int progress = 0;
    };

    Slot& slot(int n) { return slots_[static_cast<size_t>(n - 1)]; }
    void changed(int n, Column first, Column last);

    PortTable table_;
    std::array<Slot, PORT_COUNT> slots_{};
};
