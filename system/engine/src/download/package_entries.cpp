#include "download/package_entries.h"

#include "download/plan.h"

std::string package_image_entry_name(const Json::Value& command)
{
    std::string image = command_text(command, "image");
    const Json::Value& version = command.isObject() ? command["version-bootrom"] : Json::Value::nullSingleton();
    if (version.isString() && !version.asString().empty())
        return version.asString() + "/" + image;
    return image;
}
