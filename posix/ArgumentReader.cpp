/*
 * Walks argv with one cursor that next() and value() both advance, so a value taken from the
 * following argument is not later returned as an option.
 */
#include "posix/ArgumentReader.h"

namespace posix {

ArgumentReader::ArgumentReader(int argc, const char* const argv[], int first)
    : argc_(argc), argv_(argv), next_(first) {}

bool ArgumentReader::next() {
  if (next_ >= argc_)
    return false;
  argument_ = argv_[next_++];
  name_ = argument_;
  inlineValue_.reset();
  // Only the first '=' splits, so "--a=b=c" gives the name "--a" and the value "b=c"; without a
  // leading "--" the argument stays whole.
  if (auto equals = argument_.find('=');
      argument_.rfind("--", 0) == 0 && equals != std::string::npos) {
    name_ = argument_.substr(0, equals);
    inlineValue_ = argument_.substr(equals + 1);
  }
  return true;
}

bool ArgumentReader::value(std::string* out, std::string* error) {
  if (inlineValue_) {
    *out = *inlineValue_;
    return true;
  }
  if (next_ >= argc_) {
    *error = name_ + " needs a value";
    return false;
  }
  *out = argv_[next_++];
  return true;
}

bool ArgumentReader::noValue(std::string* error) const {
  if (inlineValue_) {
    *error = name_ + " takes no value";
    return false;
  }
  return true;
}

}  // namespace posix
