// The security keys of a job: the key options a security file may name, and
// the key files opened for the tools.
#pragma once

#include "release/release_config.h"

#include <json/json.h>

// The option texts of the keys go into the certificate tool's argument
// vector, so each must be one of the tool's eight key options
// ("--rot-key" ... "--nt-os-key"), each at most once. False after
// "error: key option \"%s\" of security file \"%s\" is not allowed.\n" or
// "error: key option \"%s\" appears twice in security file \"%s\".\n".
bool release_check_key_options(const Json::Value& security);

// `security.keys` of the configuration := the keys of the security file, each
// with `param` replaced by an open descriptor of its key file under
// config/security/key/ and `path` by that file's resolved path. False after
// the message of a key that is not allowed or cannot be opened.
bool release_open_keys(ReleaseConfig& config, const Json::Value& security);

// The key of the configuration whose option is `option`, or null.
const Json::Value* release_find_key(const ReleaseConfig& config, const std::string& option);
