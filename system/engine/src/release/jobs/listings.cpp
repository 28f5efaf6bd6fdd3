// The product list of a configuration and the input images of a product and variant.
#include "release/jobs/jobs.h"

#include "release/config/choice.h"
#include "release/config/config_set.h"
#include "release/config/json.h"
#include "release/config/variant.h"
#include "release/jobs/generate.h"

#include <ovrix_texts.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// The vector is taken by value, so the sort works on the function's own copy. The result is a JSON
// array in byte-wise ascending order, with duplicates kept.
Json::Value sorted_texts(std::vector<std::string> texts)
{
    std::sort(texts.begin(), texts.end());
    Json::Value array(Json::arrayValue);
    for (auto& text : texts)
        array.append(text);
    return array;
}

}  // namespace

// On success `out` gets the sorted names of the template images whose "io" is "in". It is left
// unset when the product or template is not found, and a missing variant returns whatever
// release_variant_missing returns.
bool release_collect_variant_images(const ReleaseConfigSet& set, const std::string& product,
                                    const std::string& variant, Json::Value& out)
{
    const Json::Value* found = release_find_product(set, product);
    if (!found)
        return false;
    const Json::Value* chosen = release_find_variant(*found, variant);
    if (!chosen)
        return release_variant_missing(*found, variant);
    const Json::Value* tpl = release_find_template(set, *found, chosen);
    if (!tpl)
        return false;
    std::vector<std::string> names;
    for (const Json::Value& image : release_array(*tpl, "images"))
        if (release_text(image, "io") == "in")
            names.push_back(release_text(image, "name"));
    out = sorted_texts(std::move(names));
    return true;
}

void release_list_products_work(ReleaseListProductsArgs& args)
{
    ReleaseConfigSet set;
    // A configuration that does not load leaves args.products as it was and sets no error code,
    // unlike the other two jobs here.
    if (!release_load_config(args.path, set))
        return;
    // Each product is paired with its name as text so the sort compares strings, not JSON values.
    // Equal names may come out in any order, because std::sort is not stable.
    std::vector<std::pair<std::string, Json::Value>> items;
    for (const Json::Value& product : set.products) {
        Json::Value item;
        item["name"] = release_member(product, "name");
        item["variants"] = sorted_texts(release_variant_names(product));
        items.emplace_back(release_value_text(item["name"], "member \"name\" of a product"), std::move(item));
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json::Value products(Json::arrayValue);
    for (auto& item : items)
        products.append(std::move(item.second));
    args.products = std::move(products);
}

void release_list_images_work(ReleaseListImagesArgs& args)
{
    ReleaseConfigSet set;
    if (!release_load_config(args.path, set)) {
        args.error = OVRIX_RELEASE_CONFIG_UNREADABLE;
        return;
    }
    if (!release_collect_variant_images(set, args.product, args.variant, args.images))
        args.error = OVRIX_RELEASE_LIST_IMAGES_FAILED;
}
