/*
 * Keeps the long options for getopt_long and their help texts in two parallel vectors, so entry i
 * of one matches entry i of the other. The option vector always ends in a zeroed entry: the
 * constructor starts it with one, and each add overwrites that entry and appends a fresh one.
 */
#include "cmd_opt.h"

#include <cctype>
#include <cstdio>
#include <string>

namespace {

constexpr size_t USAGE_MAX = 128;

// Builds the left column of a help row, such as "-a,--key-alg <arg>" or "--stage-dir <arg>". The
// short form appears only for letter values below 256, so table options valued 0x100 and up show
// just their long name.
std::string option_usage(const option& entry)
{
    std::string usage;
    if (entry.val > 0 && entry.val < 256 && isalpha(entry.val)) {
        usage += '-';
        usage += static_cast<char>(entry.val);
        usage += ',';
    }
    usage += "--";
    usage += entry.name;
    usage += ' ';
    if (entry.has_arg != no_argument)
        usage += "<arg>";
    if (usage.size() > USAGE_MAX - 1)
        usage.resize(USAGE_MAX - 1);
    return usage;
}

}  // namespace

OptionStore::OptionStore()
{
    options_.push_back(option{});
}

bool OptionStore::add(const char* name, int has_arg, int value, const char* help)
{
    if (help_.size() >= CMD_OPT_MAX_NUM)
        return false;
    options_.back() = option{name, has_arg, nullptr, value};
    options_.push_back(option{});
    help_.push_back(help);
    return true;
}

void OptionStore::print_help(const char* program) const
{
    printf("\n\n");
    printf("The certificate generation tool loads the binary images and\n"
           "optionally the RSA keys, and outputs the key and content\n"
           "certificates properly signed to implement the chain of trust.\n"
           "If keys are provided, they must be in PEM format.\n"
           "Certificates are generated in DER format.\n");
    printf("\n");
    printf("Usage:\n");
    printf("\t%s [OPTIONS]\n\n", program);
    printf("Available options:\n");
    for (size_t i = 0; i < help_.size(); ++i)
        printf("\t%-32s %s\n", option_usage(options_[i]).c_str(), help_[i]);
    printf("\n");
}
