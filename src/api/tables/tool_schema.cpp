/*
 * Builds the JSON fragments of MCP tool definitions from plain names, types and nested schemas.
 * The object and tool builders share two helpers that turn braced lists into a JSON object and a
 * JSON array, and each result is a new value owned by the caller.
 */
#include "api/tables/tool_schema.h"

#include <string>

#include <nlohmann/json.hpp>

namespace quorvane {

Json typed(std::string_view type, std::string_view description) {
  Json schema = {{"type", type}};
  if (!description.empty()) schema["description"] = description;
  return schema;
}

Json any_value() { return Json::object(); }

Json array_of(Json items) { return {{"type", "array"}, {"items", std::move(items)}}; }

static Json members_object(SchemaMembers members) {
  Json object = Json::object();
  // Elements of an initializer list are const, so each schema is copied. A repeated name
  // overwrites the earlier entry.
  for (const auto& [name, schema] : members) object[std::string(name)] = schema;
  return object;
}

static Json names_array(RequiredNames names) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  Json array = Json::array();
  for (std::string_view name : names) array.push_back(name);
  return array;
}

Json object_schema(SchemaMembers properties) {
  return {{"type", "object"}, {"properties", members_object(properties)}};
}

Json object_schema(SchemaMembers properties, RequiredNames required) {
  Json schema = object_schema(properties);
  schema["required"] = names_array(required);
  return schema;
}

Json tool_definition(std::string_view name, std::string_view description, Json properties, Json required) {
  Json input_schema = {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)}};
}

Json tool_definition(std::string_view name, std::string_view description, SchemaMembers properties,
                     RequiredNames required) {
  // Both arguments are Json by now, so this calls the overload above and not itself.
  return tool_definition(name, description, members_object(properties), names_array(required));
}

}  // namespace quorvane
