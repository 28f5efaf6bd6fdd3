// Release jobs: package generation, key generation, signing and listings.
// The export reads a job record from its document; the loop thread queues the
// records and runs them on the thread pool one at a time, in the order queued;
// each ends with its event.
//
// Failing: every job ends with its event; a failed job's event carries
// `error`.
#pragma once

#include "core/command_queue.h"

#include <json/json.h>
#include <uv.h>

#include <memory>
#include <string>

struct ReleaseJob : CommandPayload {
    uv_work_t request{};  // request.data points to the record while it runs
    // Pool thread: the job's work; results stay in the record.
    virtual void work() = 0;
    // The work threw or could not start (its reason is in the log): the
    // job's error text.
    virtual void fail() = 0;
    // Loop thread, after the work: the job's event.
    virtual Json::Value event() const = 0;
};

struct ReleaseGenerateArgs final : ReleaseJob {
    std::string path;        // code page
    std::string image_base;  // code page
    std::string stage_dir;   // code page
    std::string product;
    std::string variant;
    bool erase_all = false;
    bool erase_all_only = false;
    bool fuse_only = false;
    bool upload_only = false;
    bool firmware_only = false;
    bool stage1 = false;
    bool stage2 = false;
    std::string output;
    std::string release_pack;
    Json::Value custom;
    std::string error;

    void work() override;
    void fail() override;
    Json::Value event() const override;
};

struct ReleaseKeygenArgs final : ReleaseJob {
    std::string path;  // code page
    std::string key_alg;
    std::string error;

    void work() override;
    void fail() override;
    Json::Value event() const override;
};

struct ReleaseSignArgs final : ReleaseJob {
    std::string path;  // code page
    std::string input;
    std::string stage_dir;  // code page
    std::string product;
    std::string variant;
    bool stage1 = false;
    bool stage2 = false;
    std::string output;
    std::string error;

    void work() override;
    void fail() override;
    Json::Value event() const override;
};

struct ReleaseListProductsArgs final : ReleaseJob {
    std::string path;  // code page
    Json::Value products;  // null unless the configuration was read

    void work() override;
    void fail() override;
    Json::Value event() const override;
};

struct ReleaseListImagesArgs final : ReleaseJob {
    std::string path;  // code page
    std::string product;
    std::string variant;
    Json::Value images;
    std::string error;

    void work() override;
    void fail() override;
    Json::Value event() const override;
};

// Any thread (the exports): the record of a release command read from its
// document; null with `errors` (one "* ..." line each) when the document is
// not an object or a member has the wrong type.
std::unique_ptr<ReleaseJob> release_job_read(int command, const Json::Value& root, std::string& errors);

// Loop thread: the handler of ENGINE_CMD_RELEASE_LIST_PRODUCTS .. _LIST_IMAGES.
// The job runs once the release jobs queued before it have ended. While the
// engine stops, jobs that have not started are dropped without an event; the
// running one finishes its work (its event is not sent).
void release_job_start(int command, std::unique_ptr<ReleaseJob> job);

// The works (pool thread), also the entries for tests.
void release_generate_work(ReleaseGenerateArgs& args);
void release_keygen_work(ReleaseKeygenArgs& args);
void release_sign_work(ReleaseSignArgs& args);
void release_list_products_work(ReleaseListProductsArgs& args);
void release_list_images_work(ReleaseListImagesArgs& args);
