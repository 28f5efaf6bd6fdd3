/*
 * Loads the engine library once, binds its exports into OvrixApi and aborts on any failure, then
 * routes engine callbacks to whichever EventLog is live. Each event is parsed, handed to on_event,
 * then stored under a mutex; wait_for scans the stored events and sleeps on a condition variable
 * between arrivals.
 */
#include "support/ovrix_host.h"

#include <ovrix_texts.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Set during static initialisation, so on_host_thread marks events delivered on the thread that
// ran it.
std::thread::id host_thread = std::this_thread::get_id();
// Atomic because callbacks may arrive on engine threads; the EventLog constructor sets it and the
// destructor clears it.
std::atomic<EventLog*> live_log{nullptr};

template <typename F>
void bind(void* library, const char* name, F& slot)
{
    slot = reinterpret_cast<F>(dlsym(library, name));
    if (!slot) {
        fprintf(stderr, "missing export %s\n", name);
        abort();
    }
}

OvrixApi load_api()
{
    const char* path = getenv("OVRIX_LIBRARY");
    // RTLD_NOW resolves every symbol at load time, so a broken library fails here and not in
    // mid-test; the handle is never closed, which keeps the bound pointers valid.
    void* library = dlopen(path ? path : "libovrix.so", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        abort();
    }
    OvrixApi api{};
    bind(library, "ovrix_engine_init", api.engine_init);
    bind(library, "ovrix_engine_exit", api.engine_exit);
    bind(library, "ovrix_engine_register_cb", api.engine_register_cb);
    bind(library, "ovrix_engine_unregister_cb", api.engine_unregister_cb);
    bind(library, "ovrix_download_init", api.download_init);
    bind(library, "ovrix_download_start", api.download_start);
    bind(library, "ovrix_download_stop", api.download_stop);
    bind(library, "ovrix_download_enable_device", api.download_enable_device);
    bind(library, "ovrix_download_config_trainings", api.download_config_trainings);
    bind(library, "ovrix_download_get_trainings", api.download_get_trainings);
    bind(library, "ovrix_download_cust", api.download_cust);
    bind(library, "ovrix_prodmode_start", api.prodmode_start);
    bind(library, "ovrix_prodmode_stop", api.prodmode_stop);
    bind(library, "ovrix_release_generate", api.release_generate);
    bind(library, "ovrix_release_keygen", api.release_keygen);
    bind(library, "ovrix_release_sign", api.release_sign);
    bind(library, "ovrix_release_list_products", api.release_list_products);
    bind(library, "ovrix_release_list_images", api.release_list_images);
    return api;
}

}  // namespace

const OvrixApi& ovrix_api()
{
    // A function-local static: the library is loaded once, on the first call, even when threads
    // race.
    static OvrixApi api = load_api();
    return api;
}

EventLog::EventLog()
{
    live_log = this;
}

EventLog::~EventLog()
{
    live_log = nullptr;
}

void EventLog::callback(const char* text, int user)
{
    // Events that arrive while no log is live are dropped.
    if (EventLog* log = live_log.load())
        log->add(text, user);
}

void EventLog::add(const char* text, int user)
{
    HostEvent event{text, Json::Value(), user, std::this_thread::get_id() == host_thread};
    Json::Reader().parse(event.text, event.json, false);
    // on_event runs before the lock is taken, so it can call snapshot or the other locking members
    // without deadlock.
    if (on_event)
        on_event(event);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
}

std::vector<HostEvent> EventLog::snapshot()
{
    std::lock_guard lock(mutex_);
    return events_;
}

HostEvent EventLog::wait_for(const std::function<bool(const HostEvent&)>& match,
                             std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    size_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // seen survives each wait, so every event is tested against match once.
        for (; seen < events_.size(); ++seen)
            if (match(events_[seen]))
                return events_[seen];
        // After a timeout the loop gives up only when no event came since the last scan; otherwise
        // the new events are checked once more first.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && seen == events_.size())
            return HostEvent{};
    }
}

HostEvent EventLog::wait_for_event(int code, std::chrono::milliseconds timeout)
{
    return wait_for([code](const HostEvent& e) { return e.json["event"].asInt() == code; }, timeout);
}

std::vector<std::string> EventLog::log_lines()
{
    std::vector<std::string> lines;
    for (const auto& e : snapshot())
        if (e.json["event"].asInt() == OVRIX_EVENT_SYSTEM_LOG)
            lines.push_back(strip_log_prefix(e.json["message"].asString()));
    return lines;
}

bool EventLog::has_log(const std::string& fragment)
{
    for (const auto& line : log_lines())
        if (line.find(fragment) != std::string::npos)
            return true;
    return false;
}

std::string strip_log_prefix(const std::string& message)
{
    // 13 is the length of "HH:MM:SS.mmm ". For example, "12:00:01.250 <p1> erase done" becomes
    // "erase done". A message shorter than 13 characters is kept whole.
    std::string rest = message.size() >= 13 ? message.substr(13) : message;
    if (!rest.empty() && rest[0] == '<') {
        size_t end = rest.find("> ");
        if (end != std::string::npos)
            rest = rest.substr(end + 2);
    }
    return rest;
}

std::string path_argument(const std::string& path)
{
    Json::Value root;
    root["path"] = path;
    return Json::FastWriter().write(root);
}

bool is_final_status(const std::string& status)
{
    // rfind at position 0 is a prefix test, so "FAILED" followed by any reason counts.
    return status == OVRIX_STATUS_SUCCEEDED || status.rfind(OVRIX_STATUS_FAILED, 0) == 0;
}
