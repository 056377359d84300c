// Conversion between user info and JSON, as the platform decodes a push
// payload. Numbers stay integers or reals as written, and booleans stay
// booleans: a `1` is never `true`.
#pragma once

#include <nlohmann/json.hpp>

#include "content/UserInfo.h"

UserInfoValue userInfoValueFromJSON(const nlohmann::json& json);

// A JSON object as a user-info dictionary; anything else is an empty one.
UserInfoDictionary userInfoFromJSON(const nlohmann::json& json);

// Keys that are not text are written as their own JSON text.
nlohmann::json userInfoValueToJSON(const UserInfoValue& value);
nlohmann::json userInfoToJSON(const UserInfoDictionary& dictionary);
