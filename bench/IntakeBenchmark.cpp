// The intake latency of NotificationService::didReceiveNotificationRequest:
// from the platform handing over a request to the call returning, for a fresh
// service object each time (the platform makes one per request).
//
// - NoAttachment: the payload names no attachment; the original content is
//   delivered within the call.
// - UnparsableURL: the payload's URL cannot be parsed; the same.
// - HeldServer: the URL names a loopback server that accepts the connection
//   and never answers. The call must return without waiting for the network:
//   the counter "answered_during_intake" must stay 0. Once the timing is done
//   the server closes every connection, and each download then ends in the
//   fallback delivery ("answered_after_release" equals the iterations).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/UNNotificationContent.h"
#include "content/UserInfoJSON.h"
#include "platform/NSURLSession.h"
#include "service/NotificationService.h"

namespace {

std::shared_ptr<UNNotificationRequest> requestFor(const nlohmann::json& payload) {
  auto content = std::make_shared<UNMutableNotificationContent>();
  content->setTitle("Benchmark");
  content->setBody("A delivery");
  content->setUserInfo(userInfoFromJSON(payload));
  return UNNotificationRequest::requestWithIdentifier("bench-request", content);
}

nlohmann::json payloadWithAttachment(const std::string& url) {
  return {{"aps",
           {{"alert", {{"title", "Benchmark"}, {"body", "A delivery"}}}, {"mutable-content", 1}}},
          {"ab", {{"att", {{"url", url}, {"type", "jpg"}}}}}};
}

// A loopback server that takes every connection and never answers it, until
// `release` closes them all.
class HoldingServer {
 public:
  HoldingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4096) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("holding server");
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
          return;  // the listener was shut down
        std::lock_guard lock(mutex_);
        held_.push_back(connection);
      }
    });
  }

  ~HoldingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    release();
  }

  int port() const { return port_; }

  // Closes every held connection: each client sees the server hang up.
  void release() {
    std::vector<int> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (int connection : held)
      ::close(connection);
  }

  // Waits until `count` connections are held, or a few seconds have passed.
  bool waitForConnections(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (held_.size() >= count)
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> held_;
};

void runImmediate(benchmark::State& state, const std::shared_ptr<UNNotificationRequest>& request) {
  std::atomic<long> answered{0};
  for (auto _ : state) {
    auto service = std::make_shared<NotificationService>();
    service->didReceiveNotificationRequest(
        request, [&answered](std::shared_ptr<UNNotificationContent>) { ++answered; });
    benchmark::DoNotOptimize(service);
  }
  state.counters["answered_during_intake"] =
      benchmark::Counter(static_cast<double>(answered.load()) / state.iterations());
}

void BM_Intake_NoAttachment(benchmark::State& state) {
  auto request = requestFor(
      {{"aps",
        {{"alert", {{"title", "Benchmark"}, {"body", "A delivery"}}}, {"mutable-content", 1}}}});
  runImmediate(state, request);
}

void BM_Intake_UnparsableURL(benchmark::State& state) {
  runImmediate(state, requestFor(payloadWithAttachment("http://exa mple.invalid/cat picture")));
}

void BM_Intake_HeldServer(benchmark::State& state) {
  HoldingServer server;
  auto request = requestFor(payloadWithAttachment(
      "http://127.0.0.1:" + std::to_string(server.port()) + "/held/picture.jpg"));
  std::atomic<long> answered{0};
  std::vector<std::shared_ptr<NotificationService>> services;
  services.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    auto service = std::make_shared<NotificationService>();
    service->didReceiveNotificationRequest(
        request, [&answered](std::shared_ptr<UNNotificationContent>) { ++answered; });
    services.push_back(std::move(service));  // kept, so that the late answers reach them
  }
  const long duringIntake = answered.load();
  // Every download has reached the server and is waiting for its answer.
  const bool allHeld = server.waitForConnections(services.size());
  const long beforeRelease = answered.load();
  server.release();
  const bool allDone = url_loading::waitForAllTasks(std::chrono::seconds(60));
  state.counters["answered_during_intake"] = benchmark::Counter(static_cast<double>(duringIntake));
  state.counters["answered_before_release"] =
      benchmark::Counter(static_cast<double>(beforeRelease));
  state.counters["answered_after_release"] =
      benchmark::Counter(static_cast<double>(answered.load() - beforeRelease));
  if (!allHeld || !allDone)
    state.SkipWithError("the downloads did not all reach the server or end");
}

}  // namespace

BENCHMARK(BM_Intake_NoAttachment)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Intake_UnparsableURL)->Unit(benchmark::kMicrosecond);
// Every iteration leaves a download (a thread and a connection) waiting until
// the end: a fixed, modest count.
BENCHMARK(BM_Intake_HeldServer)->Iterations(200)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  // Two descriptors per held download, and the rest.
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
