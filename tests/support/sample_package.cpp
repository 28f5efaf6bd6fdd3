#include "support/sample_package.h"

bool generate_sample_package(const OvrixApi& api, EventLog& log, const std::string& root,
                             const std::string& output, std::string& error, const std::string& variant)
{
    Json::Value args;
    args["path"] = root;
    args["product"] = "demo";
    args["variant"] = variant;
    args["output"] = output;
    size_t start = log.snapshot().size();
    if (api.release_generate(Json::FastWriter().write(args).c_str()) != 0) {
        error = "the generation was refused";
        return false;
    }
    size_t index = 0;
    HostEvent done = log.wait_for(
        [&](const HostEvent& e) { return index++ >= start && e.json["event"].asInt() == OVRIX_EVENT_RELEASE_GENERATE; },
        std::chrono::seconds(60));
    if (!done.json.isNull() && !done.json.isMember("error"))
        return true;
    error = done.json.isNull() ? "the generation did not end\n" : done.json["error"].asString() + "\n";
    std::vector<HostEvent> events = log.snapshot();
    for (size_t i = start; i < events.size(); ++i)
        if (events[i].json["event"].asInt() == OVRIX_EVENT_SYSTEM_LOG)
            error += strip_log_prefix(events[i].json["message"].asString());
    return false;
}

bool generate_sample_package(const std::string& root, const std::string& output, std::string& error,
                             const std::string& variant)
{
    const OvrixApi& api = ovrix_api();
    EventLog log;
    if (api.engine_init() != 0) {
        error = "the engine did not start";
        return false;
    }
    api.engine_register_cb(EventLog::callback, 0);
    bool generated = generate_sample_package(api, log, root, output, error, variant);
    api.engine_unregister_cb();
    api.engine_exit();
    return generated;
}
