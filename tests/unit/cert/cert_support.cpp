#include "cert_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

const char* const KEY_OPTIONS[8] = {"rot-key",    "trusted-world-key", "non-trusted-world-key", "scp-fw-key",
                                    "soc-fw-key", "tos-fw-key",        "nt-fw-key",             "nt-os-key"};

Fd::~Fd()
{
    if (fd_ >= 0)
        close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Fd open_read(const std::string& path)
{
    return Fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

Fd open_write(const std::string& path)
{
    return Fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string& path, const std::string& text)
{
    write_file(path, Bytes(text.begin(), text.end()));
}

std::string hex(const Bytes& bytes)
{
    std::string text;
    char digits[3];
    for (unsigned char byte : bytes) {
        snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

Bytes slice(const Bytes& bytes, size_t offset, size_t length)
{
    if (offset > bytes.size() || length > bytes.size() - offset)
        return {};
    return Bytes(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + length));
}

int open_descriptor_count()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

ToolResult run_tool(ToolMain tool, const std::vector<std::string>& args)
{
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (auto& arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = tool(static_cast<int>(copies.size()), argv.data());
    fflush(stdout);
    fflush(stderr);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    return {result, out, err};
}

std::string quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string shell(const std::string& command, bool* ok)
{
    std::string output;
    FILE* pipe = popen(("(" + command + ") 2>/dev/null").c_str(), "r");
    if (!pipe) {
        if (ok)
            *ok = false;
        return output;
    }
    char buffer[4096];
    size_t count = 0;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, count);
    int status = pclose(pipe);
    bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ok)
        *ok = success;
    return success ? output : std::string();
}

Bytes openssl_digest(const std::string& algorithm, const std::string& path)
{
    std::string out = shell("openssl dgst -" + algorithm + " -binary " + quote(path));
    return Bytes(out.begin(), out.end());
}

Bytes openssl_public_der(const std::string& key_path, bool public_input)
{
    std::string out = shell("openssl pkey " + std::string(public_input ? "-pubin " : "") + "-in " +
                            quote(key_path) + " -pubout -outform DER");
    return Bytes(out.begin(), out.end());
}

bool openssl_verify(const std::string& algorithm, const std::string& public_pem, const Bytes& signature,
                    const Bytes& data, TempDir& dir)
{
    write_file(dir.file("verify.sig"), signature);
    write_file(dir.file("verify.data"), data);
    bool ok = false;
    std::string out = shell("openssl dgst -" + algorithm + " -verify " + quote(public_pem) + " -signature " +
                                quote(dir.file("verify.sig")) + " " + quote(dir.file("verify.data")),
                            &ok);
    return ok && out.find("Verified OK") != std::string::npos;
}

bool openssl_verify_self_signed(const std::string& der_path, TempDir& dir)
{
    std::string pem = dir.file("self.pem");
    bool ok = false;
    std::string out = shell("openssl x509 -inform DER -in " + quote(der_path) + " -out " + quote(pem) +
                                " && openssl verify -no-CApath -no-CAfile -CAfile " + quote(pem) +
                                " -partial_chain -check_ss_sig -ignore_critical " + quote(pem),
                            &ok);
    return ok && out.find(": OK") != std::string::npos;
}

std::vector<Asn1Item> openssl_asn1parse(const std::string& der_path)
{
    std::vector<Asn1Item> items;
    std::string listing = shell("openssl asn1parse -inform DER -in " + quote(der_path));
    static const std::regex line(R"(^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(?:prim|cons):\s*(.*)$)");
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos)
            end = listing.size();
        std::string text = listing.substr(start, end - start);
        start = end + 1;
        std::smatch match;
        if (!std::regex_match(text, match, line))
            continue;
        std::string rest = match[5].str();
        size_t colon = rest.find(':');
        // The type name ends at a double blank ("OCTET STRING      [HEX DUMP]").
        std::string type = rest.substr(0, std::min(colon, rest.find("  ")));
        while (!type.empty() && type.back() == ' ')
            type.pop_back();
        items.push_back({std::stoul(match[1].str()), std::stoi(match[2].str()), std::stoul(match[3].str()),
                         std::stoul(match[4].str()), type,
                         colon == std::string::npos ? std::string() : rest.substr(colon + 1)});
    }
    return items;
}

namespace {

Bytes content(const Bytes& der, const Asn1Item& item)
{
    return slice(der, item.offset + item.header, item.length);
}

}  // namespace

const CertExtension* CertView::find(const std::string& oid) const
{
    for (const auto& extension : extensions)
        if (extension.oid == oid)
            return &extension;
    return nullptr;
}

CertView openssl_cert_view(const std::string& der_path)
{
    CertView view;
    view.der = read_file(der_path);
    std::vector<Asn1Item> items = openssl_asn1parse(der_path);
    for (size_t i = 0; i < items.size(); ++i) {
        const Asn1Item& item = items[i];
        if (item.depth == 1 && item.type == "SEQUENCE" && view.tbs.empty())
            view.tbs = slice(view.der, item.offset, item.header + item.length);
        if (item.depth == 1 && item.type == "BIT STRING") {
            Bytes bits = content(view.der, item);
            if (!bits.empty())
                view.signature.assign(bits.begin() + 1, bits.end());
        }
        // An extension: OBJECT, optional critical BOOLEAN, OCTET STRING.
        if (item.depth == 5 && item.type == "OBJECT" && i + 1 < items.size()) {
            CertExtension extension{item.value, false, {}};
            size_t next = i + 1;
            if (items[next].type == "BOOLEAN") {
                extension.critical = items[next].value == "255";
                ++next;
            }
            if (next < items.size() && items[next].type == "OCTET STRING") {
                extension.value = content(view.der, items[next]);
                view.extensions.push_back(extension);
            }
        }
    }
    view.text = shell("openssl x509 -inform DER -noout -text -in " + quote(der_path));
    return view;
}

namespace {

KeySet make_keys(const std::string& dir, const std::string& genpkey_args, const std::string& prefix)
{
    KeySet keys;
    for (int i = 0; i < 8; ++i) {
        std::string base = dir + "/" + prefix + std::to_string(i);
        bool made = false;
        shell("openssl genpkey " + genpkey_args + " -out " + quote(base + ".pem") + " && openssl pkey -in " +
                  quote(base + ".pem") + " -pubout -out " + quote(base + ".pub.pem"),
              &made);
        EXPECT_TRUE(made) << "openssl could not make " << base;
        keys.private_pem.push_back(base + ".pem");
        keys.public_pem.push_back(base + ".pub.pem");
    }
    return keys;
}

TempDir& key_dir()
{
    static TempDir dir;
    return dir;
}

}  // namespace

const KeySet& rsa_keys()
{
    static KeySet keys = make_keys(key_dir().path(), "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "rsa");
    return keys;
}

const KeySet& ec_keys()
{
    static KeySet keys =
        make_keys(key_dir().path(), "-algorithm EC -pkeyopt ec_paramgen_curve:prime256v1", "ec");
    return keys;
}

const std::string& long_rsa_public_key()
{
    static std::string path = [] {
        std::string base = key_dir().file("rsa3072");
        shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out " + quote(base + ".pem") +
              " && openssl pkey -in " + quote(base + ".pem") + " -pubout -out " + quote(base + ".pub.pem"));
        return base + ".pub.pem";
    }();
    return path;
}
