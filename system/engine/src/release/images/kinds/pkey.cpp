// Public-key images: a configured key's public part, or its digest, made by
// the public key tool.
#include "release/images/kinds/kinds.h"

#include "release/config/json.h"
#include "release/images/kinds/tool_run.h"

#include "cert_create/pubkey_generate.h"

#include <string>

bool write_public_key(const Json::Value& pkey, const ImageJob& job, bool digest, int out)
{
    // The key is looked up under "--" plus the entry's name, and the first key file with that
    // option is used.
    std::string option = "--" + release_text(pkey, "name");
    std::optional<KeyFile> key = job.key(option);
    if (!key) {
        job.print(1, "error: no security key \"%s\" for the public key.\n", option.c_str());
        return false;
    }
    job.print(1, "Reading image from \"%s\" ...\n", key->path.c_str());
    // The stage goes in as its number; release_fd_argument rewinds the key descriptor, while the
    // output descriptor is passed as it is.
    std::vector<std::string> words = {"pubkey_generate", "--stage", std::to_string(static_cast<int>(job.stage())),
                                      "--from", release_fd_argument(key->fd), "--to", std::to_string(out)};
    if (digest)
        words.push_back("--sha256");
    // A failing tool makes this return false without a message of its own here.
    if (!release_run_tool(pubkey_generate_main, words))
        return false;
    job.print(1, "Done.\n");
    return true;
}

bool write_pkey_image(ImageJob& job)
{
    // Writes the DER public key, not its digest, straight into the job's output.
    return write_public_key(release_object(job.entry(), "pkey"), job, false, job.out());
}
