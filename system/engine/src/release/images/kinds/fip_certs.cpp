/*
 * Looks up each FIP member id the generator knows, giving its image option for both tools, up to
 * three certificate options of its chain of trust, and the UUID that a certificate-only FIP names
 * beside each member's offset. A lookup is a linear scan of the constant table by exact id text,
 * and an unknown id gives null, which the FIP writer reports as an error before any tool runs.
 */
#include "release/images/kinds/fip_certs.h"

namespace {

// Rows with fewer than three certificate options leave the remaining slots null. Callers skip null
// slots and collect options into a set, so a shared option such as "--trusted-key-cert" reaches
// the certificate tool once even when several members need it.
constexpr FipCertsRow ROWS[] = {
    {"BL2_IMAGE_ID", "--tb-fw", {"--tb-fw-cert"}, "5FF9EC0B-4D22-3E4D-A544-C39D81C73F0A"},
    {"SCP_BL2_IMAGE_ID", "--scp-fw", {"--scp-fw-key-cert", "--scp-fw-cert", "--trusted-key-cert"},
     "9766FD3D-89BE-E849-AE5D-78A140608213"},
    {"BL31_IMAGE_ID", "--soc-fw", {"--soc-fw-key-cert", "--soc-fw-cert", "--trusted-key-cert"},
     "47D4086D-4CFE-9846-9B95-2950CBBD5A00"},
    {"BL32_IMAGE_ID", "--tos-fw", {"--tos-fw-key-cert", "--tos-fw-cert", "--trusted-key-cert"},
     "05D0E189-53DC-1347-8D2B-500A4B7A3E38"},
    {"BL32_EXTRA1_IMAGE_ID", "--tos-fw-extra1", {"--tos-fw-key-cert", "--tos-fw-cert", "--trusted-key-cert"},
     "0B70C29B-2A5A-7840-9F65-0A5682738288"},
    {"BL32_EXTRA2_IMAGE_ID", "--tos-fw-extra2", {"--tos-fw-key-cert", "--tos-fw-cert", "--trusted-key-cert"},
     "8EA87BB1-CFA2-3F4D-85FD-E7BBA50220D9"},
    {"BL33_IMAGE_ID", "--nt-fw", {"--nt-fw-key-cert", "--nt-fw-cert", "--trusted-key-cert"},
     "D6D0EEA7-FCEA-D54B-9782-9934F234B6E4"},
    {"SCP_BL2U_IMAGE_ID", "--scp-fwu-cfg", {"--fwu-cert"}, "65922703-2F74-E644-8DFF-579AC1FF0610"},
    {"BL2U_IMAGE_ID", "--ap-fwu-cfg", {"--fwu-cert"}, "60B3EB37-C1E5-EA41-9DF3-19EDA11F6801"},
    {"NS_BL2U_IMAGE_ID", "--fwu", {"--fwu-cert"}, "4F511D11-2BE5-4E49-B4C5-83C2F715840A"},
    {"CP_IMAGE_ID", "--nt-cp", {"--nt-cp-cert"}, "77C4F476-1B94-417C-B343-B0EA443AACD7"},
    {"DSP_IMAGE_ID", "--nt-dsp", {"--nt-dsp-cert"}, "8ABD24EB-E069-4ACD-8815-30A950B93A2B"},
    {"APP_IMAGE_ID", "--nt-app", {"--nt-app-cert"}, "AE72A47C-7403-11EA-B136-9F37B4322D68"},
    {"LOGO_IMAGE_ID", "--nt-logo", {"--nt-logo-cert"}, "86355091-8688-4D0A-8907-6C86DE862C10"},
    {"UPDATER_IMAGE_ID", "--nt-updater", {"--nt-updater-cert"}, "E78339C0-CBFF-4FF1-96D7-5A9834A92F4C"},
    {"USER1_IMAGE_ID", "--nt-user1", {"--nt-user1-cert"}, "8E2491F2-7409-11EA-A9D0-8B58BB476530"},
    {"USER2_IMAGE_ID", "--nt-user2", {"--nt-user2-cert"}, "DE298586-7409-11EA-B457-738508D6F29A"},
    {"USER3_IMAGE_ID", "--nt-user3", {"--nt-user3-cert"}, "1D7F4D92-740A-11EA-B175-5FE0B30BA571"},
    {"USER4_IMAGE_ID", "--nt-user4", {"--nt-user4-cert"}, "E645E411-EB9C-4E2A-BBCE-5C21290D6D8A"},
    {"USER5_IMAGE_ID", "--nt-user5", {"--nt-user5-cert"}, "C909831A-9E8E-4132-9A60-B9D326862420"},
    {"USER6_IMAGE_ID", "--nt-user6", {"--nt-user6-cert"}, "B140D442-F0F8-4A09-8F9D-9F317C3184DB"},
    {"USER7_IMAGE_ID", "--nt-user7", {"--nt-user7-cert"}, "4AD8560E-4C06-48CB-B59B-B75AFA699C9B"},
    {"USER8_IMAGE_ID", "--nt-user8", {"--nt-user8-cert"}, "384034C4-41A7-486D-B3A8-200F3B271D03"},
    {"USER9_IMAGE_ID", "--nt-user9", {"--nt-user9-cert"}, "55651BC1-41E2-45D4-B3BF-446195309D2C"},
};

}  // namespace

// The comparison is exact and case-sensitive, so "bl2_image_id" finds no row; with duplicate ids
// the first row would win.
const FipCertsRow* fip_certs_config(const std::string& id)
{
    for (const FipCertsRow& row : ROWS)
        if (id == row.id)
            return &row;
    return nullptr;
}
