#include "download/image_ahead.h"

#include "core/log_capture.h"
#include "download/image_cache.h"
#include "download/plan.h"
#include "fastboot/util.h"

#include <system_error>

namespace {

// The index of the first "flash" command from `from` on; the plan's size when none.
size_t next_flash(const PlanSource& plan, size_t from)
{
    for (size_t index = from; index < plan.command_count(); ++index) {
        Json::Value command = plan.command(index);
        if (command.isObject() && command_text(command, "command") == "flash")
            return index;
    }
    return plan.command_count();
}

}  // namespace

ImageAhead::~ImageAhead()
{
    finish();
    image_cache_forget_ahead(connection_id_);
}

void ImageAhead::start(size_t from, uint64_t limit)
{
    // running_ goes false after the thread's last write of searched_until_.
    if (limit == 0 || running_ || from < searched_until_)
        return;
    finish();
    running_ = true;
    try {
        thread_ = std::thread([this, from, limit] {
            prepare(from, limit);
            running_ = false;
        });
    } catch (const std::system_error&) {
        running_ = false;  // the device loads the image itself
    }
}

void ImageAhead::finish()
{
    if (thread_.joinable())
        thread_.join();
}

void ImageAhead::prepare(size_t from, uint64_t limit)
{
    DeviceTagScope tag(connection_id_);
    try {
        size_t index = next_flash(plan_, from);
        searched_until_ = index + 1;
        if (index == plan_.command_count())
            return;
        Json::Value command = plan_.command(index);
        std::string image = command_text(command, "image");
        std::string cust = plan_.cust_image_name();
        if (!image.empty() && (cust.empty() || command_text(command, "partition") != cust))
            image_cache_prepare(plan_, image, "flash", limit);
    } catch (...) {
        // The device's own load tries again.
    }
    fastboot_error_free();
}
