#include "protocol/Messages.h"

#include "protocol/Content.h"

namespace protocol {

namespace {

using nlohmann::json;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string textOf(const json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string())
    return {};
  return it->get<std::string>();
}

std::string printed(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::nullopt_t fail(DecodeFailure* failure,
                    std::string reason,
                    std::optional<std::string> identifier = std::nullopt,
                    bool unknownType = false) {
  if (failure)
    *failure = {std::move(reason), std::move(identifier), unknownType};
  return std::nullopt;
}

}  // namespace

const char* answeredName(Answered answered) {
  switch (answered) {
    case Answered::kHandler:
      return "handler";
    case Answered::kExpiry:
      return "expiry";
    case Answered::kNone:
      break;
  }
  return "none";
}

std::optional<Answered> answeredNamed(std::string_view name) {
  for (Answered answered : {Answered::kNone, Answered::kHandler, Answered::kExpiry}) {
    if (name == answeredName(answered))
      return answered;
  }
  return std::nullopt;
}

std::string encode(const HostMessage& message) {
  return protocol::line(std::visit(
      Overloaded{
          [](const Request& m) -> json {
            return {{"type", "request"}, {"identifier", m.identifier}, {"content", m.content}};
          },
          [](const Expire& m) -> json {
            return {{"type", "expire"}, {"identifier", m.identifier}};
          },
      },
      message));
}

std::string encode(const ExtensionMessage& message) {
  return protocol::line(std::visit(
      Overloaded{
          [](const Ready& m) -> json {
            return {{"type", "ready"},
                    {"principalClass", m.principalClass},
                    {"runtimeClass", m.runtimeClass},
                    {"pid", m.pid}};
          },
          [](const Deliver& m) -> json {
            return {{"type", "deliver"}, {"identifier", m.identifier}, {"content", m.content}};
          },
          [](const Dropped& m) -> json {
            return {{"type", "dropped"}, {"identifier", m.identifier}};
          },
          [](const Error& m) -> json {
            json j{{"type", "error"}, {"message", m.message}};
            if (m.identifier)
              j["identifier"] = *m.identifier;
            return j;
          },
      },
      message));
}

std::optional<HostMessage> decodeHostMessage(std::string_view line, DecodeFailure* failure) {
  if (line.size() > kMaxLineLength)
    return fail(failure, std::string(kOverlongLineReason));
  bool tooDeep = false;
  json message = json::parse(
      line,
      [&tooDeep](int depth, json::parse_event_t, json&) {
        tooDeep = tooDeep || depth > kMaxNesting;
        return true;
      },
      false);
  if (tooDeep)
    return fail(failure, "is nested deeper than " + std::to_string(kMaxNesting) + " levels");
  if (message.is_discarded() || !message.is_object())
    return fail(failure, "is not a JSON object");
  auto type = message.find("type");
  if (type == message.end() || !type->is_string())
    return fail(failure, "has no \"type\" text");
  auto identifierField = message.find("identifier");
  if (identifierField == message.end() || !identifierField->is_string() ||
      identifierField->get_ref<const std::string&>().empty())
    return fail(failure, "has no \"identifier\" text");
  std::string identifier = identifierField->get<std::string>();

  if (*type == "request") {
    auto content = message.find("content");
    if (content == message.end())
      return fail(failure, "a request needs a \"content\" object", identifier);
    return Request{std::move(identifier), std::move(*content)};
  }
  if (*type == "expire")
    return Expire{std::move(identifier)};
  return fail(failure, "unknown type \"" + printed(*type) + "\"", identifier, true);
}

Error refusal(std::size_t lineNumber, const DecodeFailure& failure) {
  // A line that named a request is refused as that request's.
  std::string where = "line " + std::to_string(lineNumber);
  return {where + (failure.identifier ? ": " : " ") + failure.reason, failure.identifier};
}

std::optional<ExtensionMessage> decodeExtensionMessage(std::string_view line,
                                                       DecodeFailure* failure) {
  json message = json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("type"))
    return fail(failure, "is not a protocol message");
  std::string type = textOf(message, "type");
  std::string identifier = textOf(message, "identifier");
  if (type == "ready") {
    auto pid = message.find("pid");
    return Ready{textOf(message, "principalClass"), textOf(message, "runtimeClass"),
                 pid != message.end() && pid->is_number_integer() ? pid->get<std::int64_t>() : 0};
  }
  if (type == "deliver") {
    auto content = message.find("content");
    return Deliver{std::move(identifier),
                   content == message.end() ? json::object() : std::move(*content)};
  }
  if (type == "dropped")
    return Dropped{std::move(identifier)};
  if (type == "error") {
    auto named = message.find("identifier");
    return Error{textOf(message, "message"), named != message.end() && named->is_string()
                                                 ? std::optional<std::string>(std::move(identifier))
                                                 : std::nullopt};
  }
  return fail(failure, "unknown type \"" + type + "\"",
              identifier.empty() ? std::nullopt : std::optional<std::string>(identifier), true);
}

}  // namespace protocol
