// Fuse objects of any shape through the fuse image kind, with a root key
// whose digest goes into bank 2: a wrong type must end with ReleaseError, a
// shape outside the image with a message, and nothing may be written outside
// the image. An input whose first byte has its top bit set is the object's
// JSON text; any other is read as numbers: bankNum (1 byte), bankSize
// (2 bytes), then bit numbers of 2 bytes, banks parted by 0xFF bytes.
#include "release/config/config.h"
#include "release/config/json.h"
#include "release/images/config_job.h"

#include "core/files.h"
#include "core/unique_fd.h"

#include <json/json.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The public half of a throw-away P-256 key: the root key at stage 1.
const char ROOT_PUBLIC_KEY[] = "-----BEGIN PUBLIC KEY-----\n"
                               "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE8lMrd6/EeJ1unm94aK+faC8JQGfi\n"
                               "5Oe3ld+LJNpniqvG35kLWv6GYsCLOq2Vyb21TYSYx4CI83LHb0EOILi0gw==\n"
                               "-----END PUBLIC KEY-----\n";

int root_key_fd()
{
    static int fd = [] {
        int made = tmpfile_fd();
        if (made >= 0 && write(made, ROOT_PUBLIC_KEY, strlen(ROOT_PUBLIC_KEY)) < 0) {
            close(made);
            made = -1;
        }
        return made;
    }();
    return fd;
}

int16_t number(const uint8_t* at)
{
    return static_cast<int16_t>(at[0] | at[1] << 8);
}

bool read_fuse(const uint8_t* data, size_t size, Json::Value& fuse)
{
    if (size < 3)
        return false;
    if (data[0] & 0x80)
        return release_parse_json(std::string(reinterpret_cast<const char*>(data + 1), size - 1), fuse);
    fuse["bankNum"] = data[0];
    fuse["bankSize"] = number(data + 1);
    Json::Value& banks = fuse["fuseBits"] = Json::Value(Json::arrayValue);
    Json::Value* bank = &banks.append(Json::Value(Json::arrayValue));
    for (size_t at = 3; at < size;) {
        if (data[at] == 0xFF) {
            bank = &banks.append(Json::Value(Json::arrayValue));
            ++at;
        } else if (at + 1 < size) {
            bank->append(number(data + at));
            at += 2;
        } else {
            break;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    Json::Value fuse;
    if (!read_fuse(data, size, fuse))
        return 0;
    ReleaseConfigSet set;
    ReleaseConfig config(set);
    config.stage = RELEASE_STAGE_1;
    Json::Value key;
    key["option"] = "--rot-key";
    key["param"] = "rot.pub.pem";
    config.doc["security"]["keys"].append(key);
    config.store.put_key(0, UniqueFd(dup(root_key_fd())), "rot.pub.pem");
    Json::Value entry;
    entry["format"] = "fuse";
    entry["fuse"] = fuse;
    UniqueFd out(open("/dev/null", O_WRONLY | O_CLOEXEC));
    try {
        ConfigImageJob job(entry, config, out.get(), 0);
        release_image_kind("fuse")->write(job);
    } catch (const ReleaseError&) {
        // the job's named failure
    }
    return 0;
}
