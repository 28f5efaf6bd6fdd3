// Job records read from the documents of the release exports.
#include "release/jobs/jobs.h"

#include "core/json_args.h"
#include "core/text.h"

namespace {

// Converts UTF-8 through wide characters to the local code page; only the folder paths of the
// records (path, imageBase, stageDir) go through it, while the other texts, such as output and
// releasePack, stay UTF-8 as read.
std::string code_page(const std::string& utf8)
{
    return wide_to_ansi(utf8_to_wide(utf8));
}

// Member type errors are collected by the reader; this adds only the check that custom, when it is
// not null, is an object, with its own "* ..." line.
void read_generate(MemberReader& member, ReleaseGenerateArgs& args, std::string& errors)
{
    args.path = code_page(member.text("path"));
    args.image_base = code_page(member.text("imageBase"));
    args.stage_dir = code_page(member.text("stageDir"));
    args.release_pack = member.text("releasePack");
    args.output = member.text("output");
    args.product = member.text("product");
    args.variant = member.text("variant");
    args.erase_all = member.flag("eraseAll");
    args.erase_all_only = member.flag("eraseAllOnly");
    args.fuse_only = member.flag("fuseOnly");
    args.upload_only = member.flag("uploadOnly");
    args.firmware_only = member.flag("firmwareOnly");
    args.stage1 = member.flag("stage1");
    args.stage2 = member.flag("stage2");
    args.custom = member.value("custom");
    if (!args.custom.isNull() && !args.custom.isObject())
        errors += "* member 'custom' is not an object\n";
}

void read_keygen(MemberReader& member, ReleaseKeygenArgs& args)
{
    args.path = code_page(member.text("path"));
    args.key_alg = member.text("keyAlg");
}

void read_sign(MemberReader& member, ReleaseSignArgs& args)
{
    args.path = code_page(member.text("path"));
    args.stage_dir = code_page(member.text("stageDir"));
    args.product = member.text("product");
    args.variant = member.text("variant");
    args.input = member.text("input");
    args.stage1 = member.flag("stage1");
    args.stage2 = member.flag("stage2");
    args.output = member.text("output");
}

void read_list_images(MemberReader& member, ReleaseListImagesArgs& args)
{
    args.path = code_page(member.text("path"));
    args.product = member.text("product");
    args.variant = member.text("variant");
}

// Builds the record type matching the command and fills it from the document; a command outside
// the five release commands adds an error line and yields null.
std::unique_ptr<ReleaseJob> read_record(int command, MemberReader& member, std::string& errors)
{
    switch (command) {
    case ENGINE_CMD_RELEASE_GENERATE: {
        auto args = std::make_unique<ReleaseGenerateArgs>();
        read_generate(member, *args, errors);
        return args;
    }
    case ENGINE_CMD_RELEASE_KEYGEN: {
        auto args = std::make_unique<ReleaseKeygenArgs>();
        read_keygen(member, *args);
        return args;
    }
    case ENGINE_CMD_RELEASE_SIGN: {
        auto args = std::make_unique<ReleaseSignArgs>();
        read_sign(member, *args);
        return args;
    }
    case ENGINE_CMD_RELEASE_LIST_PRODUCTS: {
        auto args = std::make_unique<ReleaseListProductsArgs>();
        args->path = code_page(member.text("path"));
        return args;
    }
    case ENGINE_CMD_RELEASE_LIST_IMAGES: {
        auto args = std::make_unique<ReleaseListImagesArgs>();
        read_list_images(member, *args);
        return args;
    }
    default:
        errors += "* not a release command\n";
        return nullptr;
    }
}

}  // namespace

std::unique_ptr<ReleaseJob> release_job_read(int command, const Json::Value& root, std::string& errors)
{
    MemberReader member(root);
    std::unique_ptr<ReleaseJob> job = read_record(command, member, errors);
    // The reader's type errors go before the record's own lines; any error at all discards the
    // record, so a partly read job is never returned to the caller.
    errors = member.errors() + errors;
    if (!errors.empty())
        return nullptr;
    return job;
}
