// Reading a command line's options one argument at a time, as both front
// ends take them: "--name value" or "--name=value" for an option with a
// value, "--name" for a flag. What the options mean, and the arguments that
// are no option, each front end decides itself. A plain value over `argv`;
// one thread at a time.
#pragma once

#include <optional>
#include <string>

namespace posix {

class ArgumentReader {
 public:
  // Reads argv[first] to argv[argc - 1]; `argv` outlives the reader.
  ArgumentReader(int argc, const char* const argv[], int first);

  // Moves to the next argument; false when there is none.
  bool next();
  // The argument as given.
  const std::string& argument() const { return argument_; }
  // "--name" of a "--name=value"; otherwise the whole argument.
  const std::string& name() const { return name_; }

  // The option's value: what follows '=', else the next argument (which is
  // then taken). False with `*error` set to "NAME needs a value" when there
  // is none. An empty value is a value.
  bool value(std::string* out, std::string* error);
  // For a flag: false with `*error` set to "NAME takes no value" when it
  // was given one with '='.
  bool noValue(std::string* error) const;

 private:
  int argc_;
  const char* const* argv_;
  int next_;
  std::string argument_, name_;
  std::optional<std::string> inlineValue_;
};

}  // namespace posix
