// The in-process IPv6 stack (lwIP, its own thread) with one Ethernet
// interface "e0" whose medium is the serial links of LINK_NETIF devices.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t ETH_HEADER_SIZE = 14;
constexpr size_t ETH_MIN_FRAME = 60;
constexpr size_t ETH_MAX_FRAME = 1518;
constexpr uint16_t NETIF_MTU = 1500;

// The stack thread: starts the stack and the interface once per process;
// later calls find it running. False when it could not be started.
bool netstack_start();
// Any thread: whether the stack runs, and the interface's index, the scope
// of its link-local addresses.
bool netstack_ready();
uint32_t netstack_interface_index();

// A LINK_NETIF device whose link runs (any thread): the stack sends to its
// link-local address at its MAC, without asking for it, until it is removed.
void netstack_add_neighbour(const uint8_t mac[6]);
void netstack_remove_neighbour(const uint8_t mac[6]);

// Whether the interface takes a frame: to its own MAC, to a multicast
// group or to everyone.
bool netif_accepts(const uint8_t* frame, size_t length, const uint8_t own_mac[6]);
