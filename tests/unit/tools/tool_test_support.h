// Argument vectors and temporary files for the in-process tool tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

// An argument vector the caller owns, as the generator builds one.
class ArgVector {
public:
    ArgVector(std::initializer_list<std::string> args);
    int argc() const { return static_cast<int>(texts_.size()); }
    char** argv() { return pointers_.data(); }
    const std::vector<char*>& pointers() const { return pointers_; }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

int run_tool(int (*entry)(int, char**), std::initializer_list<std::string> args);

// A temporary file whose descriptor stays open for the test.
class TempFile {
public:
    explicit TempFile(const std::string& contents = "");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    std::string text() const { return std::to_string(fd_); }
    void rewind() const;
    std::string contents() const;

private:
    int fd_;
};

int open_descriptor_count();
