// The Firmware Image Package tool: "fiptool" [--verbose] <command> [<args>].
#pragma once

// 0 when the command succeeded; 1 on every failure and after every usage text.
int fiptool_main(int argc, char** argv);
