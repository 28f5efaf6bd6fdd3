// Shared by the link's own files: loop thread, unless a line says otherwise.
#pragma once

#include "link/link_session.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Installed by link_layer_init.
struct LinkHooks;
void link_set_hooks(const LinkHooks& hooks);

// The loop the link's handles live on.
uv_loop_t* link_loop();
// Any thread: whether a download session runs, and the hooks' clock.
bool link_layer_running();
uint64_t link_now();

// The list (link_session.cpp). Destroy frees the session once its handles
// have closed; trim gives the staging buffers back once no session is left.
void link_session_destroy(LinkSession* session);
void link_trim_if_idle();
// Aborts and frees every session (at the loop's end).
void link_sessions_destroy_all();
// Every session, for a walk.
std::vector<LinkSession*> link_sessions();

// The link timer (link_timer.cpp).
void link_timer_start(LinkSession* session);
void link_set_timer_repeat(LinkSession* session, int milliseconds);
// Whether the reader waits for the device for longer than the link timeout;
// the silence in ms goes to `silence`.
bool link_reader_silent(LinkSession* session, uint64_t now, int& silence);
// Whether a LINK_NETIF device has left a packet of the host unanswered for
// longer than the link timeout.
bool netif_silent(LinkSession* session, uint64_t now, int& silence);
void link_log_lost(LinkSession* session, int silence);

// The run (link_run.cpp): set up at the open; started once the handshake
// answer arrived; joined, with the download's buffers dropped, once the
// download thread has ended.
void link_run_init(LinkSession* session, const LinkOpenParams& params);
void link_enter_running(LinkSession* session);
void link_run_join(LinkSession* session);
void link_run_drop_buffers(LinkSession* session);
// Any thread: the link-local IPv6 address that the modified EUI-64 rule
// makes of a MAC.
void link_local_address(const uint8_t mac[6], uint8_t address[16]);

// The loop's own writes to the device: one encoded frame, raw bytes, a sync
// token.
void link_send_frame(LinkSession* session, const uint8_t* payload, size_t length, int type);
void link_send_bytes(LinkSession* session, const uint8_t* bytes, size_t length);
void link_send_token(LinkSession* session, const char token[4]);

// The receive queue (link_queue.cpp): a packet for the session's reader,
// which it wakes; "FAIL" "no response", so a waiting reader ends with a
// failure; and what the reader has not taken dropped (the download thread
// joined).
void link_queue_packet(LinkSession* session, bool more, const uint8_t* bytes, size_t length,
                       size_t excess = 0);
void smux_fail_no_response(LinkSession* session);
void link_clear_receive_queue(LinkSession* session);

// Download thread: whether its writes are to end now (an abort, the link
// layer's stop, or a reply queued for the reader), and the waits for a port
// that takes no more, which count as waiting for the device.
bool link_send_stopped(LinkSession* session);
void link_writer_wait(LinkSession* session, bool waiting);
// A waiting write of the session's download looks again; the writers of
// every session.
void link_wake_writer(LinkSession* session);
void link_wake_all_writers();

// Ends a data phase (the sender under the state lock, or the loop once the
// download thread has been joined).
void smux_end_data_phase(LinkSession* session);
// Drops the sender's staging and gives its buffer back (download thread
// joined).
void smux_send_reset(LinkSession* session);

// The in-process network interface's side of the link. Any thread: the
// interface's MAC, made once per process.
void netstack_get_mac(uint8_t mac[6]);
// A frame from a device (or made for it) into the stack.
void netif_inject(const uint8_t* frame, size_t length);
// A frame of the stack to the devices it is addressed to: a UDP frame whose
// sender is known to the sender's device alone, any other by the MACs of the
// LINK_NETIF sessions (a multicast one to each running link).
void netif_to_device(const uint8_t* frame, size_t length, LinkSession* sender);
// The stack's error answer "no response" to the last packet sent to the device.
void netif_fail_no_response(LinkSession* session);
// Any thread (lwIP's): the stack's way out, a copy of a frame queued for
// the loop.
void netif_link_output(const uint8_t* frame, size_t length);
// Hands a frame to the stack's input when the interface takes it.
void netif_stack_input(const uint8_t* frame, size_t length);
// Download thread: a UDP send waits while its device's link has a backlog;
// false when the link has gone meanwhile.
bool link_netif_wait_for_room(LinkSession* session);
// Download thread: a UDP socket, before it closes, waits until the stack's
// frames from its port have been routed to the device, so that the
// download's end does not overtake them. An abort, the layer's stop or the
// link's end cut it short.
void link_netif_wait_sent(LinkSession* session);
// The run of a UDP download begins or has been joined: the stack's frames
// from its port carry its session in between (the join unhooks those still
// queued).
void link_udp_sender_start(LinkSession* session);
void link_udp_sender_end(LinkSession* session);
// Any thread: the session's UDP send that waits for room looks again.
void link_netif_wake(LinkSession* session);
// One record in the packet capture, when one is open.
void link_capture(const uint8_t* frame, size_t length);
