#include "protocol/Messages.h"

namespace protocol {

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

}  // namespace protocol
