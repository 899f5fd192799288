#pragma once
// What an economy's agents keep in the data folder, in bytes, against the bounds of the `limits`
// setting: running totals each checkpoint scan measures while it walks (an agent's workspace, its
// artifact folder, the rest of the shared artifacts) and publication adds to (tools), and the file
// versions the economy keeps in the object store.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "store/conn.h"

namespace quorvane {

inline constexpr std::string_view kKeptWorkspace = "workspace";
inline constexpr std::string_view kKeptShared = "shared";
// The bytes of the distinct objects the economy's versions reference, kept by the store's triggers.
inline constexpr std::string_view kKeptObjects = "objects";
// The owner of the shared bytes no agent's folder holds, which every scan measures again.
inline constexpr std::string_view kCommonShare = "";
// The owner of the shared bytes of published tools, which only publication adds to.
inline constexpr std::string_view kPublishedTools = "tools";

// The kept bytes of one place of the economy by owner (one row an agent, a few more).
Result<std::map<std::string, int64_t>> kept_bytes_by_owner(Conn& c, std::string_view economy_id,
                                                           std::string_view place);
// Their sum, leaving out the owners named.
int64_t kept_total(const std::map<std::string, int64_t>& by_owner, std::initializer_list<std::string_view> except = {});
Result<void> set_kept_bytes(Conn& c, std::string_view economy_id, std::string_view place, std::string_view owner,
                            int64_t bytes);
Result<void> add_kept_bytes(Conn& c, std::string_view economy_id, std::string_view place, std::string_view owner,
                            int64_t bytes);
// The bytes of the distinct objects the economy's versions reference.
Result<int64_t> kept_object_bytes(Conn& c, std::string_view economy_id);
// Whether a version of the economy already references the object.
Result<bool> economy_keeps_object(Conn& c, std::string_view economy_id, std::string_view hash);

// The refusal of what would pass a bound of the `limits` setting: code "limit_reached", naming it.
AppError kept_bytes_refusal(std::string_view what, int64_t kept, int64_t adding, int64_t bound,
                            std::string_view member);

}  // namespace quorvane
