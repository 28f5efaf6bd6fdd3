// The chain of trust as the tests expect it, and argument vectors for runs
// of the certificate tool over it.
#pragma once

#include "cert_support.h"

#include <string>
#include <vector>

struct ExpectedExtension {
    const char* oid;
    enum Kind { COUNTER, IMAGE, PUBLIC_KEY } kind;
    std::string option;  // counter or image option
    int key;             // public key: key index
};

struct ExpectedCert {
    std::string option;
    std::string cn;
    int key;
    std::vector<ExpectedExtension> extensions;
};

const std::vector<ExpectedCert>& expected_chain();

// The counter values and image contents every full run passes.
const char* counter_value(const std::string& option);
std::string image_content(const std::string& option);

// Builds an argument vector for cert_create and keeps its descriptors open.
class CertArgs {
public:
    explicit CertArgs(TempDir& dir) : dir_(dir) { args_.push_back("cert_create"); }

    CertArgs& add(const std::string& arg);
    CertArgs& keys(const std::vector<std::string>& pem_files);
    CertArgs& key(int index, const std::string& pem_file);
    CertArgs& image(const std::string& option);
    CertArgs& counter(const std::string& option);
    // Certificate output in <dir>/<prefix><option>.der.
    CertArgs& output(const std::string& cert_option, const std::string& prefix = "");
    // Every certificate with every input it needs.
    CertArgs& full_chain(const std::vector<std::string>& pem_files, const std::string& prefix = "");

    const std::vector<std::string>& args() const { return args_; }
    std::string output_path(const std::string& cert_option, const std::string& prefix = "") const;

private:
    TempDir& dir_;
    std::vector<std::string> args_;
    std::vector<Fd> fds_;
};
