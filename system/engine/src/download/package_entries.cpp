/*
 * Derives a command's image entry name from its `image` and `version-bootrom` texts; for example,
 * "2" and "boot.img" give "2/boot.img".
 */
#include "download/package_entries.h"

#include "download/plan.h"

std::string package_image_entry_name(const Json::Value& command)
{
    std::string image = command_text(command, "image");
    std::string version = command_text(command, "version-bootrom");
    return version.empty() ? image : version + "/" + image;
}
