// qb-bench-startup: the one-time costs a fresh extension process pays before
// and around its first delivery, each timed once in this new process (run it
// several times for a median), as one JSON object in microseconds:
//
//   to_main_us          from the driver's spawn (QB_BENCH_SPAWNED_AT_NS,
//                       CLOCK_MONOTONIC) to main: exec, the dynamic loader
//                       and the libraries' constructors
//   plist_us            readBundleConfiguration of the bundle's Info.plist
//   magic_load_us       magic_open + magic_load of the bundle's media.magic
//   magic_buffer_us     the first magic_buffer on a 64 KiB JPEG head
//   curl_global_init_us curl_global_init(CURL_GLOBAL_DEFAULT), which starts
//                       the TLS library
//   curl_easy_init_us   the first easy and multi handles
//   attachment_us       the first UNNotificationAttachment check of a JPEG
//                       (its own, separate, media database load included)
//   thread_start_us     from creating a thread, as each download does, to
//                       the first thing it runs: the scheduler's placement
//                       of a new task, which grows with the machine's load
//
// With each step, the resident anonymous and file-backed memory it added
// ("<step>_anon_kb", "<step>_file_kb"), and what there was at main.
//
//   qb-bench-startup BUNDLE_DIR SAMPLE_JPEG
#include <curl/curl.h>
#include <magic.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

#include "content/UNNotificationAttachment.h"
#include "content/URL.h"
#include "platform/BundleConfiguration.h"

namespace {

long long monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// This process's resident anonymous and file-backed memory, in kB.
struct Resident {
  long anon = 0;
  long file = 0;
};

Resident resident() {
  Resident now;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0)
      now.anon = std::strtol(line.c_str() + 8, nullptr, 10);
    else if (line.rfind("RssFile:", 0) == 0)
      now.file = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return now;
}

// What each step costs: its time, and the resident memory it adds.
struct Step {
  double us = 0;
  long anonKB = 0;
  long fileKB = 0;
};

template <typename F>
Step timed(F&& work) {
  Resident before = resident();
  auto start = std::chrono::steady_clock::now();
  work();
  auto end = std::chrono::steady_clock::now();
  Resident after = resident();
  return {std::chrono::duration<double, std::micro>(end - start).count(), after.anon - before.anon,
          after.file - before.file};
}

}  // namespace

int main(int argc, char* argv[]) {
  const long long enteredNs = monotonicNs();
  if (argc != 3) {
    std::cerr << "usage: qb-bench-startup BUNDLE_DIR SAMPLE_JPEG\n";
    return 2;
  }
  const std::string bundle = argv[1];
  const std::string sample = argv[2];

  const Resident atMain = resident();
  double toMain = -1;
  if (const char* spawned = std::getenv("QB_BENCH_SPAWNED_AT_NS"))
    toMain = static_cast<double>(enteredNs - std::atoll(spawned)) / 1000.0;

  std::string error;
  bool plistOK = false;
  Step plist = timed([&] { plistOK = readBundleConfiguration(bundle, &error).has_value(); });

  magic_t cookie = nullptr;
  int loaded = -1;
  Step magicLoad = timed([&] {
    cookie = magic_open(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_TAR |
                        MAGIC_NO_CHECK_ELF | MAGIC_NO_CHECK_TEXT | MAGIC_NO_CHECK_CDF |
                        MAGIC_NO_CHECK_TOKENS | MAGIC_NO_CHECK_ENCODING | MAGIC_NO_CHECK_JSON |
                        MAGIC_NO_CHECK_CSV | MAGIC_NO_CHECK_APPTYPE);
    if (cookie)
      loaded = magic_load(cookie, (bundle + "/media.magic").c_str());
  });
  std::string head(64 * 1024, '\0');
  {
    std::ifstream in(sample, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
  }
  std::string type;
  Step magicBuffer = timed([&] {
    const char* found = loaded == 0 ? magic_buffer(cookie, head.data(), head.size()) : nullptr;
    type = found ? found : "";
  });

  CURLcode init = CURLE_FAILED_INIT;
  Step curlGlobal = timed([&] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Step curlEasy = timed([&] {
    easy = curl_easy_init();
    multi = curl_multi_init();
  });

  std::shared_ptr<NSError> attachmentError;
  std::shared_ptr<UNNotificationAttachment> attachment;
  Step attachmentCheck = timed([&] {
    attachment = UNNotificationAttachment::attachmentWithIdentifier(
        "", URL::fileURLWithPath(sample), std::nullopt, &attachmentError);
  });

  // The new thread's start alone; it does nothing else.
  Step threadStart;
  {
    Resident before = resident();
    std::chrono::steady_clock::time_point ran;
    auto start = std::chrono::steady_clock::now();
    std::thread thread([&ran] { ran = std::chrono::steady_clock::now(); });
    thread.join();
    Resident after = resident();
    threadStart = {std::chrono::duration<double, std::micro>(ran - start).count(),
                   after.anon - before.anon, after.file - before.file};
  }

  const bool ok =
      plistOK && loaded == 0 && init == CURLE_OK && easy && multi && attachment != nullptr;
  std::printf("{\"to_main_us\":%.1f,\"at_main_anon_kb\":%ld,\"at_main_file_kb\":%ld", toMain,
              atMain.anon, atMain.file);
  const std::pair<const char*, const Step*> steps[] = {
      {"plist", &plist},
      {"magic_load", &magicLoad},
      {"magic_buffer", &magicBuffer},
      {"curl_global_init", &curlGlobal},
      {"curl_easy_init", &curlEasy},
      {"attachment", &attachmentCheck},
      {"thread_start", &threadStart},
  };
  for (const auto& [name, step] : steps) {
    std::printf(",\"%s_us\":%.1f,\"%s_anon_kb\":%ld,\"%s_file_kb\":%ld", name, step->us, name,
                step->anonKB, name, step->fileKB);
  }
  std::printf(",\"ok\":%s,\"sniffed\":\"%s\",\"curl\":\"%s\"}\n", ok ? "true" : "false",
              type.c_str(), curl_version());

  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  magic_close(cookie);
  return 0;
}
