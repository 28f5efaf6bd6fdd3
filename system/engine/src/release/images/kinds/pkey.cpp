// Public-key images: a configured key's public part, or its digest, made by
// the public key tool.
#include "release/images/kinds/key_images.h"

#include "release/images/images.h"
#include "release/config/json.h"
#include "release/config/keys.h"
#include "release/images/tool_run.h"

#include "cert_create/pubkey_generate.h"

#include <cstdio>

int write_pkey_image(const Json::Value& pkey, ReleaseConfig& config, bool digest, int fd, int depth)
{
    std::string option = "--" + release_text(pkey, "name");
    const Json::Value* key = release_find_key(config, option);
    std::string indent = release_indent(depth + 1);
    if (!key) {
        printf("%serror: no security key \"%s\" for the public key.\n", indent.c_str(), option.c_str());
        return -1;
    }
    printf("%sReading image from \"%s\" ...\n", indent.c_str(), release_text(*key, "path").c_str());
    std::vector<std::string> words = {"pubkey_generate", "--stage", std::to_string(static_cast<int>(config.stage)),
                                      "--from", release_fd_argument(static_cast<int>(release_int(*key, "param"))),
                                      "--to", std::to_string(fd)};
    if (digest)
        words.push_back("--sha256");
    if (release_run_tool(pubkey_generate_main, words) != 0)
        return -1;
    printf("%sDone.\n", indent.c_str());
    return 0;
}

bool release_write_pkey_image(const ReleaseImageJob& job)
{
    return write_pkey_image(release_object(job.entry, "pkey"), job.config, false, job.fd, job.depth) == 0;
}
