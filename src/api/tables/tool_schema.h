#pragma once
// Builders of the JSON Schema fragments that MCP tool definitions are made of.

#include <initializer_list>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace quorvane {

using SchemaMembers = std::initializer_list<std::pair<std::string_view, Json>>;
using RequiredNames = std::initializer_list<std::string_view>;

// {"type": type}, with `description` only when one is given.
Json typed(std::string_view type, std::string_view description = {});
// The empty schema, which accepts any JSON value.
Json any_value();
Json array_of(Json items);
// An object schema without a `required` member.
Json object_schema(SchemaMembers properties);
Json object_schema(SchemaMembers properties, RequiredNames required);
// {name, description, inputSchema} with an object input schema whose `required` is always present.
Json tool_definition(std::string_view name, std::string_view description, Json properties, Json required);
Json tool_definition(std::string_view name, std::string_view description, SchemaMembers properties,
                     RequiredNames required);

}  // namespace quorvane
