// The certificate tool: creates or loads the keys of the chain of trust and
// builds its certificates. Files are descriptor numbers written as decimal
// text (key files named by --save-keys are file names). 0 on success and
// after -h, 1 on failure.
#pragma once

int cert_create_main(int argc, char** argv);
