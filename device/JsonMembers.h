// Reading members of a JSON object that came from outside (a payload, a
// stored record): a member that is missing or of another kind reads as
// missing. Pure functions; safe on any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace device {

namespace json_members {

// The member `key` of `object`, or null when `object` is no object or lacks it.
inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object())
    return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The text member `key` of `object`, or "" when it is missing or not text.
inline std::string textOf(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace json_members

}  // namespace device
