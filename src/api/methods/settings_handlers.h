#pragma once
// Handlers of the global settings, the outside providers' keys and each economy's versioned policy.

#include <string>

#include "api/methods/context.h"
#include "util/error.h"

namespace quorvane {

class Store;

// The shown settings and whether each provider's key file is stored; keys are never read.
Result<Json> settings_get(Store& store);
// Merges `value` into the stored setting (or replaces it with `replace` true) and announces it. The
// key and the presence of `value` are checked by the caller.
Result<Json> settings_set(Store& store, const RequestContext& ctx, const std::string& key, const Json& params);
// Writes the provider's key to an owner-only file in the data folder; the reply never holds the key.
Result<Json> secrets_set(const Json& params);
// The folder and file of a provider's key.
std::string secrets_dir();
std::string provider_key_path(const std::string& provider);

// The current policy, its version and the history of versions, newest first.
Result<Json> policy_get(Store& store, const std::string& economy_id);
// Stores the patch merged into the current policy as the next version; the patch must be an object.
Result<Json> policy_update(Store& store, const RequestContext& ctx, const std::string& economy_id, const Json& params);

}  // namespace quorvane
