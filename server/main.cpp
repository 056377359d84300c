// notification-host-serve: the local push server. Speaks the APNs provider
// API on one port, delivers every accepted push through the extension on a
// virtual device, and serves the inbox API on another. See serveUsageText().
#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/Delivery.h"
#include "device/ExtensionBundle.h"
#include "device/ExtensionPool.h"
#include "device/Strings.h"
#include "platform/ProcessInfo.h"
#include "server/DeviceDeliverer.h"
#include "server/InboxApi.h"
#include "server/PushLog.h"
#include "server/PushServer.h"
#include "server/ServeOptions.h"
#include "server/ServerMetrics.h"
#include "server/apns/Endpoint.h"
#include "server/apns/TlsMaterial.h"

using namespace device;
using namespace apns;
using namespace push_server;

namespace {

namespace fs = std::filesystem;

int fail(int status, const std::string& message) {
  std::cerr << "notification-host serve: " << message << "\n";
  return status;
}

// Makes `folder` (and its missing parents) with mode 0700; false with
// `error` set when it cannot be made or written.
bool makePrivateFolder(const fs::path& folder, std::string* error) {
  std::error_code code;
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (fs::is_directory(partial, code))
      continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot make the folder " + partial.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!fs::is_directory(folder, code)) {
    *error = folder.string() + " is not a folder";
    return false;
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    *error = "the data folder " + folder.string() + " cannot be written: " + std::strerror(errno);
    return false;
  }
  return true;
}

// The app's bundle identifier: the extension's without its last component.
std::string appTopicOf(const std::string& bundleIdentifier) {
  auto dot = bundleIdentifier.rfind('.');
  return dot == std::string::npos ? bundleIdentifier : bundleIdentifier.substr(0, dot);
}

std::string hostText(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

int makeClientCert(const ServeOptions& options) {
  fs::path data = options.data.empty() ? fs::path(defaultDataFolder()) : fs::path(options.data);
  std::string error;
  if (!makePrivateFolder(data, &error))
    return fail(kServeExitSetup, error + ".");
  auto tls = ensureLocalTlsMaterial(data / "tls", &error);
  if (!tls)
    return fail(kServeExitSetup, "cannot make the local CA: " + error + ".");
  if (!makePrivateFolder(options.outFolder, &error))
    return fail(kServeExitSetup, error + ".");
  for (char c : options.topic) {
    if (c == '/' || c == '\0')
      return fail(kServeExitBadOptions,
                  "--topic " + options.topic + " is not a bundle identifier.");
  }
  fs::path cert = fs::path(options.outFolder) / (options.topic + ".cert.pem");
  fs::path key = fs::path(options.outFolder) / (options.topic + ".key.pem");
  if (!makeClientCertificate(tls->caFile, tls->caKeyFile, options.topic, cert, key, &error))
    return fail(kServeExitSetup, "cannot make the client certificate: " + error + ".");
  std::cout << "certificate: " << cert.string() << "\nkey: " << key.string()
            << "\nCA: " << tls->caFile.string() << "\n";
  return kServeExitClean;
}

// Descriptors the server needs besides the provider connections: inbox
// clients and their event streams, the push log's files, the extension's
// pipes, served attachment files, the listening sockets.
constexpr rlim_t kDescriptorHeadroom = 1024;

// Raises the open-files soft limit towards the hard limit, so that
// `connections` provider connections can be open at once (the usual soft
// limit, 1024, is below the cap with anything else open). Never lowers it
// and never asks past the hard limit; what cannot be had is a warning on
// stderr, not a reason to stop.
void raiseOpenFilesLimit(std::size_t connections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::cerr << "notification-host serve: warning: cannot read the open-files limit: "
              << std::strerror(errno) << "\n";
    return;
  }
  const rlim_t wanted = static_cast<rlim_t>(connections) + kDescriptorHeadroom;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    if (raised.rlim_cur > limit.rlim_cur) {
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
        limit = raised;
      else
        std::cerr << "notification-host serve: warning: cannot raise the open-files limit from "
                  << limit.rlim_cur << " to " << raised.rlim_cur << ": " << std::strerror(errno)
                  << "\n";
    }
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted)
    std::cerr << "notification-host serve: warning: the open-files limit is " << limit.rlim_cur
              << " (hard limit " << limit.rlim_max << "), below the " << wanted << " that "
              << connections << " provider connections and the server's own files need; "
              << "connections may be refused before the cap (raise it with ulimit -Hn)\n";
}

