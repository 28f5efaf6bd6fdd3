// FIP images: the members and the certificates of their chain of trust, made
// by the certificate tool and packed by the FIP tool. A certificate-only FIP
// lists its members at their offsets from the FIP's own place in the flash's
// virtual addresses.
#include "release/images/kinds/kinds.h"

#include "release/config/json.h"
#include "release/config/size.h"
#include "release/images/kinds/fip_certs.h"
#include "release/images/kinds/tool_run.h"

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

// The members that have an image, and the certificate options of every
// member's chain in ascending byte order; false after the message of an
// unknown id.
bool collect_members(const Json::Value& fip, const ImageJob& job, std::vector<FipMember>& members,
                     std::set<std::string>& certs)
{
    for (const Json::Value& member : release_array(fip, "images")) {
        std::string id = release_text(member, "id");
        const FipCertsRow* row = fip_certs_config(id);
        if (!row) {
            job.print(0, "error: unknown FIP image id \"%s\".\n", id.c_str());
            return false;
        }
        if (std::optional<ImageFile> image = job.image(release_text(member, "image")))
            members.push_back({row, image->fd, release_size(member, "offset")});
        for (const char* cert : row->cot)
            if (cert)
                certs.insert(cert);
    }
    return true;
}

bool make_certificates(const ImageJob& job, const std::vector<FipMember>& members, const std::vector<FipCert>& certs)
{
    CertSettings settings = job.cert_settings();
    std::vector<std::string> words = {"cert_create", "--key-alg", settings.key_alg, "--hash-alg", settings.hash_alg,
                                      "--tfw-nvctr", settings.counter, "--ntfw-nvctr", settings.counter, "--stage",
                                      std::to_string(static_cast<int>(job.stage()))};
    if (job.stage() != RELEASE_STAGE_NONE) {
        words.push_back("--stage-dir");
        words.push_back(job.stage_dir());
    }
    for (const KeyFile& key : job.keys()) {
        words.push_back(key.option);
        words.push_back(release_fd_argument(key.fd));
    }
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

bool pack(const Json::Value& fip, const std::vector<FipMember>& members, const std::vector<FipCert>& certs, int fd)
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

// A member's virtual start, as the commands flash it; false after the message.
bool has_vstart(const ImageJob& job, const std::string& name, bool flashed, uint64_t vstart)
{
    if (flashed && vstart != RELEASE_ALL_ONES)
        return true;
    job.print(0, "error: image \"%s\" is not flashed to a partition with a virtual start.\n", name.c_str());
    return false;
}

bool assign_offsets(const ImageJob& job, Json::Value& fip)
{
    if (!fip.isMember("images"))
        return true;
    std::string self = release_text(job.entry(), "name");
    for (Json::Value& member : fip["images"]) {
        std::string image = release_text(member, "image");
        uint64_t base = 0;
        uint64_t at = 0;
        bool flashed_base = job.flashed_vstart(self, base);
        bool flashed_at = job.flashed_vstart(image, at);
        if (!has_vstart(job, self, flashed_base, base) || !has_vstart(job, image, flashed_at, at))
            return false;
        // 32 bits, wrapping: the device adds the offset to the FIP's own place.
        member["offset"] = Json::UInt64(static_cast<uint32_t>(at - base));
    }
    return true;
}

// The FIP of the members (made first) and their certificates. At stage 1
// only the certificate requests are written (the output stays empty).
bool write_fip(const Json::Value& fip, ImageJob& job)
{
    for (const Json::Value& member : release_array(fip, "images"))
        if (!job.make(release_text(member, "image")))
            return false;
    std::vector<FipMember> members;
    std::set<std::string> cert_options;
    if (!collect_members(fip, job, members, cert_options))
        return false;
    std::vector<FipCert> certs;
    if (!release_flag(fip, "packOnly")) {
        for (const std::string& option : cert_options) {
            certs.push_back({option, UniqueFd(tmpfile_fd())});
            if (!certs.back().fd.valid())
                return false;
        }
        if (!make_certificates(job, members, certs))
            return false;
        if (job.stage() == RELEASE_STAGE_1)
            return true;
    }
    return pack(fip, members, certs, job.out());
}

}  // namespace

bool write_fip_image(ImageJob& job)
{
    Json::Value fip = release_object(job.entry(), "fip");
    if (release_flag(fip, "certOnly") && job.stage() != RELEASE_STAGE_1 && !assign_offsets(job, fip))
        return false;
    return write_fip(fip, job);
}

bool fip_stage1(TemplateWalk& walk, const Json::Value& entry, int depth)
{
    return walk.make(release_text(entry, "name"), depth);
}
