// Placeholder until the link transport is merged: no channel opens.
#include "download/transport_open.h"

std::unique_ptr<Transport> smux_transport_new(int)
{
    return nullptr;
}
