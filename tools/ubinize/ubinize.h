// The UBI image tool: "ubinize" [options] <ini-file descriptor>.
#pragma once

// 0 on success and after the help or version text; -1 on every failure.
int ubinize_main(int argc, char** argv);
