/*
 * Builds, searches and compares the nested values of a push payload. Lists and dictionaries sit
 * behind shared pointers to const data, so copying a value copies a pointer and not the tree below
 * it. A dictionary is a flat vector of entries searched from the front, and equality recurses
 * through the contents.
 */
#include "content/UserInfo.h"

#include <algorithm>

UserInfoValue::UserInfoValue(List list) : storage_(std::make_shared<const List>(std::move(list))) {}

UserInfoValue::UserInfoValue(Dictionary dictionary)
    : storage_(std::make_shared<const Dictionary>(std::move(dictionary))) {}

const UserInfoValue::List* UserInfoValue::asList() const {
  // The variant yields a pointer to the shared pointer, null for another kind. The raw pointer
  // handed out owns nothing, so it must not outlive the values sharing that storage.
  auto* list = std::get_if<std::shared_ptr<const List>>(&storage_);
  return list ? list->get() : nullptr;
}

const UserInfoValue::Dictionary* UserInfoValue::asDictionary() const {
  auto* dictionary = std::get_if<std::shared_ptr<const Dictionary>>(&storage_);
  return dictionary ? dictionary->get() : nullptr;
}

bool operator==(const UserInfoValue& a, const UserInfoValue& b) {
  // Kinds must match first: integer 1 and real 1.0 differ, and b's accessors below cannot return
  // null.
  if (a.kind() != b.kind())
    return false;
  if (const auto* list = a.asList())
    return *list == *b.asList();
  if (const auto* dictionary = a.asDictionary())
    return *dictionary == *b.asDictionary();
  // Lists and dictionaries must not get here, since the variant would compare their pointers and
  // not their contents.
  return a.storage_ == b.storage_;
}

UserInfoValue::Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  for (const auto& [key, value] : entries)
    set(key, value);
}

// Distinctness is the caller's promise and is not checked. With a repeated key, find and set would
// reach the first entry only.
UserInfoValue::Dictionary UserInfoValue::Dictionary::withDistinctKeys(std::vector<Entry> entries) {
  Dictionary dictionary;
  dictionary.entries_ = std::move(entries);
  return dictionary;
}

const UserInfoValue* UserInfoValue::Dictionary::find(std::string_view key) const {
  for (const auto& [entryKey, value] : entries_) {
    const std::string* text = entryKey.asText();
    if (text && *text == key)
      return &value;
  }
  return nullptr;
}

void UserInfoValue::Dictionary::set(UserInfoValue key, UserInfoValue value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& entry) { return entry.first == key; });
  if (it != entries_.end())
    it->second = std::move(value);
  else
    entries_.emplace_back(std::move(key), std::move(value));
}

// Order does not count: {a:1, b:2} equals {b:2, a:1}. With equal sizes and distinct keys, looking
// up a's entries in b is enough.
bool operator==(const UserInfoValue::Dictionary& a, const UserInfoValue::Dictionary& b) {
  if (a.size() != b.size())
    return false;
  // Clang 14 cannot capture a structured binding in a lambda.
  using Entry = UserInfoValue::Dictionary::Entry;
  for (const Entry& entry : a) {
    auto it = std::find_if(b.begin(), b.end(),
                           [&](const Entry& other) { return other.first == entry.first; });
    if (it == b.end() || !(it->second == entry.second))
      return false;
  }
  return true;
}
