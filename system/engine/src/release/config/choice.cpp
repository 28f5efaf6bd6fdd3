/*
 * Finds what a job names in its configuration set: products and templates by the first match of
 * their name in the set's arrays, variants by walking the product's variants member in order. A
 * missed product or template prints two lines and yields null. A missed variant yields null
 * silently, and release_variant_missing prints its lines. Variant entries are named by their
 * 1-based position in any thrown ReleaseError.
 */
#include "release/config/choice.h"

#include "release/config/json.h"

#include <cstdio>

const Json::Value* release_find_product(const ReleaseConfigSet& set, const std::string& name)
{
    const Json::Value* product = release_find_named(set.products, "name", name, "product");
    if (!product) {
        printf("error: no specified product found.\n");
        printf("No product is named \"%s\".\n", name.c_str());
    }
    return product;
}

namespace {

// The variant's name; throws unless it is an object.
std::string variant_name(const Json::Value& product, const Json::Value& variant, size_t position)
{
    if (!variant.isObject())
        throw ReleaseError("variant " + std::to_string(position) + " of member \"variants\" of " +
                           release_describe(product) + " is " + release_describe(variant) + ", not an object");
    // A variant without a name, or with a null one, reads as the empty text, so searching for ""
    // finds it; a number name reads as its text.
    return release_value_text(release_member(variant, "name"), "member \"name\" of variant " + std::to_string(position) +
                                                                    " of " + release_describe(product));
}

}  // namespace

const Json::Value* release_find_variant(const Json::Value& product, const std::string& name)
{
    size_t position = 0;
    for (const Json::Value* variant : release_entries(product, "variants"))
        if (variant_name(product, *variant, ++position) == name)
            return variant;
    return nullptr;
}

std::vector<std::string> release_variant_names(const Json::Value& product)
{
    std::vector<std::string> names;
    // names.size() + 1 is this variant's 1-based position, since one name is pushed per variant
    // before the next is read.
    for (const Json::Value* variant : release_entries(product, "variants"))
        names.push_back(variant_name(product, *variant, names.size() + 1));
    return names;
}

bool release_variant_missing(const Json::Value& product, const std::string& name)
{
    printf("error: variant config \"%s\" not found\n", name.c_str());
    printf("Product %s has no variant \"%s\".\n", release_describe(product).c_str(), name.c_str());
    return false;
}

const Json::Value* release_find_template(const ReleaseConfigSet& set, const Json::Value& product,
                                         const Json::Value* variant)
{
    std::string name = release_text(product, "template");
    // The variant's template member overrides the product's only when it is present and not null.
    if (variant && release_has(*variant, "template"))
        name = release_text(*variant, "template");
    const Json::Value* tpl = release_find_named(set.templates, "name", name, "template");
    if (!tpl) {
        printf("error: no specified template found.\n");
        printf("No template is named \"%s\".\n", name.c_str());
    }
    return tpl;
}
