// FIP images: the members and the certificates of their chain of trust, made
// by the certificate tool and packed by the FIP tool.
#include "release/images/kinds/key_images.h"

#include "release/images/kinds/fip_certs.h"
#include "release/images/images.h"
#include "release/config/json.h"
#include "release/images/tool_run.h"

#include "cert_create/cert_create.h"
#include "fiptool/fiptool.h"

#include "core/files.h"
#include "core/unique_fd.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint32_t DEFAULT_ALIGN = 4;

struct FipMember {
    const FipCertsRow* row;
    int fd;
    uint64_t offset;  // certificate-only form
};

struct FipCert {
    std::string option;
    UniqueFd fd;
};

// The members that have an image entry, and the certificate options of every
// member's chain in ascending byte order; false after the message of an
// unknown id.
bool collect_members(const Json::Value& fip, ReleaseConfig& config, const std::string& indent,
                     std::vector<FipMember>& members, std::set<std::string>& certs)
{
    for (const Json::Value& member : release_array(fip, "images")) {
        std::string id = release_text(member, "id");
        const FipCertsRow* row = fip_certs_config(id);
        if (!row) {
            printf("%serror: unknown FIP image id \"%s\".\n", indent.c_str(), id.c_str());
            return false;
        }
        if (const Json::Value* entry = release_find_image(config, release_text(member, "image")))
            members.push_back({row, static_cast<int>(release_int(*entry, "fd")), release_size(member, "offset")});
        for (const char* cert : row->cot)
            if (cert)
                certs.insert(cert);
    }
    return true;
}

void add_key_arguments(const ReleaseConfig& config, std::vector<std::string>& words)
{
    for (const Json::Value& key : release_array(release_member(config.doc, "security"), "keys")) {
        words.push_back(release_text(key, "option"));
        words.push_back(release_fd_argument(static_cast<int>(release_int(key, "param"))));
    }
}

int make_certificates(const ReleaseConfig& config, const std::vector<FipMember>& members,
                      const std::vector<FipCert>& certs)
{
    const Json::Value& security = release_member(config.doc, "security");
    std::string counter =
        release_has(config.doc, "nvCounter") ? std::to_string(release_int_as<int>(config.doc, "nvCounter")) : "1";
    std::vector<std::string> words = {"cert_create", "--key-alg", release_text(security, "keyAlg"), "--hash-alg",
                                      release_text(security, "hashAlg"), "--tfw-nvctr", counter, "--ntfw-nvctr",
                                      counter, "--stage", std::to_string(static_cast<int>(config.stage))};
    if (config.stage != RELEASE_STAGE_NONE) {
        words.push_back("--stage-dir");
        words.push_back(config.stage_dir);
    }
    add_key_arguments(config, words);
    for (const FipMember& member : members) {
        words.push_back(member.row->option);
        words.push_back(release_fd_argument(member.fd));
    }
    for (const FipCert& cert : certs) {
        words.push_back(cert.option);
        words.push_back(std::to_string(cert.fd.get()));
    }
    return release_run_tool(cert_create_main, words);
}

int pack(const Json::Value& fip, const std::vector<FipMember>& members, const std::vector<FipCert>& certs, int fd)
{
    uint32_t align = static_cast<uint32_t>(release_size(fip, "align"));
    unsigned flags = (release_flag(fip, "callBoot2") ? 1u : 0u) | (release_flag(fip, "disableLog") ? 2u : 0u);
    char flag_text[8];
    snprintf(flag_text, sizeof flag_text, "0x%x", flags);
    std::vector<std::string> words = {"fiptool", "create", "--align", std::to_string(align ? align : DEFAULT_ALIGN),
                                      "--plat-toc-flags", flag_text};
    bool cert_only = release_flag(fip, "certOnly");
    for (const FipMember& member : members) {
        words.push_back(member.row->option);
        words.push_back(release_fd_argument(member.fd));
        if (cert_only) {
            words.push_back("--offset");
            words.push_back(std::string("uuid=") + member.row->uuid + ",offset=" + std::to_string(member.offset));
        }
    }
    for (const FipCert& cert : certs) {
        words.push_back(cert.option);
        words.push_back(release_fd_argument(cert.fd.get()));
    }
    words.push_back(std::to_string(fd));
    return release_run_tool(fiptool_main, words);
}

}  // namespace

int write_fip_image(const Json::Value& fip, ReleaseConfig& config, int fd, int depth)
{
    for (const Json::Value& member : release_array(fip, "images"))
        if (release_generate_image(release_text(member, "image"), config, depth + 1) < 0)
            return -1;
    std::vector<FipMember> members;
    std::set<std::string> cert_options;
    if (!collect_members(fip, config, release_indent(depth), members, cert_options))
        return -1;
    std::vector<FipCert> certs;
    if (!release_flag(fip, "packOnly")) {
        for (const std::string& option : cert_options) {
            certs.push_back({option, UniqueFd(tmpfile_fd())});
            if (!certs.back().fd.valid())
                return -1;
        }
        int result = make_certificates(config, members, certs);
        if (result != 0 || config.stage == RELEASE_STAGE_1)
            return result;
    }
    return pack(fip, members, certs, fd);
}
