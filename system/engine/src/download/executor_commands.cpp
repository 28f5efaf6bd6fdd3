/*
 * Turns each plan command, a JSON object named by its "command" member, into queued fastboot
 * actions for one device. execute_plan_command dispatches by name. Most handlers only queue
 * actions and return RUN_QUEUE so that run_plan runs the queue; a few run it themselves first.
 * SKIP drops a command and END stops the plan with a result. Image commands load through load(),
 * which records the device's download limit. Malformed members throw PlanError, and an unsuitable
 * image form calls fatal_error.
 */
#include "download/executor_commands.h"

#include "download/image_cache.h"
#include "download/image_flash.h"
#include "download/package_entries.h"
#include "download/upload.h"
#include "fastboot/action_queue.h"
#include "fastboot/fastboot.h"
#include "fastboot/util.h"
#include "formats/flash_info.h"
#include "formats/partition_table.h"
#include "plan/plan_members.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t ANSWER_SIZE = 129;
// The fuse image's bytes 32 through 63 are overwritten with fresh random bytes per device.
constexpr size_t FUSE_RANDOM_OFFSET = 32;
constexpr size_t FUSE_RANDOM_BYTES = 32;
constexpr char ZAPH_PLATFORM[] = "ZAPH-TINY-BOOT2";
constexpr char NOP_BOOT2_VERSION[] = "2021.01.17";

// The plan's own member reads; a member they cannot take ends the run.
std::string member_text(const Json::Value& command, const char* key)
{
    std::string text;
    if (!plan_member_text(command, key, text))
        throw PlanError(std::string("member '") + key + "' is not a text");
    return text;
}

uint64_t member_count(const Json::Value& command, const char* key)
{
    uint64_t count = 0;
    if (!plan_member_uint64(command, key, count))
        throw PlanError(std::string("member '") + key + "' is not a non-negative integer");
    return count;
}

void notice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void notice(const char* format, ...)
{
    // Longer notices are cut at 1023 characters by vsnprintf.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    action_queue_notice(text);
}

CommandOutcome end_with(int result)
{
    return {CommandNext::END, result};
}

// The system's error when the load met one, else the load's own reason.
CommandOutcome cannot_load(const std::string& image)
{
    // errno is copied before printf can change it.
    int error = errno;
    std::string reason = error != 0 ? strerror(error) : fastboot_error_copy();
    printf("cannot load '%s': %s\n", image.c_str(), reason.c_str());
    return end_with(-1);
}

bool load(RunState& state, const std::string& image, const std::string& kind, LoadedImage& out)
{
    if (!load_command_image(state.transport, state.env.plan, image, kind, out))
        return false;
    // Each successful load updates the run's limit, which run_plan hands to the image-ahead
    // loader.
    state.limit = out.limit;
    return true;
}

void require_region(const LoadedImage& image, const char* kind)
{
    // boot, call, partition and identify need a file-descriptor image; any other form ends the run
    // through fatal_error.
    if (image.form != IMAGE_FD)
        fatal_error("unknown buffer type: %d for %s command", image.form, kind);
}

bool skipped_by_version(const RunState& state, const Json::Value& command)
{
    std::string version = member_text(command, "version-bootrom");
    // An empty version-bootrom member means the command applies to every bootrom; otherwise it
    // runs only on a device with that exact version string.
    return !version.empty() && version != state.version_bootrom;
}

CommandOutcome boot_command(RunState& state, const Json::Value& command)
{
    if (skipped_by_version(state, command))
        return {CommandNext::SKIP, 0};
    std::string path = package_image_entry_name(command);
    notice("processing command [%s %s]", "boot", path.c_str());
    LoadedImage image;
    if (!load(state, path, "boot", image))
        return cannot_load(path);
    require_region(image, "boot");
    action_queue_download_fd(path, image.fd, static_cast<uint64_t>(image.size));
    action_queue_command("verify", "verifying");
    // The image is verified before the boot is queued, so a failed verify ends the run with -1 and
    // nothing boots.
    if (action_queue_run(state.transport) != 0)
        return end_with(-1);
    state.env.link.set_timeout(1000);
    action_queue_command("boot", "booting");
    return {};
}

// On a ZAPH-TINY-BOOT2 device a "call" is skipped below boot2 2021.01.17
// and sent as "nop" from it on.
bool zaph_boot2_nop(RunState& state, bool& skip)
{
    std::string answer;
    action_queue_getvar("version-boot2", &answer, ANSWER_SIZE);
    if (action_queue_run(state.transport) != 0)
        return false;
    // The answer goes into a zero-filled buffer, at most 128 bytes of it, so memcmp over the
    // constant's 11 bytes (NUL included) stays inside the buffer; a short answer compares against
    // zeros.
    unsigned char padded[ANSWER_SIZE] = {};
    memcpy(padded, answer.data(), std::min(answer.size(), ANSWER_SIZE - 1));
    // Bytewise: "2020.12.31" sorts below and is skipped, while "2021.01.17" or "2021.02.01" is
    // sent as nop; "2021.01.17-x" differs at the NUL position and also counts as not below.
    skip = memcmp(padded, NOP_BOOT2_VERSION, sizeof NOP_BOOT2_VERSION) < 0;
    return true;
}

