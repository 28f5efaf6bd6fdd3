/*
 * Hands each caller the next unused run of port numbers, counting upward.
 */
#include "rig.h"

Rig::Rig(const DownloadOptions& options) : options_(options), bed_(reader_count(options)) {}

int Rig::take_ports(int count)
{
    next_port_ += count;
    return next_port_ - count;
}
