// The product, variant and template a job names, found in the configuration
// set the same way by every job.
#pragma once

#include "release/config/config_set.h"

#include <json/json.h>

#include <string>
#include <vector>

// The first product of that name; null after
// "error: no specified product found.\n" and a line naming it.
const Json::Value* release_find_product(const ReleaseConfigSet& set, const std::string& name);

// The product's first variant of that name (an empty name matches a variant
// without one); null when none has it. A variant met on the way that is not
// an object throws ReleaseError naming it.
const Json::Value* release_find_variant(const Json::Value& product, const std::string& name);
// The names of all the product's variants, in order; throws as above.
std::vector<std::string> release_variant_names(const Json::Value& product);
// "error: variant config \"%s\" not found\n" and a line naming the product;
// false.
bool release_variant_missing(const Json::Value& product, const std::string& name);

// The template the variant names, else the product's; null after
// "error: no specified template found.\n" and a line naming it.
const Json::Value* release_find_template(const ReleaseConfigSet& set, const Json::Value& product,
                                         const Json::Value* variant);
