// The inbox port's request handling: a request line, headers and a body, as
// text ("METHOD TARGET", then "Name: value" lines, an empty line and the
// body), answered by the inbox's routes without a socket (InboxApi::answer)
// over a real push log with pushes in it, once by an inbox without a token
// and once by one with --inbox-token. The device side is a deliverer that
// shows each push's alert at once (the extension is not what is fuzzed here).
//
// Checked besides "no crash": every answer is one the HTTP server can send
// as it is (a status from 200 to 599, header names that are HTTP tokens,
// values without CR, LF or NUL); a JSON answer is JSON, an error an object
// with an "error" text; a page carries no script but the inbox's own (what a
// request or a push says is escaped); the event stream only for
// GET /api/events. With a token: an answer other than 401 goes only to a
// request that had the token in it (the session cookie cannot be guessed),
// no answer repeats the token, the session cookie is HttpOnly and
// SameSite=Strict and the sign-in's redirect stays on this server.
#include <event2/event.h>
#include <event2/thread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "server/Deliverer.h"
#include "server/InboxApi.h"
#include "server/PushLog.h"
#include "server/PushServer.h"

using namespace device;
using namespace apns;
using namespace push_server;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kToken = "fuzz-inbox-token";

// Shows the push's alert text, as the device does for a push the
// extension leaves as it is.
class AlertDeliverer : public Deliverer {
 public:
  DeliveryOutcome deliver(const StoredPush& push) override {
    DeliveryOutcome outcome;
    json payload = json::parse(push.push.payload, nullptr, false);
    const json* alert = payload.is_object() && payload.contains("aps") &&
                                payload["aps"].is_object() && payload["aps"].contains("alert")
                            ? &payload["aps"]["alert"]
                            : nullptr;
    DeliveryRecord record;
    auto content = std::make_shared<UNMutableNotificationContent>();
    if (!alert || !alert->is_string()) {
      record = refusedPayloadRecord("the payload has no alert text", "", 30000, 0);
    } else {
      content->setBody(alert->get<std::string>());
      record.content = content;
    }
    outcome.status = deliveryStatusName(record.status);
    outcome.recordText = encodeDeliveryRecord(record, RecordForm::kStored);
    outcome.record = std::move(record);
    return outcome;
  }
  void abandon() override {}
};

// One push server with its log in a folder of its own under TMPDIR, and the
// two inboxes; all of it goes when the fuzzer exits.
struct World {
  fs::path folder;
  event_base* base = nullptr;
  std::FILE* lines = nullptr;
  std::unique_ptr<PushLog> log;
  AlertDeliverer deliverer;
  std::unique_ptr<EventPrinter> printer;
  std::unique_ptr<PushServer> server;
  std::unique_ptr<InboxApi> open, guarded;

  World() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/inbox-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data()))
      std::abort();
    folder = pattern;
    fs::create_directories(folder / "attachments");
    std::ofstream(folder / "attachments" / "photo.jpg", std::ios::binary)
        << "\xff\xd8\xff\xe0 jpeg";
    std::ofstream(folder / "attachments" / "empty.png", std::ios::binary);
    fs::create_directory_symlink("/etc", folder / "attachments" / "elsewhere");

    evthread_use_pthreads();
    base = event_base_new();
    std::string error;
    PushLog::OpenFailure failure = PushLog::OpenFailure::kNone;
    log = PushLog::open(folder / "pushes.sqlite", &error, &failure);
    lines = std::fopen("/dev/null", "w");
    if (!base || !log || !lines)
      std::abort();
    printer = std::make_unique<EventPrinter>(lines, true);
    server = std::make_unique<PushServer>(base, *log, deliverer, 1, *printer,
                                          (folder / "attachments").string());
    open = std::make_unique<InboxApi>(base, *server);
    guarded = std::make_unique<InboxApi>(base, *server);
    guarded->setBearerToken(kToken);
    seed();
  }

  ~World() {
    guarded.reset();
    open.reset();
    server.reset();
    log.reset();
    event_base_free(base);
    std::fclose(lines);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // Lets the loop commit what the last requests wrote and take the
  // deliveries' results.
  void settle() {
    for (int i = 0; i < 4; ++i) {
      server->flushWrites();
      event_base_loop(base, EVLOOP_NONBLOCK);
    }
    server->flushWrites();
  }

  // Pushes of each kind in the log: shown, not displayed, rejected.
  void seed() {
    const char* payloads[] = {R"({"aps":{"alert":"<b>Hello</b> & \"you\""}})",
                              R"({"aps":{"badge":1}})", "not json <script>"};
    const char* tokens[] = {"0a1b2c3d", "ffee", "0a1b2c3d"};
    for (int i = 0; i < 3; ++i) {
      AcceptedPush push;
      push.deviceToken = tokens[i];
      push.apnsId = "123e4567-e89b-12d3-a456-42661417400" + std::to_string(i);
      push.uniqueId = "aaaaaaaa-e89b-42d3-a456-42661417400" + std::to_string(i);
      push.pushType = "alert";
      push.topic = "com.example.app";
      push.collapseId = i == 0 ? "score" : "";
      push.payload = payloads[i];
      push.authentication = "token-unverified";
      server->accept(push);
    }
    RejectedRequest rejected;
    rejected.status = 400;
    rejected.reason = "BadTopic";
    rejected.apnsId = "123e4567-e89b-12d3-a456-426614174009";
    rejected.deviceToken = "0a1b2c3d";
    rejected.path = "/3/device/0a1b2c3d";
    rejected.payload = "{}";
    server->rejected(rejected);
    for (int i = 0; i < 200; ++i) {
      settle();
      if (server->deliveriesRunning() == 0 && log->pending().empty())
        break;
      ::usleep(1000);
    }
    settle();
  }

  // Keeps the log small (each "deliver again" adds a row) and never empty.
  void tidy() {
    PushFilter some;
    some.limit = 30;
    std::size_t rows = log->list(some).size();
    if (rows >= 30 && server->deliveriesRunning() == 0) {
      server->clear();
      settle();
      rows = 0;
    }
    if (rows == 0)
      seed();
  }
};

