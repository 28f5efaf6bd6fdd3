// The usage texts of fiptool, on the output stream; each ends the run as failed.
#pragma once

[[noreturn]] void fip_main_usage();
[[noreturn]] void fip_info_usage();
[[noreturn]] void fip_create_usage();
[[noreturn]] void fip_update_usage();
[[noreturn]] void fip_unpack_usage();
[[noreturn]] void fip_remove_usage();
[[noreturn]] void fip_version_usage();
