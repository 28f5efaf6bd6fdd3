/*
 * Keeps the training table, an append-only list of location and station-slot pairs, and reports
 * the enabled devices' slots. Lookups take the first match, so a duplicated location keeps its
 * first order. The last order is the last appended entry's, not the largest one. The send builds
 * its list from the device records, not from the table.
 */
#include "device/device_commands.h"
#include "device/device_record.h"
#include "device/trainings.h"

#include "core/events.h"

#include <json/json.h>

#include <algorithm>

namespace {

struct Training {
    std::string location_info;
    int32_t order = 0;
};

// Filled only by device_training_set and emptied only by device_training_clear; appends are never
// deduplicated.
std::vector<Training> training_table;

}  // namespace

void device_training_set(const std::string& location_info, int order)
{
    training_table.push_back({location_info, order});
}

void device_training_send()
{
    std::vector<Training> enabled;
    device_for_each([&](DeviceRecord& record) {
        if (record.enabled)
            enabled.push_back({record.location_info, record.order});
    });
    // std::sort is not stable, so two records with the same order may be sent in either order.
    std::sort(enabled.begin(), enabled.end(),
              [](const Training& a, const Training& b) { return a.order < b.order; });
    Json::Value event;
    event["event"] = OVRIX_EVENT_DOWNLOAD_GET_TRAININGS;
    event["trainings"] = Json::Value(Json::arrayValue);
    for (const Training& training : enabled) {
        Json::Value entry;
        entry["locationInfo"] = training.location_info;
        entry["order"] = training.order;
        event["trainings"].append(entry);
    }
    engine_post_json(event);
}

int32_t device_training_order(const std::string& location_info)
{
    for (const Training& training : training_table)
        if (training.location_info == location_info)
            return training.order;
    return 0;
}

int32_t device_training_last_order()
{
    return training_table.empty() ? 0 : training_table.back().order;
}

void device_training_clear()
{
    training_table.clear();
}