World& world() {
  static World made;
  return made;
}

InboxRequest parse(const std::string& text) {
  InboxRequest request;
  std::size_t end = text.find('\n');
  std::string line = text.substr(0, end);
  std::size_t space = line.find(' ');
  request.method = line.substr(0, space);
  request.target = space == std::string::npos ? "/" : line.substr(space + 1);
  std::size_t at = end == std::string::npos ? text.size() : end + 1;
  while (at < text.size()) {
    end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty())
      break;
    std::size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  if (at < text.size())
    request.body = text.substr(at);
  return request;
}

bool isTokenCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void check(bool condition) {
  if (!condition)
    std::abort();
}

// What every answer must be, with a token or without.
void checkWellFormed(const InboxRequest& request, InboxAnswer& answer) {
  check(answer.status >= 200 && answer.status <= 599);
  for (const auto& [name, value] : answer.headers) {
    check(!name.empty());
    for (char c : name)
      check(isTokenCharacter(c));
    check(value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
  }
  std::string type = answer.header("Content-Type").value_or("");
  if (answer.eventStream) {
    check(request.method == "GET" || request.method == "HEAD");
    check(answer.status == 200 && type.rfind("text/event-stream", 0) == 0);
    auto parts = inboxTarget(request.target).parts;
    check(parts.size() == 2 && parts[0] == "api" && parts[1] == "events");
  }
  int file = answer.takeFile();
  if (file >= 0) {
    check(answer.status == 200 && answer.body.empty());
    ::close(file);
  }
  if (type.rfind("application/json", 0) == 0) {
    json body = json::parse(answer.body, nullptr, false);
    check(!body.is_discarded());
    if (answer.status >= 400)
      check(body.is_object() && body.contains("error") && body["error"].is_string());
  }
  if (type.rfind("text/html", 0) == 0) {
    // The page's one script is its own; anything else a request or a push
    // said is escaped.
    const std::string own = "<script src=\"/inbox/inbox.js\" defer></script>";
    std::size_t scripts = 0;
    for (std::size_t at = answer.body.find("<script"); at != std::string::npos;
         at = answer.body.find("<script", at + 1)) {
      check(answer.body.compare(at, own.size(), own) == 0);
      ++scripts;
    }
    check(scripts <= 1);
  }
  if (answer.status == 405)
    check(answer.header("Allow").has_value());
}

void checkGuarded(const std::string& text, const InboxRequest& request, const InboxAnswer& answer) {
  // A refused request hears nothing of the token; one let in had it, as it
  // was sent or percent-encoded in the address.
  if (answer.status == 401) {
    check(answer.body.find(kToken) == std::string::npos);
    for (const auto& [name, value] : answer.headers)
      check(value.find(kToken) == std::string::npos);
    check(!answer.header("Set-Cookie"));
    return;
  }
  auto query = inboxTarget(request.target).query;
  check(text.find(kToken) != std::string::npos || query["token"] == kToken);
  if (auto cookie = answer.header("Set-Cookie")) {
    check(cookie->find(kToken) == std::string::npos);
    check(answer.status == 303);
    check(cookie->find("; HttpOnly") != std::string::npos);
    check(cookie->find("; SameSite=Strict") != std::string::npos);
    std::string location = answer.header("Location").value_or("");
    check(location.size() >= 1 && location[0] == '/' && location.rfind("//", 0) != 0);
    check(location.find('\\') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::string text(reinterpret_cast<const char*>(data), size);
  InboxRequest request = parse(text);

  InboxAnswer open = w.open->answer(request);
  checkWellFormed(request, open);
  w.settle();

  InboxAnswer guarded = w.guarded->answer(request);
  checkWellFormed(request, guarded);
  checkGuarded(text, request, guarded);
  w.settle();

  w.tidy();
  return 0;
}
