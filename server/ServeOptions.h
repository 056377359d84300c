// notification-host-serve's command line: the server itself, or the
// make-client-cert subcommand. A pure function of argv and the environment
// it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace push_server {

// Exit statuses, as --help and docs/server.md give them.
inline constexpr int kServeExitClean = 0;
inline constexpr int kServeExitFailed = 1;
inline constexpr int kServeExitBadOptions = 2;
inline constexpr int kServeExitSetup = 3;
inline constexpr int kServeExitUnreadableLog = 4;

struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};

struct KeyOption {
  std::string file, keyId, teamId;
};

struct ServeOptions {
  ListenAddress listen{"127.0.0.1", 2197};
  ListenAddress inbox{"127.0.0.1", 2198};
  std::string data;       // the data folder; empty for the default
  std::string extension;  // the bundle folder; empty for the default
  std::vector<KeyOption> keys;
  std::string topic;  // empty: from the bundle's identifier
  bool plaintext = false;
  bool json = false;
  // A token connection gets every stream at once instead of one until a
  // valid token was seen (for load tools).
  bool allowStreamsBeforeToken = false;
  double timeLimit = 30;
  double grace = 2;
  // Megabytes of footprint; 0 for no limit; unset for the device's default.
  std::optional<double> memoryLimitMB;
  unsigned concurrency = 4;
  // Event loops for provider connections; 0: the number of cores, at most 4.
  unsigned threads = 0;
  std::string tlsCert, tlsKey;
  // A CA the extension's downloads trust besides the system's; empty for none.
  std::string caFile;
  // The app's strings for localised alerts, a file or a folder; empty for
  // none (the key itself is shown).
  std::string strings;
  // Bearer token the inbox asks of every request; needed for an inbox on an
  // address other than loopback.
  std::string inboxToken;
  // The banner's app name when the extension lies in no app; empty: the
  // last part of the topic.
  std::string appName;
  // Retention: the newest pushes kept (0: all) and the days a push is kept
  // (0: any age); pending pushes are always kept.
  std::int64_t keep = 10000;
  double keepDays = 0;
  // Where each delivery's record is POSTed (http:// URLs, checked).
  std::vector<std::string> webhooks;
  bool help = false;

  // make-client-cert
  bool makeClientCert = false;
  std::string outFolder;
};

std::optional<ServeOptions> parseServeOptions(int argc,
                                              const char* const argv[],
                                              std::string* error);

// $XDG_DATA_HOME/notification-host/server, or
// ~/.local/share/notification-host/server.
std::string defaultDataFolder();

// Whether `host` names the loopback interface (127.0.0.0/8, ::1, localhost).
bool isLoopbackHost(const std::string& host);

std::string serveUsageText();

}  // namespace push_server
