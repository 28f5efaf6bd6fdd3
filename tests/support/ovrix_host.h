// A test host: loads libovrix.so with dlopen, as the station does, and
// collects every event text it is sent.
#pragma once

#include <ovrix.h>

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct OvrixApi {
    int (*engine_init)();
    int (*engine_exit)();
    int (*engine_register_cb)(ovrix_engine_cb, int);
    void (*engine_unregister_cb)();
    int (*download_init)(const char*);
    int (*download_start)(const char*);
    int (*download_stop)();
    int (*download_enable_device)(const char*);
    int (*download_config_trainings)(const char*);
    int (*download_get_trainings)();
    int (*download_cust)(const char*, ovrix_download_cust_cb);
    int (*prodmode_start)();
    int (*prodmode_stop)();
    int (*release_generate)(const char*);
    int (*release_keygen)(const char*);
    int (*release_sign)(const char*);
    int (*release_list_products)(const char*);
    int (*release_list_images)(const char*);
};

// The library named by $OVRIX_LIBRARY, loaded once per process.
const OvrixApi& ovrix_api();

struct HostEvent {
    std::string text;
    Json::Value json;
    int user;
    bool on_host_thread;
};

// Collects the events of one engine run. Only one EventLog is live at a time.
class EventLog {
public:
    EventLog();
    ~EventLog();

    std::vector<HostEvent> snapshot();
    // Waits until `match` holds for some event; returns it (null json on time-out).
    HostEvent wait_for(const std::function<bool(const HostEvent&)>& match,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    HostEvent wait_for_event(int code, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Log messages (event 0), time prefix and device tag removed.
    std::vector<std::string> log_lines();
    // Whether a log message holds `fragment`, a text of <ovrix_texts.h>.
    bool has_log(const std::string& fragment);

    // Called for each event on the delivery thread, before it is stored.
    std::function<void(const HostEvent&)> on_event;

    // The host callback to register with the engine.
    static void callback(const char* text, int user);

private:
    void add(const char* text, int user);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<HostEvent> events_;
};

// Removes "HH:MM:SS.mmm " (and a "<port> " tag) from a log message.
std::string strip_log_prefix(const std::string& message);

// The {"path": ...} argument of download_init and download_enable_device.
std::string path_argument(const std::string& path);

// "SUCCEEDED" or "FAILED<reason>": the device's run has ended.
bool is_final_status(const std::string& status);
