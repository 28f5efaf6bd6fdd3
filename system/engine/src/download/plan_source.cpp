// The download runs' view of the session's release package.
#include "download/plan_source.h"

#include "download/package.h"
#include "download/session.h"

namespace {

// Each call reads the session's plan and package at the moment of the call. The object holds no
// state of its own.
class PackagePlanSource : public PlanSource {
public:
    size_t command_count() const override { return download_plan().size(); }

    Json::Value command(size_t index) const override { return download_plan().command(index); }

    bool entry_size(const std::string& name, uint64_t& size) const override
    {
        PackageEntry entry;
        if (!package_find_entry(name, entry))
            return false;
        size = entry.size;
        return true;
    }

    bool extract_entry(const std::string& name, int fd, std::string& error) const override
    {
        return package_extract_to_fd(name, fd, error);
    }

    std::string cust_image_name() const override { return download_cust_image().name; }
    // The name and the hook come from two separate calls of download_cust_image, each a copy taken
    // under its lock.
    ovrix_download_cust_cb cust_image_hook() const override { return download_cust_image().callback; }
};

// Served while no plan is prepared: no commands, no entries, and every extraction fails with a
// message.
class EmptyPlanSource : public PlanSource {
public:
    size_t command_count() const override { return 0; }
    Json::Value command(size_t) const override { return Json::Value(); }
    bool entry_size(const std::string&, uint64_t&) const override { return false; }
    bool extract_entry(const std::string&, int, std::string& error) const override
    {
        error = "no release package is loaded";
        return false;
    }
    std::string cust_image_name() const override { return {}; }
    ovrix_download_cust_cb cust_image_hook() const override { return nullptr; }
};

// Both are file-scope objects without state, so the pointer and references handed out stay valid
// for the whole program.
PackagePlanSource package;
EmptyPlanSource empty;

}  // namespace

PlanSource* download_plan_source()
{
    // This is non-null as soon as a package is loaded, before any start prepares its plan.
    // production_plan_source instead waits for the prepared plan.
    return download_package_loaded() ? &package : nullptr;
}

const PlanSource& production_plan_source()
{
    if (download_plan_prepared())
        return package;
    return empty;
}
