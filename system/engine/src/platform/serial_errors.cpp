/*
 * Turns an errno value into a message, adding a reason text the host already knows, or the raw
 * code when none fits.
 */
#include "platform/serial_io.h"

#include <cerrno>

namespace {

// The reasons the host knows from the Windows engine, by error kind.
const char* reason_of(int error)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return "File not found";
    case EACCES:
    case EPERM:
    case EBUSY:
    case EWOULDBLOCK:
        return "Access denied";
    case EBADF:
        return "Invalid handle";
    case EINVAL:
    case ENOTTY:
        return "The parameter is incorrect";
    case ECANCELED:
        return "Operation aborted";
    default:
        return nullptr;
    }
}

}  // namespace

std::string serial_error_text(const std::string& message, int error)
{
    const char* reason = reason_of(error);
    if (reason)
        return message + ": " + reason;
    // An errno with no listed reason, such as EIO, ends in its number: "Unknown error code"
    // followed by the value.
    return message + ": Unknown error code " + std::to_string(error);
}
