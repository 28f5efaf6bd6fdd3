#include "cert_chain.h"

namespace {

ExpectedExtension counter(const char* oid, const std::string& option)
{
    return {oid, ExpectedExtension::COUNTER, option, -1};
}

ExpectedExtension image(const char* oid, const std::string& option)
{
    return {oid, ExpectedExtension::IMAGE, option, -1};
}

ExpectedExtension public_key(const char* oid, int key)
{
    return {oid, ExpectedExtension::PUBLIC_KEY, "", key};
}

#define ARC "1.3.6.1.4.1.4128.2100."

ExpectedCert nt_os_cert(const std::string& name, const std::string& upper, const char* oid)
{
    return {"nt-" + name + "-cert", "Non-Trusted " + upper + " Content Certificate", 7,
            {counter(ARC "2", "ntfw-nvctr"), image(oid, "nt-" + name)}};
}

std::vector<ExpectedCert> make_chain()
{
    std::vector<ExpectedCert> chain = {
        {"tb-fw-cert", "Trusted Boot FW Certificate", 0,
         {counter(ARC "1", "tfw-nvctr"), image(ARC "201", "tb-fw"), image(ARC "202", "tb-fw-config"),
          image(ARC "203", "hw-config")}},
        {"trusted-key-cert", "Trusted Key Certificate", 0,
         {counter(ARC "1", "tfw-nvctr"), public_key(ARC "302", 1), public_key(ARC "303", 2)}},
        {"scp-fw-key-cert", "SCP Firmware Key Certificate", 1,
         {counter(ARC "1", "tfw-nvctr"), public_key(ARC "701", 3)}},
        {"scp-fw-cert", "SCP Firmware Content Certificate", 3,
         {counter(ARC "1", "tfw-nvctr"), image(ARC "801", "scp-fw")}},
        {"soc-fw-key-cert", "SoC Firmware Key Certificate", 1,
         {counter(ARC "1", "tfw-nvctr"), public_key(ARC "501", 4)}},
        {"soc-fw-cert", "SoC Firmware Content Certificate", 4,
         {counter(ARC "1", "tfw-nvctr"), image(ARC "603", "soc-fw"), image(ARC "604", "soc-fw-config")}},
        {"tos-fw-key-cert", "Trusted OS Firmware Key Certificate", 1,
         {counter(ARC "1", "tfw-nvctr"), public_key(ARC "901", 5)}},
        {"tos-fw-cert", "Trusted OS Firmware Content Certificate", 5,
         {counter(ARC "1", "tfw-nvctr"), image(ARC "1001", "tos-fw"), image(ARC "1002", "tos-fw-extra1"),
          image(ARC "1003", "tos-fw-extra2"), image(ARC "1004", "tos-fw-config")}},
        {"nt-fw-key-cert", "Non-Trusted Firmware Key Certificate", 2,
         {counter(ARC "2", "ntfw-nvctr"), public_key(ARC "1101", 6)}},
        {"nt-fw-cert", "Non-Trusted Firmware Content Certificate", 6,
         {counter(ARC "2", "ntfw-nvctr"), image(ARC "1201", "nt-fw"), image(ARC "1202", "nt-fw-config")}},
        {"fwu-cert", "Firmware Update Certificate", 0,
         {image(ARC "102", "scp-fwu-cfg"), image(ARC "101", "ap-fwu-cfg"), image(ARC "103", "fwu")}},
    };
    chain.push_back(nt_os_cert("cp", "CP", ARC "8001"));
    chain.push_back(nt_os_cert("dsp", "DSP", ARC "8002"));
    chain.push_back(nt_os_cert("app", "APP", ARC "8003"));
    chain.push_back(nt_os_cert("logo", "LOGO", ARC "8004"));
    chain.push_back(nt_os_cert("updater", "UPDATER", ARC "8005"));
    static const char* const user_oids[] = {ARC "8101", ARC "8102", ARC "8103", ARC "8104", ARC "8105",
                                            ARC "8106", ARC "8107", ARC "8108", ARC "8109"};
    for (int i = 1; i <= 9; ++i)
        chain.push_back(nt_os_cert("user" + std::to_string(i), "USER" + std::to_string(i), user_oids[i - 1]));
    return chain;
}

}  // namespace

const std::vector<ExpectedCert>& expected_chain()
{
    static const std::vector<ExpectedCert> chain = make_chain();
    return chain;
}

const char* counter_value(const std::string& option)
{
    return option == "tfw-nvctr" ? "5" : "300";
}

std::string image_content(const std::string& option)
{
    // Longer than one read of the tool, different for every image.
    std::string content;
    for (int i = 0; i < 40; ++i)
        content += "image " + option + " line " + std::to_string(i) + "\n";
    return content;
}

CertArgs& CertArgs::add(const std::string& arg)
{
    args_.push_back(arg);
    return *this;
}

CertArgs& CertArgs::key(int index, const std::string& pem_file)
{
    fds_.push_back(open_read(pem_file));
    args_.push_back(std::string("--") + KEY_OPTIONS[index]);
    args_.push_back(fds_.back().text());
    return *this;
}

CertArgs& CertArgs::keys(const std::vector<std::string>& pem_files)
{
    for (size_t i = 0; i < pem_files.size(); ++i)
        key(static_cast<int>(i), pem_files[i]);
    return *this;
}

CertArgs& CertArgs::image(const std::string& option)
{
    std::string path = dir_.file("image-" + option + ".bin");
    write_file(path, image_content(option));
    fds_.push_back(open_read(path));
    args_.push_back("--" + option);
    args_.push_back(fds_.back().text());
    return *this;
}

CertArgs& CertArgs::counter(const std::string& option)
{
    args_.push_back("--" + option);
    args_.push_back(counter_value(option));
    return *this;
}

std::string CertArgs::output_path(const std::string& cert_option, const std::string& prefix) const
{
    return dir_.file(prefix + cert_option + ".der");
}

CertArgs& CertArgs::output(const std::string& cert_option, const std::string& prefix)
{
    fds_.push_back(open_write(output_path(cert_option, prefix)));
    args_.push_back("--" + cert_option);
    args_.push_back(fds_.back().text());
    return *this;
}

CertArgs& CertArgs::full_chain(const std::vector<std::string>& pem_files, const std::string& prefix)
{
    keys(pem_files);
    counter("tfw-nvctr");
    counter("ntfw-nvctr");
    for (const auto& cert : expected_chain()) {
        output(cert.option, prefix);
        for (const auto& extension : cert.extensions)
            if (extension.kind == ExpectedExtension::IMAGE)
                image(extension.option);
    }
    return *this;
}
