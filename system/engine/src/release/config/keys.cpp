/*
 * Validates and opens the security keys of a job. release_open_keys stores the keys array in the
 * configuration document. It then opens each key's param file under the key folder through
 * release_config_path and hands the descriptor and resolved path to the store by array index. Only
 * after that does it run release_check_key_options, so every key file is opened before an unknown
 * or repeated option is rejected.
 */
#include "release/config/keys.h"

#include "release/config/json.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>
#include <string>

namespace {

constexpr const char* KEY_FOLDER = "config/security/key/";

constexpr const char* KEY_OPTIONS[] = {"--rot-key",  "--trusted-world-key", "--non-trusted-world-key",
                                       "--scp-fw-key", "--soc-fw-key",      "--tos-fw-key",
                                       "--nt-fw-key",  "--nt-os-key"};

bool is_key_option(const std::string& option)
{
    // Exact, case-sensitive match against the eight options; "--ROT-KEY" or "--rot-key=x" are
    // refused.
    return std::find(std::begin(KEY_OPTIONS), std::end(KEY_OPTIONS), option) != std::end(KEY_OPTIONS);
}

}  // namespace

std::string release_security_source(const Json::Value& security)
{
    return "security file \"" + release_text(security, "keyAlg") + "\"";
}

bool release_check_key_options(const Json::Value& keys, const std::string& source)
{
    std::set<std::string> seen;
    for (const Json::Value& key : keys) {
        std::string option = release_text(key, "option");
        if (!is_key_option(option)) {
            printf("error: key option \"%s\" of %s is not allowed.\n", option.c_str(), source.c_str());
            return false;
        }
        // insert reports false when the text is already in the set, so the second of two
        // "--rot-key" entries fails.
        if (!seen.insert(option).second) {
            printf("error: key option \"%s\" appears twice in %s.\n", option.c_str(), source.c_str());
            return false;
        }
    }
    return true;
}

bool release_open_keys(ReleaseConfig& config, const Json::Value& keys, const std::string& source)
{
    // A null keys member passes: the loop below runs zero times and the option check of an empty
    // array returns true.
    if (!keys.isNull() && !keys.isArray())
        throw ReleaseError("member \"keys\" of " + source + " is not an array");
    release_require_objects(keys, "keys of " + source);
    config.doc["security"]["keys"] = keys;
    for (Json::ArrayIndex i = 0; i < keys.size(); ++i) {
        std::string name = KEY_FOLDER + release_text(keys[i], "param");
        // Kept apart because release_config_path rewrites name to the resolved path, and the
        // message should show the name as configured.
        std::string shown = name;
        UniqueFd fd;
        if (!release_config_path(config.set, name, fd)) {
            printf("error: open raw image \"%s\" failed.\n", shown.c_str());
            return false;
        }
        config.store.put_key(i, std::move(fd), name);
    }
    return release_check_key_options(keys, source);
}
