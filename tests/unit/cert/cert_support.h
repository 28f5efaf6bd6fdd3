// Helpers of the certificate tool tests: temporary folders, descriptors,
// in-process tool runs with their output, and the openssl command line as
// the independent checker.
#pragma once

#include "support/scratch_folder.h"

#include <map>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// A folder that is removed with everything in it.
using TempDir = ScratchFolder;

// An open descriptor, closed at the end of the scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    int get() const { return fd_; }
    std::string text() const { return std::to_string(fd_); }

private:
    int fd_;
};

Fd open_read(const std::string& path);
Fd open_write(const std::string& path);  // created or emptied

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& bytes);
void write_file(const std::string& path, const std::string& text);
std::string hex(const Bytes& bytes);
Bytes slice(const Bytes& bytes, size_t offset, size_t length);
int open_descriptor_count();

struct ToolResult {
    int result;
    std::string out;
    std::string err;
};

using ToolMain = int (*)(int, char**);
ToolResult run_tool(ToolMain tool, const std::vector<std::string>& args);

// Runs a shell command; its standard output, or "" with ok false on a
// non-zero exit.
std::string shell(const std::string& command, bool* ok = nullptr);
std::string quote(const std::string& text);

// openssl's own view of a DER file.
Bytes openssl_digest(const std::string& algorithm, const std::string& path);
Bytes openssl_public_der(const std::string& key_path, bool public_input = false);
bool openssl_verify(const std::string& algorithm, const std::string& public_pem, const Bytes& signature,
                    const Bytes& data, TempDir& dir);

// openssl verify of a self-signed certificate against itself, with its
// self-signature checked.
bool openssl_verify_self_signed(const std::string& der_path, TempDir& dir);

// One element of openssl asn1parse's listing, with its place in the DER.
struct Asn1Item {
    size_t offset;
    int depth;
    size_t header;
    size_t length;
    std::string type;
    std::string value;
};
std::vector<Asn1Item> openssl_asn1parse(const std::string& der_path);

// A certificate as openssl sees it: the body, the signature and the
// extensions (object identifier, critical flag, value bytes) in order.
struct CertExtension {
    std::string oid;
    bool critical;
    Bytes value;
};
struct CertView {
    Bytes der;
    Bytes tbs;
    Bytes signature;
    std::vector<CertExtension> extensions;
    std::string text;  // openssl x509 -text
    const CertExtension* find(const std::string& oid) const;
};
CertView openssl_cert_view(const std::string& der_path);

// The 8 keys of the chain, made by openssl once per process: private and
// public PEM files of each kind.
struct KeySet {
    std::vector<std::string> private_pem;
    std::vector<std::string> public_pem;
};
const KeySet& rsa_keys();
const KeySet& ec_keys();
// The public PEM of a 3072-bit RSA key.
const std::string& long_rsa_public_key();

extern const char* const KEY_OPTIONS[8];
