/*
 * Converts between the JSON library's tree and user-info values by recursion in both directions.
 * In each direction a value function and a dictionary function call each other, so nesting of any
 * shape is followed down to its scalars. JSON objects here keep their keys sorted, so a
 * dictionary's insertion order does not survive the trip.
 */
#include "content/UserInfoJSON.h"

UserInfoValue userInfoValueFromJSON(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value is what the library's parser yields for bad input when exceptions are off;
    // it becomes the null marker.
    case nlohmann::json::value_t::discarded:
      return UserInfoValue::Null{};
    case nlohmann::json::value_t::boolean:
      return json.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return json.get<std::int64_t>();
    // The parser stores non-negative integers as unsigned, so a plain 1 arrives here and becomes a
    // signed integer.
    case nlohmann::json::value_t::number_unsigned: {
      auto u = json.get<std::uint64_t>();
      // 9223372036854775807 still fits and stays an integer; 9223372036854775808 becomes a real,
      // and larger values may lose low digits.
      if (u <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(u);
      return static_cast<double>(u);
    }
    case nlohmann::json::value_t::number_float:
      return json.get<double>();
    case nlohmann::json::value_t::string:
      return json.get<std::string>();
    case nlohmann::json::value_t::array: {
      UserInfoValue::List list;
      list.reserve(json.size());
      for (const auto& element : json)
        list.push_back(userInfoValueFromJSON(element));
      return list;
    }
    case nlohmann::json::value_t::object:
      return userInfoFromJSON(json);
    // JSON text has no binary form; such a value, built in code, falls through to the null marker.
    case nlohmann::json::value_t::binary:
      break;
  }
  return UserInfoValue::Null{};
}

UserInfoDictionary userInfoFromJSON(const nlohmann::json& json) {
  if (!json.is_object())
    return {};
  // A JSON object's keys are distinct already.
  std::vector<UserInfoDictionary::Entry> entries;
  entries.reserve(json.size());
  for (const auto& [key, value] : json.items())
    entries.emplace_back(key, userInfoValueFromJSON(value));
  return UserInfoDictionary::withDistinctKeys(std::move(entries));
}

nlohmann::json userInfoValueToJSON(const UserInfoValue& value) {
  using Kind = UserInfoValue::Kind;
  switch (value.kind()) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBoolean:
      return *value.asBoolean();
    case Kind::kInteger:
      return *value.asInteger();
    case Kind::kReal:
      return *value.asReal();
    case Kind::kText:
      return *value.asText();
    case Kind::kList: {
      // Starting from an explicit array keeps an empty list as [] where a default JSON value would
      // be null.
      auto array = nlohmann::json::array();
      for (const auto& element : *value.asList())
        array.push_back(userInfoValueToJSON(element));
      return array;
    }
    case Kind::kDictionary:
      return userInfoToJSON(*value.asDictionary());
  }
  return nullptr;
}

nlohmann::json userInfoToJSON(const UserInfoDictionary& dictionary) {
  auto object = nlohmann::json::object();
  for (const auto& [key, value] : dictionary) {
    // An integer key 7 is written as "7", so reading the result back gives a text key.
    const std::string* text = key.asText();
    object[text ? *text : userInfoValueToJSON(key).dump()] = userInfoValueToJSON(value);
  }
  return object;
}
