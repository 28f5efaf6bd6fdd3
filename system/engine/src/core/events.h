// Event texts for the host and their ordered delivery on the thread pool.
#pragma once

#include <ovrix.h>

#include <json/json.h>
#include <uv.h>

#include <string>

// The styled text of an event object (members sorted, one per line).
std::string event_text(const Json::Value& event);

// Loop thread only: queue one event text for the host. Log lines written
// before it are queued first, so the host sees them in the order written.
void engine_post_event(const std::string& text);
void engine_post_json(const Json::Value& event);
// The same without the log lines (for the log capture itself).
void engine_post_log_event(const std::string& text);

// Host registration; plain stores, read by the delivery thread.
int events_register_callback(ovrix_engine_cb cb, int user);
void events_unregister_callback();

// Engine lifecycle (Part of the loop's start and exit).
void events_attach_loop(uv_loop_t* loop);
bool events_delivery_running();
void events_drop_pending();
// True on the thread that is inside the host callback right now.
bool events_in_host_callback();