struct Shutdown {
  event_base* base = nullptr;
  ApnsEndpoint* endpoint = nullptr;
  PushServer* server = nullptr;
  event* poll = nullptr;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::duration<double> bound{0};
  bool started = false;
};

void checkShutdown(evutil_socket_t, short, void* arg) {
  auto* shutdown = static_cast<Shutdown*>(arg);
  bool idle =
      shutdown->server->deliveriesRunning() == 0 && shutdown->endpoint->connectionCount() == 0;
  if (idle || std::chrono::steady_clock::now() >= shutdown->deadline) {
    event_base_loopexit(shutdown->base, nullptr);
    return;
  }
  timeval interval{0, 50 * 1000};
  event_add(shutdown->poll, &interval);
}

void onStopSignal(evutil_socket_t, short, void* arg) {
  auto* shutdown = static_cast<Shutdown*>(arg);
  if (shutdown->started) {
    // A second signal: stop at once; running deliveries stay pending.
    event_base_loopexit(shutdown->base, nullptr);
    return;
  }
  shutdown->started = true;
  shutdown->deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(shutdown->bound);
  shutdown->endpoint->beginShutdown();
  shutdown->server->stopDelivering([] {});
  checkShutdown(-1, 0, arg);
}

}  // namespace

int main(int argc, char* argv[]) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0)
      ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::string error;
  auto parsed = parseServeOptions(argc, argv, &error);
  if (!parsed)
    return fail(kServeExitBadOptions,
                error + ".\nRun notification-host serve --help for the options.");
  const ServeOptions& options = *parsed;
  if (options.help) {
    std::cout << serveUsageText();
    return kServeExitClean;
  }
  if (options.makeClientCert)
    return makeClientCert(options);
  if (!options.caFile.empty()) {
    // Read by the extension's downloads (the pool's processes inherit the
    // environment); the server's own TLS names its files itself. Set before
    // any thread starts.
    std::error_code ignored;
    fs::path caFile = fs::absolute(options.caFile, ignored);
    if (::access(caFile.c_str(), R_OK) != 0 || fs::is_directory(caFile, ignored))
      return fail(kServeExitBadOptions, "--ca-file " + caFile.string() +
                                            " cannot be read; name a PEM file of "
                                            "certificates.");
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  }

  // Read once; every worker looks its keys up in the same table.
  std::optional<AppStrings> strings;
  if (!options.strings.empty()) {
    strings = AppStrings::load(options.strings, &error);
    if (!strings)
      return fail(kServeExitBadOptions, "--strings: " + error + ".");
  }

  // Provider keys first: a wrong key file is a wrong option.
  EndpointConfig config;
  for (const auto& key : options.keys) {
    auto loaded = ProviderKey::load(key.file, key.keyId, key.teamId, &error);
    if (!loaded)
      return fail(kServeExitBadOptions, "--key " + key.file + ": " + error + ".");
    config.keys.push_back(std::move(*loaded));
  }

  fs::path data = options.data.empty() ? fs::path(defaultDataFolder()) : fs::path(options.data);
  if (!makePrivateFolder(data, &error))
    return fail(kServeExitSetup, error + ".");
  data = fs::canonical(data);
  fs::path store = data / "attachments";
  if (!makePrivateFolder(store, &error))
    return fail(kServeExitSetup, error + ".");

  std::string bundle = options.extension.empty()
                           ? process_info::executableFolder() + "/quillobraneNotification.appex"
                           : options.extension;
  auto checked = checkExtensionBundle(bundle, &error);
  if (!checked)
    return fail(kServeExitSetup, error + ". Name the bundle folder with --extension.");

  raiseOpenFilesLimit(config.limits.maxConnections);
  config.address = options.listen.host;
  config.port = options.listen.port;
  config.plaintext = options.plaintext;
  config.limits.singleStreamUntilToken = !options.allowStreamsBeforeToken;
  config.appTopic =
      options.topic.empty() ? appTopicOf(checked->configuration.bundleIdentifier) : options.topic;
  std::string caFile;
  if (!options.plaintext) {
    auto tls = ensureLocalTlsMaterial(data / "tls", &error);
    if (!tls)
      return fail(kServeExitSetup, "cannot make the TLS material: " + error + ".");
    config.clientCaFile = tls->caFile.string();
    if (options.tlsCert.empty()) {
      config.certFile = tls->certFile.string();
      config.keyFile = tls->keyFile.string();
      caFile = tls->caFile.string();
    } else {
      config.certFile = options.tlsCert;
      config.keyFile = options.tlsKey;
    }
  }

  PushLog::OpenFailure failure;
  auto log = PushLog::open(data / "pushes.sqlite", &error, &failure);
  if (!log)
    return fail(
        failure == PushLog::OpenFailure::kUnreadable ? kServeExitUnreadableLog : kServeExitSetup,
        error + ".");

  evthread_use_pthreads();
  // The main loop's timers (the inbox's waits, the expiry of stored pushes)
  // count on the precise monotonic clock: the coarse one libevent takes by
  // default ends a one-second wait a few milliseconds early.
  std::unique_ptr<event_base, decltype(&event_base_free)> base(
      [] {
        event_config* config = event_config_new();
        if (!config)
          return static_cast<event_base*>(nullptr);
        event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
        event_base* made = event_base_new_with_config(config);
        event_config_free(config);
        return made;
      }(),
      &event_base_free);
  if (!base)
    return fail(kServeExitFailed, "cannot start the event loop.");

  // Outlives the pool and the server, which count into it.
  ServerMetrics metrics;
  // Outlive the server, which posts to them.
  std::unique_ptr<Webhooks> webhooks;
  if (!options.webhooks.empty()) {
    std::vector<WebhookURL> urls;
    for (const auto& text : options.webhooks)
      urls.push_back(*parseWebhookURL(text, &error));
    webhooks = std::make_unique<Webhooks>(urls);
  }
  // One extension process serves every push, as on a device.
  ExtensionPoolSettings poolSettings;
  poolSettings.executable = checked->executable;
  poolSettings.onProcessEnded = [&metrics](const char* reason) { metrics.processEnded(reason); };
  ExtensionPool pool(poolSettings);
  metrics.setProcessesStarted([&pool] { return pool.processesStarted(); });
  DeliveryOptions delivery;
  delivery.bundle = bundle;
  delivery.store = store.string();
  delivery.limits.timeLimit = std::chrono::duration<double>(options.timeLimit);
  delivery.limits.grace = std::chrono::duration<double>(options.grace);
  if (options.memoryLimitMB)
    delivery.limits.memoryLimitBytes =
        static_cast<std::uint64_t>(*options.memoryLimitMB * 1024 * 1024);
  delivery.strings = strings ? &*strings : nullptr;
  DeviceDeliverer deliverer(delivery, pool);

  // Event loops for provider connections besides the main one (which also
  // serves the inbox, the delivery results and the signals).
  unsigned threads = options.threads;
  if (threads == 0)
    threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::unique_ptr<event_base, decltype(&event_base_free)>> loopBases;
  for (unsigned i = 1; i < threads; ++i) {
    loopBases.emplace_back(event_base_new(), &event_base_free);
    if (!loopBases.back())
      return fail(kServeExitFailed, "cannot start the event loops.");
  }

  EventPrinter printer(stdout, options.json);
  int status = kServeExitClean;
  {
    PushServer server(base.get(), *log, deliverer, options.concurrency, printer, store.string());
    server.setRetention({options.keep, options.keepDays});
    server.setMetrics(&metrics);
    server.setWebhooks(webhooks.get());
    std::vector<ApnsEndpoint::Loop> loops;
    std::vector<PushIntake*> intakes{&server.intake()};
    for (auto& loopBase : loopBases)
      intakes.push_back(&server.addLoop(loopBase.get()));
    loops.push_back({base.get(), nullptr, nullptr});
    for (auto& loopBase : loopBases)
      loops.push_back({loopBase.get(), nullptr, nullptr});
    for (std::size_t i = 0; i < loops.size(); ++i) {
      PushIntake* intake = intakes[i];
      loops[i].sink = [intake](const AcceptedPush& push) { return intake->accept(push); };
      loops[i].observer = [intake](const RejectedRequest& request) { intake->rejected(request); };
    }
    auto endpoint = ApnsEndpoint::create(std::move(loops), config, &error);
    if (!endpoint)
      return fail(kServeExitSetup, "cannot serve the provider API: " + error + ".");
    endpoint->setWarningSink([](const std::string& warning) {
      std::fprintf(stderr, "notification-host-serve: %s\n", warning.c_str());
    });
    // A push's 200 goes out once the transaction holding it was committed.
    endpoint->holdAnswers();
    for (std::size_t i = 0; i < intakes.size(); ++i)
      intakes[i]->setOnSettled([&endpoint, i](std::vector<ApnsResponse>& answers) {
        endpoint->releaseAnswers(i, answers);
      });
    auto inbox =
        InboxApi::create(base.get(), server, options.inbox.host, options.inbox.port, &error);
    if (!inbox)
      return fail(kServeExitSetup, error + ".");
    inbox->setBearerToken(options.inboxToken);
    inbox->setAppName(options.appName);

    std::string inboxURL =
        "http://" + hostText(options.inbox.host) + ":" + std::to_string(inbox->port());
    nlohmann::ordered_json listening{
        {"event", "listening"},
        {"apns", endpoint->url()},
        {"inbox", inboxURL},
        {"caFile",
         caFile.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(caFile)},
        {"data", data.string()},
        {"topic", config.appTopic},
        {"authentication", config.keys.empty() ? "token-unverified" : "token"}};
    std::string readable =
        "listening: APNs " + endpoint->url() + ", inbox " + inboxURL +
        (caFile.empty() ? "" : ", CA file " + caFile) + ", topic " + config.appTopic +
        (config.keys.empty() ? " (no --key: provider tokens are taken unverified)" : "");
    printer.print(listening, readable);

    server.resumePending();

    Shutdown shutdown;
    shutdown.base = base.get();
    shutdown.endpoint = endpoint.get();
    shutdown.server = &server;
    shutdown.deadline = std::chrono::steady_clock::time_point::max();
    shutdown.poll = evtimer_new(base.get(), &checkShutdown, &shutdown);
    event* onInt = evsignal_new(base.get(), SIGINT, &onStopSignal, &shutdown);
    event* onTerm = evsignal_new(base.get(), SIGTERM, &onStopSignal, &shutdown);
    event_add(onInt, nullptr);
    event_add(onTerm, nullptr);
    // Running deliveries get the time the device gives them, and a little.
    shutdown.bound = std::chrono::duration<double>(options.timeLimit + options.grace + 3);

    std::vector<std::thread> loopThreads;
    for (std::size_t i = 0; i < loopBases.size(); ++i)
      loopThreads.emplace_back([loop = loopBases[i].get(), i] {
        pthread_setname_np(pthread_self(), ("loop-" + std::to_string(i + 1)).c_str());
        event_base_loop(loop, EVLOOP_NO_EXIT_ON_EMPTY);
      });
    if (event_base_dispatch(base.get()) < 0)
      status = kServeExitFailed;
    // Each loop is told to stop by an event of its own, which waits for it
    // should the loop not have started yet.
    std::vector<event*> stops;
    for (auto& loopBase : loopBases) {
      stops.push_back(event_new(
          loopBase.get(), -1, 0,
          [](evutil_socket_t, short, void* loop) {
            event_base_loopbreak(static_cast<event_base*>(loop));
          },
          loopBase.get()));
      event_active(stops.back(), EV_READ, 0);
    }
    for (auto& thread : loopThreads)
      thread.join();
    for (event* stop : stops)
      event_free(stop);

    event_free(onInt);
    event_free(onTerm);
    event_free(shutdown.poll);
    std::size_t pending = log->pending().size();
    printer.print(nlohmann::ordered_json{{"event", "stopped"}, {"pending", pending}},
                  "stopped; " + std::to_string(pending) + " push" + (pending == 1 ? "" : "es") +
                      " pending for the next start");
    for (PushIntake* intake : intakes)
      intake->setOnSettled(nullptr);
    inbox.reset();
    endpoint.reset();
  }
  return status;
}
