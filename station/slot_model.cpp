/*
 * A table model of PORT_COUNT rows and six columns, where slot n is row n - 1. The location column
 * comes from the PortTable and the other columns from the Slot array. Each setter compares before
 * storing and signals only the cells it changed.
 */
#include "slot_model.h"

SlotModel::SlotModel(QObject* parent) : QAbstractTableModel(parent) {}

int SlotModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: an item has no children.
    return parent.isValid() ? 0 : PORT_COUNT;
}

int SlotModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant SlotModel::data(const QModelIndex& index, int role) const
{
    // Only the display role carries data; any other role reads empty.
    if (!index.isValid() || role != Qt::DisplayRole)
        return {};
    const Slot& state = slots_[static_cast<size_t>(index.row())];
    switch (index.column()) {
    case LOCATION:
        // A row past the learned locations reads an empty string.
        return table_.locations().value(index.row());
    case PORT:
        return state.port;
    case STATUS:
        return state.status;
    case DETAIL:
        return state.detail;
    case COLOR:
        return QVariant::fromValue(state.color);
    case PROGRESS:
        return state.progress;
    default:
        return {};
    }
}

void SlotModel::changed(int n, Column first, Column last)
{
    emit dataChanged(index(n - 1, first), index(n - 1, last), {Qt::DisplayRole});
}

void SlotModel::load_locations(const StationConfig& config)
{
    table_.load(config);
    // The whole location column is signalled, since a load may change any row of it.
    emit dataChanged(index(0, LOCATION), index(PORT_COUNT - 1, LOCATION), {Qt::DisplayRole});
}

int SlotModel::find_or_learn(const QString& location)
{
    // Learning shows as growth of the table. A location already known returns its slot and signals
    // nothing.
    qsizetype known = table_.locations().size();
    int found = table_.find_or_learn(location);
    // An out-of-range result signals nothing.
    if (table_.locations().size() != known && valid(found))
        changed(found, LOCATION, LOCATION);
    return found;
}

void SlotModel::set_port(int n, const QString& port)
{
    if (!valid(n) || slot(n).port == port)
        return;
    slot(n).port = port;
    changed(n, PORT, PORT);
}

void SlotModel::set_status(int n, const QString& text, const QString& detail)
{
    if (!valid(n) || (slot(n).status == text && slot(n).detail == detail))
        return;
    slot(n).status = text;
    slot(n).detail = detail;
    // STATUS and DETAIL are adjacent columns, so one signal covers both.
    changed(n, STATUS, DETAIL);
}

void SlotModel::set_color(int n, BarColor color)
{
    if (!valid(n) || slot(n).color == color)
        return;
    slot(n).color = color;
    changed(n, COLOR, COLOR);
}

void SlotModel::set_progress(int n, int progress)
{
    if (!valid(n) || slot(n).progress == progress)
        return;
    slot(n).progress = progress;
    changed(n, PROGRESS, PROGRESS);
}
