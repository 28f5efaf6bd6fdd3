// The public key tool: reads one PEM key (--from, a descriptor number) and
// writes its DER SubjectPublicKeyInfo, or its SHA-256 digest, to --to.
// 0 on success and after -h; -1 when the key cannot be opened or read or the
// output cannot be opened or written; 1 on an unknown option or when the key
// cannot be encoded.
#pragma once

int pubkey_generate_main(int argc, char** argv);
