/*
 * Reads and writes the update list. fota_list_read parses the JSON with jsoncpp's CharReader, then
 * checks the elements in order and stops at the first bad one, with an error naming its index,
 * such as "update 2: member 'start' is not an unsigned integer". fota_list_text writes the list
 * back as styled text.
 */
#include "download/fota.h"

#include <exception>
#include <memory>

namespace {

bool check_element(const Json::Value& element, Json::ArrayIndex index, std::string& error)
{
    std::string where = "update " + std::to_string(index);
    if (!element.isObject()) {
        error = where + " is not an object";
        return false;
    }
    if (!element["partition"].isString()) {
        error = where + ": member 'partition' is not a text";
        return false;
    }
    // isUInt64 accepts any non-negative integral value, so "start": 0 passes while -1 or 1.5
    // fails.
    if (!element["start"].isUInt64()) {
        error = where + ": member 'start' is not an unsigned integer";
        return false;
    }
    if (element.isMember("image") && !element["image"].isString()) {
        error = where + ": member 'image' is not a text";
        return false;
    }
    return true;
}

}  // namespace

bool fota_list_read(const std::string& text, Json::Value& list, std::string& error)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Reset first, so a failed read never leaves an earlier list behind.
    list = Json::Value();
    try {
        // Parse errors come back through error; the catch turns a thrown exception into the same
        // false result.
        if (!reader->parse(text.data(), text.data() + text.size(), &list, &error))
            return false;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    if (!list.isArray()) {
        error = "the update list is not an array";
        return false;
    }
    for (Json::ArrayIndex i = 0; i < list.size(); ++i)
        if (!check_element(list[i], i, error))
            return false;
    return true;
}

std::string fota_list_text(const Json::Value& list)
{
    return Json::StyledWriter().write(list);
}