CommandOutcome call_command(RunState& state, const Json::Value& command)
{
    bool nop = false;
    // Only ZAPH devices pay this extra getvar round trip; a failed probe ends the run with 1.
    if (state.platform == ZAPH_PLATFORM) {
        bool skip = false;
        if (!zaph_boot2_nop(state, skip))
            return end_with(1);
        if (skip)
            return {CommandNext::SKIP, 0};
        nop = true;
    }
    // The ZAPH probe runs before the version check, so a call skipped by version still costs a
    // getvar.
    if (skipped_by_version(state, command))
        return {CommandNext::SKIP, 0};
    std::string path = package_image_entry_name(command);
    const char* kind = nop ? "nop" : "call";
    // The notice always says "call"; the chosen kind selects both the load kind and the device
    // command.
    notice("processing command [%s %s]", "call", path.c_str());
    LoadedImage image;
    if (!load(state, path, kind, image))
        return cannot_load(path);
    require_region(image, kind);
    action_queue_download_fd(path, image.fd, static_cast<uint64_t>(image.size));
    action_queue_command("verify", "verifying");
    action_queue_command(kind, nop ? "noping" : "calling");
    return {};
}

CommandOutcome final_command(RunState& state, const std::string& name)
{
    notice("processing command [%s]", name.c_str());
    action_queue_command(name, "scheduled " + name + " command to be run after all finished");
    // The command is only queued here; the flag makes run_plan wait for the disconnect at the end.
    state.reboot_or_go = true;
    return {};
}

CommandOutcome erase_command(RunState&, const Json::Value& command)
{
    std::string partition = member_text(command, "partition");
    notice("processing command [%s %s]", "erase", partition.c_str());
    action_queue_erase(partition);
    return {};
}

CommandOutcome flash_command(RunState& state, const Json::Value& command)
{
    std::string partition = member_text(command, "partition");
    std::string image_name = member_text(command, "image");
    if (state.fast_download)
        action_queue_command("enable:fast-download", "enable fast downloading mode");
    notice("processing command [%s %s %s]", "flash", partition.c_str(), image_name.c_str());
    std::string cust = state.env.plan.cust_image_name();
    // The partition named by the plan's custom image gets the "cust-flash" load kind and the
    // plan's custom hook with this device's order; an empty name matches no partition.
    bool custom = !cust.empty() && partition == cust;
    LoadedImage image;
    if (!load(state, image_name, custom ? "cust-flash" : "flash", image))
        return cannot_load(image_name);
    std::string type;
    // Queries the device through the transport; for ext4 or ubi an erase is queued before the
    // flash, and a failed query just skips the erase.
    if (fastboot_getvar(state.transport, "partition-type:" + partition, type) && (type == "ext4" || type == "ubi"))
        action_queue_erase(partition);
    flash_image_buffer(partition, image, custom ? state.env.plan.cust_image_hook() : nullptr, state.env.order);
    state.fast_download = false;
    return {};
}

CommandOutcome partition_command(RunState& state, const Json::Value& command)
{
    std::string image_name = member_text(command, "image");
    notice("processing command [%s %s]", "partition", image_name.c_str());
    LoadedImage image;
    if (!load(state, image_name, "partition", image))
        return cannot_load(image_name);
    require_region(image, "partition");
    action_queue_download_fd(image_name, image.fd, static_cast<uint64_t>(image.size));
    // The image's magic picks only the label; the device command is "partition" in all three
    // cases.
    if (is_partition_table(image.magic))
        action_queue_command("partition", "setting partition");
    else if (image.magic == FINF_MAGIC)
        action_queue_command("partition", "setting flash information");
    else
        action_queue_command("partition", "partition with fip information");
    return {};
}

CommandOutcome identify_command(RunState& state, const Json::Value& command)
{
    std::string image_name = member_text(command, "image");
    notice("processing command [%s %s]", "identify", image_name.c_str());
    LoadedImage image;
    if (!load(state, image_name, "identify", image))
        return cannot_load(image_name);
    require_region(image, "identify");
    action_queue_download_fd(image_name, image.fd, static_cast<uint64_t>(image.size));
    action_queue_command("identify", "identify board id");
    return {};
}

CommandOutcome progress_command(RunState&, const Json::Value& command)
{
    std::string name = member_text(command, "name");
    uint64_t total = member_count(command, "value");
    notice("processing command [%s %s %" PRIu64 "]", "progress", name.c_str(), total);
    action_queue_progress(total);
    return {};
}

