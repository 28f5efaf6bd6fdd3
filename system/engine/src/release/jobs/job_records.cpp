// What each release job runs, and its event.
#include "release/jobs/jobs.h"

#include <ovrix.h>
#include <ovrix_texts.h>

#include <cstdio>

namespace {

// The error member is written only when non-empty, so a successful job's event carries just its
// event code.
Json::Value event_of(int code, const std::string& error)
{
    Json::Value event;
    event["event"] = code;
    if (!error.empty())
        event["error"] = error;
    return event;
}

}  // namespace

void ReleaseGenerateArgs::work() { release_generate_work(*this); }
// Overwrites any error the work had set with the generic generation failure code.
void ReleaseGenerateArgs::fail() { error = OVRIX_RELEASE_GENERATE_FAILED; }
Json::Value ReleaseGenerateArgs::event() const { return event_of(OVRIX_EVENT_RELEASE_GENERATE, error); }

void ReleaseKeygenArgs::work() { release_keygen_work(*this); }
void ReleaseKeygenArgs::fail() { error = OVRIX_RELEASE_KEYGEN_FAILED; }
Json::Value ReleaseKeygenArgs::event() const { return event_of(OVRIX_EVENT_RELEASE_KEYGEN, error); }

void ReleaseSignArgs::work() { release_sign_work(*this); }
void ReleaseSignArgs::fail() { error = OVRIX_RELEASE_SIGN_FAILED; }
Json::Value ReleaseSignArgs::event() const { return event_of(OVRIX_EVENT_RELEASE_SIGN, error); }

void ReleaseListProductsArgs::work() { release_list_products_work(*this); }
// Listing products has no error text: a failed job reports null products instead.
void ReleaseListProductsArgs::fail() { products = Json::Value(); }
Json::Value ReleaseListProductsArgs::event() const
{
    Json::Value event;
    event["event"] = OVRIX_EVENT_RELEASE_LIST_PRODUCTS;
    event["products"] = products;
    return event;
}

void ReleaseListImagesArgs::work() { release_list_images_work(*this); }
// The images member is always sent; after a failure it is null next to the error code.
void ReleaseListImagesArgs::fail()
{
    images = Json::Value();
    error = OVRIX_RELEASE_LIST_IMAGES_FAILED;
}
Json::Value ReleaseListImagesArgs::event() const
{
    Json::Value event = event_of(OVRIX_EVENT_RELEASE_LIST_IMAGES, error);
    event["images"] = images;
    return event;
}
