// A fresh folder of a test's own, in the temporary directory (TMPDIR, else
// /tmp) unless a parent is named, removed with everything in it at the end of
// its scope.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

class ScratchFolder {
public:
    // "<prefix>XXXXXX" as mkdtemp makes it; path() is empty when it cannot be made.
    explicit ScratchFolder(const std::string& prefix = "ovrix-", std::filesystem::path parent = {})
    {
        std::error_code error;
        if (parent.empty())
            parent = std::filesystem::temp_directory_path(error);
        std::string pattern = (parent / (prefix + "XXXXXX")).string();
        if (!error && mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `bytes` to the named file of the folder; its path.
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        std::string path = file(name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

private:
    std::string path_;
};
