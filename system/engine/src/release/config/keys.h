// The security keys of a job: the key options a security file may name, and
// the key files opened for the tools.
#pragma once

#include "release/config/config.h"

#include <json/json.h>

// The option texts of the keys go into the certificate tool's argument
// vector, so each must be one of the tool's eight key options
// ("--rot-key" ... "--nt-os-key"), each at most once. `source` names where
// the keys come from (security file "rsa", template "demo"). False after
// "error: key option \"%s\" of %s is not allowed.\n" or
// "error: key option \"%s\" appears twice in %s.\n".
bool release_check_key_options(const Json::Value& keys, const std::string& source);

// The source text of a security file's keys: security file "<keyAlg>".
std::string release_security_source(const Json::Value& security);

// `security.keys` of the configuration := `keys` (from `source`), the file
// of each key's `param` (a key file name under config/security/key/) opened
// into the store with its resolved path, their options checked. False after
// the message of a key that is not allowed or cannot be opened.
bool release_open_keys(ReleaseConfig& config, const Json::Value& keys, const std::string& source);
