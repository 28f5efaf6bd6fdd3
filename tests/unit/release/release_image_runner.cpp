// Runs the image step of a generate job from the command line, for the
// checkers of the image formats:
//   release_image_runner <release root> <product> <variant> <output folder> [custom JSON]
// Prepares the working configuration, runs the image step, then writes every
// generated image into the output folder under its entry's name,
// and "state.json" with the configuration's images (with the size of each opened one),
// flashes, fota list and the flat partition list. Input images are not written. Exit status 0 when the step
// succeeded, 1 when it failed, 2 for a bad command line.
#include "release/config/config.h"
#include "release/config/config_set.h"
#include "release/config/json.h"
#include "release/images/images.h"
#include "release/jobs/generate.h"

#include <json/json.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

bool dump(int fd, const std::string& path)
{
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return false;
    char buffer[65536];
    off_t at = 0;
    ssize_t n;
    bool ok = true;
    while ((n = pread(fd, buffer, sizeof buffer, at)) > 0) {
        ok = ok && write(out, buffer, static_cast<size_t>(n)) == n;
        at += n;
    }
    return close(out) == 0 && ok && n == 0;
}

Json::Value state_of(const ReleaseConfig& config)
{
    Json::Value state;
    state["images"] = config.doc["images"];
    for (Json::ArrayIndex i = 0; i < state["images"].size(); ++i)
        if (const StoredImage* image = config.store.find(i))
            state["images"][i]["size"] = Json::UInt64(image->size);
    state["flashes"] = config.doc["flashes"];
    state["fota"] = config.doc["fota"];
    state["partitions"] = Json::Value(Json::arrayValue);
    for (const PartitionNode& node : config.flat_partitions) {
        Json::Value& p = state["partitions"].append(Json::Value(Json::objectValue));
        p["name"] = node.name;
        p["format"] = node.format;
        p["start"] = Json::UInt64(node.start);
        p["size"] = Json::UInt64(node.size);
        p["depth"] = node.depth;
    }
    return state;
}

int run(int argc, char** argv)
{
    ReleaseConfigSet set;
    if (!release_load_config(argv[1], set))
        return 1;
    ReleaseGenerateArgs args;
    args.product = argv[2];
    args.variant = argv[3];
    if (argc > 5 && !release_parse_json(argv[5], args.custom)) {
        fprintf(stderr, "release_image_runner: the custom JSON does not parse\n");
        return 2;
    }
    ReleaseConfig config(set);
    bool ok = release_prepare_config(args, config) && release_process_images(config);
    std::string folder = argv[4];
    const Json::Value& images = config.doc["images"];
    for (Json::ArrayIndex i = 0; i < images.size(); ++i) {
        const StoredImage* image = config.store.find(i);
        if (image && images[i]["io"].asString() == "out" &&
            !dump(image->fd.get(), folder + "/" + images[i]["name"].asString()))
            return 2;
    }
    FILE* file = fopen((folder + "/state.json").c_str(), "w");
    if (!file)
        return 2;
    std::string text = Json::StyledWriter().write(state_of(config));
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: release_image_runner <root> <product> <variant> <output folder> [custom JSON]\n");
        return 2;
    }
    try {
        return run(argc, argv);
    } catch (const ReleaseError& e) {
        printf("error: %s.\n", e.what());
        return 1;
    }
}
