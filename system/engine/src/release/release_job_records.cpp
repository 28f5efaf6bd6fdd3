// What each release job runs, and its event.
#include "release/release_jobs.h"

#include <ovrix.h>

#include <cstdio>

namespace {

// Every job event carries its code under "event"; "error" is added only when the job left a
// non-empty text, so an event without "error" means the job succeeded.
Json::Value event_of(int code, const std::string& error)
{
    Json::Value event;
    event["event"] = code;
    if (!error.empty())
        event["error"] = error;
    return event;
}

// An unexpected failure keeps the job's error text and says what was wrong.
std::string failure(const char* text, const std::string& reason)
{
    // For example, ("sign image failed", "no space") gives "sign image failed: no space".
    return std::string(text) + ": " + reason;
}

}  // namespace

void ReleaseGenerateArgs::work() { release_generate_work(*this); }
// fail replaces any error text the work step set with the job's own text followed by the reason.
void ReleaseGenerateArgs::fail(const std::string& reason) { error = failure("generate release package failed", reason); }
Json::Value ReleaseGenerateArgs::event() const { return event_of(OVRIX_EVENT_RELEASE_GENERATE, error); }

void ReleaseKeygenArgs::work() { release_keygen_work(*this); }
void ReleaseKeygenArgs::fail(const std::string& reason) { error = failure("generate release security keys failed", reason); }
Json::Value ReleaseKeygenArgs::event() const { return event_of(OVRIX_EVENT_RELEASE_KEYGEN, error); }

void ReleaseSignArgs::work() { release_sign_work(*this); }
void ReleaseSignArgs::fail(const std::string& reason) { error = failure("sign image failed", reason); }
Json::Value ReleaseSignArgs::event() const { return event_of(OVRIX_EVENT_RELEASE_SIGN, error); }

void ReleaseListProductsArgs::work() { release_list_products_work(*this); }
// A failed product listing records no error text: its event carries "products" as the null value.
void ReleaseListProductsArgs::fail(const std::string&) { products = Json::Value(); }
Json::Value ReleaseListProductsArgs::event() const
{
    Json::Value event;
    event["event"] = OVRIX_EVENT_RELEASE_LIST_PRODUCTS;
    event["products"] = products;
    return event;
}

void ReleaseListImagesArgs::work() { release_list_images_work(*this); }
void ReleaseListImagesArgs::fail(const std::string& reason)
{
    images = Json::Value();
    error = failure("get image list failed", reason);
}
Json::Value ReleaseListImagesArgs::event() const
{
    // "images" is set even on failure, and is then the null value that fail left.
    Json::Value event = event_of(OVRIX_EVENT_RELEASE_LIST_IMAGES, error);
    event["images"] = images;
    return event;
}