CommandOutcome require_command(RunState& state, const Json::Value& command, const std::string& kind)
{
    std::string name = member_text(command, "name");
    std::string value = member_text(command, "value");
    // On ZAPH devices a product requirement is replaced by "zaph|zaph-tiny" whatever the plan
    // says, so the check lists both product names.
    if (name == "product" && state.platform == ZAPH_PLATFORM)
        value = "zaph|zaph-tiny";
    notice("processing command [%s %s %s]", kind.c_str(), name.c_str(), value.c_str());
    // The line is built as "require NAME=VALUE" or "reject NAME=VALUE", the form queue_requirement
    // parses.
    if (!queue_requirement(kind + " " + name + "=" + value)) {
        printf("requirement '%s' is too long\n", name.c_str());
        fastboot_set_error("requirement '%s' is too long", name.c_str());
        return end_with(1);
    }
    return {};
}

// Each device's uploads go to a folder of its own, named by its order.
std::string upload_folder_of(int32_t order)
{
    // Order 3 gives UPLOAD_FOLDER followed by "/3".
    return std::string(UPLOAD_FOLDER) + "/" + std::to_string(order);
}

CommandOutcome upload_command(RunState& state, const Json::Value& command)
{
    std::string partition = member_text(command, "partition");
    // target only appears in the notice; upload_partitions gets the partition and the place.
    std::string target = "upload/" + member_text(command, "image");
    notice("processing command [%s %s %s]", "upload", partition.c_str(), target.c_str());
    UploadPlace place{upload_folder_of(state.env.order), state.version_bootrom};
    int result = upload_partitions(state.transport, partition, place);
    if (result != 0)
        return end_with(result);
    return {};
}

CommandOutcome fuse_command(RunState& state, const Json::Value& command)
{
    std::string image_name = member_text(command, "image");
    notice("processing command [%s %s]", "fuse", image_name.c_str());
    LoadedImage image;
    if (!load(state, image_name, "fuse", image))
        return cannot_load(image_name);
    if (image.form != IMAGE_MEMORY || !image.memory)
        fatal_error("unknown buffer type: %d for fuse command", image.form);
    // An image under 64 bytes cannot hold the random block and ends the run with -1.
    if (image.memory->size() < FUSE_RANDOM_OFFSET + FUSE_RANDOM_BYTES) {
        printf("fuse image '%s' has no room for its random block\n", image_name.c_str());
        fastboot_set_error("fuse image '%s' is too short", image_name.c_str());
        return end_with(-1);
    }
    // The loaded image is copied so each device's fuse data gets its own random bytes while the
    // loaded image stays unchanged.
    std::vector<uint8_t> copy(*image.memory);
    // A short or failed getrandom ends the run through fatal_error; flag 0 lets it block until the
    // kernel's entropy pool is ready.
    if (getrandom(copy.data() + FUSE_RANDOM_OFFSET, FUSE_RANDOM_BYTES, 0) != FUSE_RANDOM_BYTES)
        fatal_error("no random bytes for fuse image '%s'", image_name.c_str());
    action_queue_download(image_name, std::move(copy));
    action_queue_command("fuse", "programming fuse blocks");
    return {};
}

CommandOutcome upgrade_command(RunState&, const Json::Value& command)
{
    std::string name = member_text(command, "name");
    std::string value = member_text(command, "value");
    // The weight is cut to 32 bits and sent as eight hex digits; weight 300 becomes
    // "upgrade:NAME:VALUE:0000012c".
    auto weight = static_cast<uint32_t>(member_count(command, "weight"));
    notice("processing command [%s %s %s %08x]", "upgrade", name.c_str(), value.c_str(), weight);
    char weight_text[16];
    snprintf(weight_text, sizeof weight_text, "%08x", weight);
    action_queue_command("upgrade:" + name + ":" + value + ":" + weight_text, "upgrade \"" + name + "\" firmware");
    return {};
}

CommandOutcome unknown_command(RunState& state, const std::string& name)
{
    notice("processing command [%s] failed (unkown command)", name.c_str());
    // Actions already queued are run before the error is set, so earlier commands still reach the
    // device; the queue's result is ignored and the run ends with 1.
    action_queue_run(state.transport);
    fastboot_set_error("unknown command '%s'", name.c_str());
    return end_with(1);
}

}  // namespace

CommandOutcome execute_plan_command(RunState& state, const Json::Value& command)
{
    if (!command.isObject())
        throw PlanError("a command is not an object");
    std::string name = member_text(command, "command");
    // Names match exactly and case-sensitively; reboot and go share a handler, as do require and
    // reject.
    if (name == "boot")
        return boot_command(state, command);
    if (name == "call")
        return call_command(state, command);
    if (name == "reboot" || name == "go")
        return final_command(state, name);
    if (name == "erase")
        return erase_command(state, command);
    if (name == "flash")
        return flash_command(state, command);
    if (name == "partition")
        return partition_command(state, command);
    if (name == "identify")
        return identify_command(state, command);
    if (name == "progress")
        return progress_command(state, command);
    if (name == "require" || name == "reject")
        return require_command(state, command, name);
    if (name == "upload")
        return upload_command(state, command);
    if (name == "fuse")
        return fuse_command(state, command);
    if (name == "upgrade")
        return upgrade_command(state, command);
    return unknown_command(state, name);
}
