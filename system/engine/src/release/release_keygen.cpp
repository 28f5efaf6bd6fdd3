// The key generation job: new keys made by the certificate tool and stored as
// the key files of a configuration folder.
#include "release/release_jobs.h"

#include "release/release_config_set.h"
#include "release/release_generate.h"
#include "release/release_json.h"

#include "cert_create/cert_create.h"
#include "core/files.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs the certificate tool in-process with the algorithm of the security entry whose "keyAlg"
// matches, and returns true only when the tool returns 0. For a key with option "--rot-key" and
// param "rot.pem", the words gain "--rot-key" and the absolute path of
// <config_dir>/security/key/rot.pem. A param that fails release_check_name stops the job before
// the tool runs.
bool generate_keys(const ReleaseConfigSet& set, const std::string& key_alg)
{
    const Json::Value* security = release_find_named(set.securities, "keyAlg", key_alg);
    if (!security) {
        printf("Unknown key algorithm %s\n", key_alg.c_str());
        return false;
    }
    std::vector<std::string> words = {"cert_create", "--key-alg", key_alg, "--new-keys", "--save-keys"};
    for (const Json::Value& key : release_array(*security, "keys")) {
        std::string param = release_text(key, "param");
        if (!release_check_name(param))
            return false;
        words.push_back(release_text(key, "option"));
        words.push_back(absolute_path(set.config_dir + "/security/key/" + param));
    }
    // The pointers point into `words`, which must outlive the call; the trailing null ends argv as
    // main expects.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return cert_create_main(static_cast<int>(words.size()), argv.data()) == 0;
}

}  // namespace

void release_keygen_work(ReleaseKeygenArgs& args)
{
    ReleaseConfigSet set;
    if (!release_load_config(args.path, set)) {
        args.error = "can't read config files";
        return;
    }
    // A zipped configuration is refused before any key is made.
    if (set.zipped)
        args.error = "should not generate keys with zipped configurations";
    else if (!generate_keys(set, args.key_alg))
        args.error = "generate release security keys failed";
}
