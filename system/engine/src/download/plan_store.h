// The prepared plan as the download runs read it: every command kept as its
// compact JSON text and parsed again when it is read. A plan of many small
// commands so takes about the size of its text, not a tree of values.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class PlanStore {
public:
    // Replaces the store with the commands of `plan` (an array).
    void assign(const Json::Value& plan);
    void clear();

    size_t size() const { return ends_.size(); }
    // Command `index` as the value it was stored from.
    Json::Value command(size_t index) const;
    std::string_view text(size_t index) const;

private:
    std::string texts_;
    std::vector<size_t> ends_;
};
