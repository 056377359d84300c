// UserInfoValue: the decoded form of a push payload, as a content's user info
// holds it. A value is text, an integer, a real, a boolean, the null marker, a
// list or a dictionary; dictionary keys may be values of any of those kinds
// (JSON only ever produces text keys, but the type does not assume it).
//
// Values are immutable once built and cheap to copy: lists and dictionaries
// share their storage. A value may be read from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class UserInfoValue {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  class Dictionary;
  using List = std::vector<UserInfoValue>;

  enum class Kind { kNull, kBoolean, kInteger, kReal, kText, kList, kDictionary };

  UserInfoValue() : storage_(Null{}) {}
  UserInfoValue(Null) : storage_(Null{}) {}
  UserInfoValue(bool b) : storage_(b) {}
  UserInfoValue(int i) : storage_(static_cast<std::int64_t>(i)) {}
  UserInfoValue(std::int64_t i) : storage_(i) {}
  UserInfoValue(double d) : storage_(d) {}
  UserInfoValue(const char* text) : storage_(std::string(text)) {}
  UserInfoValue(std::string text) : storage_(std::move(text)) {}
  UserInfoValue(List list);
  UserInfoValue(Dictionary dictionary);

  Kind kind() const { return static_cast<Kind>(storage_.index()); }

  // Each accessor yields the value when it is of that kind, null otherwise.
  const bool* asBoolean() const { return std::get_if<bool>(&storage_); }
  const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&storage_); }
  const double* asReal() const { return std::get_if<double>(&storage_); }
  const std::string* asText() const { return std::get_if<std::string>(&storage_); }
  const List* asList() const;
  const Dictionary* asDictionary() const;
  bool isNull() const { return kind() == Kind::kNull; }

  friend bool operator==(const UserInfoValue& a, const UserInfoValue& b);

 private:
  std::variant<Null,
               bool,
               std::int64_t,
               double,
               std::string,
               std::shared_ptr<const List>,
               std::shared_ptr<const Dictionary>>
      storage_;
};

// A dictionary of user info: keys and values of any kind, keys unique, kept in
// the order in which they were first set.
class UserInfoValue::Dictionary {
 public:
  using Entry = std::pair<UserInfoValue, UserInfoValue>;

  Dictionary() = default;
  Dictionary(std::initializer_list<Entry> entries);
  // A dictionary of entries whose keys are known to be distinct, as a JSON
  // object's are. Built in one pass: `set` looks for an equal key first, which
  // makes building a large dictionary entry by entry quadratic.
  static Dictionary withDistinctKeys(std::vector<Entry> entries);

  // The value of the entry whose key is text equal to `key`, or null. An
  // entry whose key is not text never matches.
  const UserInfoValue* find(std::string_view key) const;
  // Sets the value for `key`, replacing the value of an equal key.
  void set(UserInfoValue key, UserInfoValue value);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const Dictionary& a, const Dictionary& b);

 private:
  std::vector<Entry> entries_;
};

using UserInfoDictionary = UserInfoValue::Dictionary;
