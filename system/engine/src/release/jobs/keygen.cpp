// The key generation job: new keys made by the certificate tool and stored as
// the key files of a configuration folder.
#include "release/jobs/jobs.h"

#include "release/config/config_set.h"
#include "release/config/json.h"
#include "release/config/keys.h"
#include "release/images/kinds/tool_run.h"
#include "release/jobs/generate.h"

#include "cert_create/cert_create.h"
#include "core/files.h"

#include <ovrix_texts.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr mode_t KEY_FOLDER_MODE = 0700;

bool make_folder(const std::string& folder)
{
    if (mkdir(folder.c_str(), KEY_FOLDER_MODE) == 0)
        return true;
    int error = errno;
    struct stat st;
    if (error == EEXIST && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    printf("error: can't make the key folder \"%s\": %s\n", folder.c_str(),
           strerror(error == EEXIST ? ENOTDIR : error));
    return false;
}

// The folders from `base` down to the one holding `file`, made (owner only)
// where missing.
bool make_folders(const std::string& base, const std::string& file)
{
    for (size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1))
        if (!make_folder(base + "/" + file.substr(0, slash)))
            return false;
    return true;
}

// The tool renames its new keys over the old ones in turn; a target it cannot
// replace (a folder) would stop it half-way, with some keys new and some old.
bool replaceable(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return true;
    printf("error: key file \"%s\" is not a regular file.\n", path.c_str());
    return false;
}

// A new set of keys written, each to its file under config/security/key/:
// all of them, or none when the tool fails (it writes them aside first).
bool generate_keys(const ReleaseConfigSet& set, const std::string& key_alg)
{
    const Json::Value* security = release_find_named(set.securities, "keyAlg", key_alg, "security file");
    if (!security) {
        printf("Unknown key algorithm %s\n", key_alg.c_str());
        return false;
    }
    release_require_objects(release_array(*security, "keys"), "keys of security file \"" + key_alg + "\"");
    if (!release_check_key_options(release_array(*security, "keys"), release_security_source(*security)))
        return false;
    std::vector<std::string> words = {"cert_create", "--key-alg", key_alg, "--new-keys", "--save-keys"};
    for (const Json::Value& key : release_array(*security, "keys")) {
        std::string param = release_text(key, "param");
        if (!release_check_name(param) || !make_folders(set.config_dir, "security/key/" + param))
            return false;
        std::string path = absolute_path(set.config_dir + "/security/key/" + param);
        if (!replaceable(path))
            return false;
        words.push_back(release_text(key, "option"));
        words.push_back(path);
    }
    return release_run_tool(cert_create_main, words);
}

}  // namespace

void release_keygen_work(ReleaseKeygenArgs& args)
{
    ReleaseConfigSet set;
    if (!release_load_config(args.path, set)) {
        args.error = OVRIX_RELEASE_CONFIG_UNREADABLE;
        return;
    }
    if (set.zipped) {
        printf("error: keys are generated into a configuration folder, not into the release pack \"%s\".\n",
               set.root.c_str());
        args.error = OVRIX_RELEASE_KEYGEN_ZIPPED;
    }
    else if (!generate_keys(set, args.key_alg))
        args.error = OVRIX_RELEASE_KEYGEN_FAILED;
}
