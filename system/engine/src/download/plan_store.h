// The prepared plan as the download runs read it: every command kept as its
// compact JSON text and parsed again when it is read. A plan of many small
// commands so takes about the size of its text, not a tree of values.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class PlanStore {
public:
    // Replaces the store with the commands of `plan` (an array).
    void assign(const Json::Value& plan);
    void clear();
    // Room for `bytes` more bytes of command texts.
    void reserve(size_t bytes);
    void append(const Json::Value& command);

    size_t size() const { return ends_.size(); }
    // Command `index` as the value it was stored from.
    Json::Value command(size_t index) const;
    std::string_view text(size_t index) const;

    // Keeps, in their order, the commands for which `keep` is true.
    void keep_if(const std::function<bool(const Json::Value&)>& keep);
    void replace(size_t index, const Json::Value& command);

private:
    size_t begin(size_t index) const { return index == 0 ? 0 : ends_[index - 1]; }

    std::string texts_;
    std::vector<size_t> ends_;
};
