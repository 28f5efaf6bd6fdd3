// Event texts for the host and their ordered delivery on the thread pool.
//
// The events own the one queue of texts for the host and its wake-up: the
// loop thread posts events, any thread pushes log lines, and a delivery on
// the thread pool hands them to the host callback in the order queued.
#pragma once

#include <ovrix.h>

#include <json/json.h>
#include <uv.h>

#include <string>

// The styled text of an event object (members sorted, one per line).
std::string event_text(const Json::Value& event);

// Loop thread only: queue one event text for the host. Log lines pushed
// before it are ahead of it in the queue, so the host sees them in the order
// written. The text is moved into the queue: a large event is never held twice.
void engine_post_event(std::string text);
void engine_post_json(const Json::Value& event);

// Any thread (the log capture): queue a text and wake the loop to deliver it.
// Dropped while the events are closed or the engine stops.
void events_push(std::string text);

// Host registration; plain stores, read by the delivery thread.
int events_register_callback(ovrix_engine_cb cb, int user);
void events_unregister_callback();

// Loop thread, at the loop's start and end: the queue's wake-up on `loop`.
void events_open(uv_loop_t* loop);
void events_close();
bool events_delivery_running();
void events_drop_pending();
// True on the thread that is inside the host callback right now.
bool events_in_host_callback();
