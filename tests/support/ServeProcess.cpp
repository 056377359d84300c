#include "tests/support/ServeProcess.h"

namespace test_support {

namespace {

bool isEvent(const nlohmann::json& event, const std::string& name, const std::string& apnsId) {
  return event.is_object() && event.value("event", "") == name &&
         event.value("apnsId", "") == apnsId;
}

std::string base64Url(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(value >> bits) & 0x3f];
    }
  }
  if (bits > 0)
    out += kAlphabet[(value << (6 - bits)) & 0x3f];
  return out;
}

}  // namespace

std::string unverifiedProviderToken() {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  nlohmann::json header{{"alg", "ES256"}, {"kid", "ABC123DEFG"}};
  nlohmann::json claims{{"iss", "DEF123GHIJ"}, {"iat", now}};
  return base64Url(header.dump()) + "." + base64Url(claims.dump()) + "." +
         base64Url(std::string(64, '\x5a'));
}

ServeProcess::ServeProcess(const std::string& serve,
                           const std::filesystem::path& root,
                           const std::vector<std::string>& arguments,
                           std::chrono::milliseconds wait,
                           const std::vector<std::string>& prefix) {
  std::filesystem::create_directories(root / "tmp");
  std::vector<std::string> argv = prefix;
  for (const std::string& argument :
       {serve, std::string("--json"), std::string("--listen"), std::string("127.0.0.1:0"),
        std::string("--inbox"), std::string("127.0.0.1:0"), std::string("--data"),
        (root / "data").string()})
    argv.push_back(argument);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process_ = std::make_unique<ChildProcess>(
      argv, std::map<std::string, std::optional<std::string>>{
                {"TMPDIR", (root / "tmp").string()}, {"XDG_DATA_HOME", (root / "xdg").string()}});
  started_ = process_->waitForOutput(
      [](const std::vector<std::string>& lines) { return !lines.empty(); }, wait);
  if (started_)
    listening_ = nlohmann::json::parse(firstLine(), nullptr, false);
}

std::string ServeProcess::firstLine() const {
  auto lines = process_->outputLines();
  return lines.empty() ? std::string() : lines.front();
}

std::string ServeProcess::value(const std::string& name) const {
  if (!listening_.is_object())
    return {};
  auto it = listening_.find(name);
  return it != listening_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int ServeProcess::apnsPort() const {
  std::string url = value("apns");
  return url.empty() ? 0 : std::stoi(url.substr(url.rfind(':') + 1));
}

std::string ServeProcess::logText() const {
  std::string text;
  for (const auto& line : process_->logLines())
    text += line + "\n";
  return text;
}

std::vector<nlohmann::json> ServeProcess::events(const std::string& name,
                                                 const std::string& apnsId) const {
  std::vector<nlohmann::json> found;
  for (const auto& line : process_->outputLines()) {
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (isEvent(event, name, apnsId))
      found.push_back(std::move(event));
  }
  return found;
}

nlohmann::json ServeProcess::waitForEvent(const std::string& name,
                                          const std::string& apnsId,
                                          std::chrono::milliseconds timeout) {
  nlohmann::json found;
  process_->waitForOutput(
      [&](const std::vector<std::string>& lines) {
        for (const auto& line : lines) {
          nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
          if (isEvent(event, name, apnsId)) {
            found = std::move(event);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

httplib::Client ServeProcess::inbox() const {
  httplib::Client client(value("inbox"));
  client.set_read_timeout(30, 0);
  return client;
}

}  // namespace test_support
