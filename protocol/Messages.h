// The line protocol between the device side and the extension process
// (docs/extension-protocol.md) as types: the host's messages (request,
// expire), the extension's (ready, deliver, dropped, error) and the records
// of the extension's log. One encoder and one decoder serve both ends.
//
// Pure functions and plain values; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace protocol {

// How a request was answered: through its content handler before the expiry
// notice, after the notice, or not at all.
enum class Answered { kNone, kHandler, kExpiry };

// "none", "handler" or "expiry": the spelling reports use.
const char* answeredName(Answered answered);
std::optional<Answered> answeredNamed(std::string_view name);

// Host → extension. A request's content travels as its JSON form; it is read
// into a content by whoever serves the request (its errors are the request's).
struct Request {
  std::string identifier;
  nlohmann::json content;
};
struct Expire {
  std::string identifier;
};
using HostMessage = std::variant<Request, Expire>;

// Extension → host.
struct Ready {
  std::string principalClass;
  std::string runtimeClass;
  std::int64_t pid = 0;
};
struct Deliver {
  std::string identifier;
  nlohmann::json content;
};
struct Dropped {
  std::string identifier;
};
struct Error {
  std::string message;
  std::optional<std::string> identifier;  // when the refused line named one
};
using ExtensionMessage = std::variant<Ready, Deliver, Dropped, Error>;

// One message as one line, with its trailing newline. Text that is not valid
// UTF-8 is replaced, never an exception.
std::string encode(const HostMessage& message);
std::string encode(const ExtensionMessage& message);

// Why a line was not a message. `reason` reads after the line's name
// ("is not a JSON object", "unknown type ..."); `identifier` is set when the
// line named one, so that the refusal can name it too. `unknownType` tells a
// message of a type this end does not know from a line that is no message.
struct DecodeFailure {
  std::string reason;
  std::optional<std::string> identifier;
  bool unknownType = false;
};

// The extension's reading of a host line (without its newline): strict, as
// the extension refuses what it cannot serve. Lines over 1 MB or nested
// deeper than 4096 levels are refused without being read further.
std::optional<HostMessage> decodeHostMessage(std::string_view line, DecodeFailure* failure);

// The error line the extension sends for its `lineNumber`th line (counted
// from 1) when that line was refused.
Error refusal(std::size_t lineNumber, const DecodeFailure& failure);

// The device's reading of an extension line: lenient, as the host reports
// rather than refuses. Only a line that is no JSON object with a "type", or
// whose type is unknown, fails; a member missing or of the wrong kind reads
// as empty text (a deliver's content as an empty object, a pid as 0).
std::optional<ExtensionMessage> decodeExtensionMessage(std::string_view line,
                                                       DecodeFailure* failure);

// The largest line and the deepest nesting the extension reads. A request
// line carries one push payload (at most 4 KB) and its content: anything far
// larger is not a line of ours. Reading a content and writing its answer take
// a step of recursion per level of nesting, so lines nested deeper than any
// such payload can be are refused and no line can exhaust the stack.
inline constexpr std::size_t kMaxLineLength = 1 << 20;
// Why a line over kMaxLineLength is refused.
inline constexpr std::string_view kOverlongLineReason = "is longer than 1 MB";
inline constexpr int kMaxNesting = 4096;

}  // namespace protocol
