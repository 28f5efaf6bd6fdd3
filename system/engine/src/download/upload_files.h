// The files of one device's upload: its own folder below "upload", the run's
// claims on file names, and the failure that becomes the run's reason.
#pragma once

#include "core/unique_fd.h"
#include "download/upload.h"
#include "download/upload_table.h"
#include "fastboot/transport.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The device's files, all opened below its own folder.
class UploadFolder {
public:
    explicit UploadFolder(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd create(const std::string& name) const;
    UniqueFd open_read(const std::string& name) const;

private:
    UniqueFd fd_;
};

struct Upload {
    Transport& transport;
    const UploadFolder& folder;
    std::string prefix;   // the folder's path for messages
    uint32_t stage_size;
    uint64_t room;        // what the storage has left
    // Each file the upload writes, with what it is written for: no file is
    // written twice, so none replaces another or the dump cuts read from.
    std::map<std::string, std::string> files;
};

// The message goes to stderr and becomes the run's reason; -1.
int upload_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Makes "upload" and the device's folder when missing and opens the latter;
// -1 after the message.
int upload_open_folder(const UploadPlace& place, UniqueFd& fd);

// "<name>.<type>".
std::string upload_file_name(const std::string& name, const std::string& type);
// What `name` is already written for; empty when it was free and is now
// claimed for `what`.
std::string upload_claim(Upload& upload, const std::string& name, const std::string& what);
// False, after the line that fails the upload, when `name` is already
// written for something else.
bool upload_claim_file(Upload& upload, const std::string& name, const std::string& what);
// Claims every file the table makes before anything is written.
bool upload_claim_table_files(Upload& upload, const std::vector<UploadEntry>& entries);
