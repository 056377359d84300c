// qb-bench-driver: runs one process and reports, as one JSON object on
// stdout, its wall time and what the kernel says about its memory and its
// writes.
//
//   qb-bench-driver run [--sample-ms N] [--breakdown] [--quiet] -- COMMAND [ARGS...]
//       Runs COMMAND as it is.
//   qb-bench-driver extension --exe PATH --tmpdir DIR [--url URL --type EXT]
//                             [--sample-ms N] [--breakdown]
//       Runs the extension executable over its line protocol the way the
//       device does (DIR as its TMPDIR and working folder), sends one request
//       whose payload names URL as an attachment of type EXT, and closes its
//       input once it has answered. Without --url it closes the input right
//       after `ready`: the process's start and end alone.
//
// Memory: "maxrss_kb" is wait4's ru_maxrss (what /usr/bin/time -v reports as
// the maximum resident set size); "private_dirty_max_kb" the largest
// Private_Dirty of /proc/PID/smaps_rollup, sampled every N ms (default 5; 0
// turns sampling off) and at each protocol event; with --breakdown also
// "rss_by_mapping_kb", the resident memory per mapped file at the largest
// sample (read from the whole of /proc/PID/smaps). Writes: "write_bytes" from
// ru_oublock (512-byte units of data sent towards storage), and for the
// extension also /proc/PID/io's write_bytes read just before its input is
// closed.
//
// For the extension it also records, relative to the start: its ready line,
// each log line, the answer, the exit; through inotify on DIR, the download
// file's creation and its renaming, with the inode of the file as it was
// created (held open from its creation on) and of the file the answer names.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "qb-bench-driver: " << message << "\n";
  std::exit(1);
}

double msSince(Clock::time_point start, Clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at - start).count();
}

int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The "Key:   N kB" lines of a /proc file, as kB.
std::optional<long> procField(pid_t pid, const char* file, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return std::nullopt;
}

struct MemorySampler {
  pid_t pid = -1;
  // With a breakdown, every sample reads the whole of /proc/PID/smaps and
  // keeps the resident memory per mapped file (and [heap], [stack], [anon])
  // of the sample with the largest total.
  bool breakdown = false;
  long privateDirtyMax = 0;
  long rssMax = 0;
  int samples = 0;
  std::map<std::string, long> rssByMapping;

  void sample() {
    if (breakdown) {
      sampleSmaps();
      return;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
      if (line.rfind("Private_Dirty:", 0) == 0) {
        privateDirtyMax = std::max(privateDirtyMax, std::strtol(line.c_str() + 14, nullptr, 10));
        any = true;
      } else if (line.rfind("Rss:", 0) == 0) {
        rssMax = std::max(rssMax, std::strtol(line.c_str() + 4, nullptr, 10));
      }
    }
    if (any)
      ++samples;
  }

  void sampleSmaps() {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    std::map<std::string, long> byMapping;
    std::string mapping;
    long rss = 0, privateDirty = 0;
    bool any = false;
    while (std::getline(in, line)) {
      if (line.empty())
        continue;
      if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
        // "start-end perms offset dev inode [path]"
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, mapping);
        if (mapping.empty())
          mapping = "[anon]";
        any = true;
      } else if (line.rfind("Rss:", 0) == 0) {
        long kb = std::strtol(line.c_str() + 4, nullptr, 10);
        byMapping[mapping] += kb;
        rss += kb;
      } else if (line.rfind("Private_Dirty:", 0) == 0) {
        privateDirty += std::strtol(line.c_str() + 14, nullptr, 10);
      }
    }
    if (!any)
      return;
    ++samples;
    privateDirtyMax = std::max(privateDirtyMax, privateDirty);
    if (rss >= rssMax) {
      rssMax = rss;
      rssByMapping = std::move(byMapping);
    }
  }

  void report(json& result) const {
    result["private_dirty_max_kb"] = privateDirtyMax;
    result["rss_sampled_max_kb"] = rssMax;
    result["samples"] = samples;
    if (breakdown)
      result["rss_by_mapping_kb"] = rssByMapping;
  }
};

struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;
  Clock::time_point started;
};

struct Pipes {
  int input = -1;   // our end of the child's stdin
  int output = -1;  // our end of its stdout
  int log = -1;     // our end of its stderr
};

Spawned spawn(const std::vector<std::string>& arguments,
              const std::vector<std::string>& extraEnvironment,
              const std::string& workingFolder,
              bool quiet,
              Pipes* pipes) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int childIn[2] = {-1, -1}, childOut[2] = {-1, -1}, childErr[2] = {-1, -1};
  if (pipes) {
    if (::pipe2(childIn, O_CLOEXEC) != 0 || ::pipe2(childOut, O_CLOEXEC) != 0 ||
        ::pipe2(childErr, O_CLOEXEC) != 0)
      die(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_adddup2(&actions, childIn[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOut[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childErr[1], STDERR_FILENO);
  } else if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (!workingFolder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());

  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    bool replaced = std::any_of(extraEnvironment.begin(), extraEnvironment.end(),
                                [&](const std::string& extra) {
                                  auto name = extra.substr(0, extra.find('=') + 1);
                                  return text.substr(0, name.size()) == name;
                                });
    if (!replaced)
      environment.emplace_back(text);
  }
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  // For a child that times its own start (qb-bench-startup).
  environment.push_back("QB_BENCH_SPAWNED_AT_NS=" +
                        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           Clock::now().time_since_epoch())
                                           .count()));
  std::vector<char*> envp;
  for (auto& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argumentCopies = arguments;
  std::vector<char*> argv;
  for (auto& argument : argumentCopies)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  Spawned spawned;
  spawned.started = Clock::now();
  int failure = ::posix_spawnp(&spawned.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0)
    die("cannot start " + arguments[0] + ": " + std::strerror(failure));
  spawned.pidfd = pidfdOpen(spawned.pid);
  if (spawned.pidfd < 0)
    die(std::string("pidfd_open: ") + std::strerror(errno));
  if (pipes) {
    ::close(childIn[0]);
    ::close(childOut[1]);
    ::close(childErr[1]);
    pipes->input = childIn[1];
    pipes->output = childOut[0];
    pipes->log = childErr[0];
  }
  return spawned;
}

json rusageJSON(const struct rusage& usage, int status) {
  json result;
  result["maxrss_kb"] = usage.ru_maxrss;
  result["write_bytes"] = static_cast<long long>(usage.ru_oublock) * 512;
  result["user_ms"] = usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0;
  result["sys_ms"] = usage.ru_stime.tv_sec * 1000.0 + usage.ru_stime.tv_usec / 1000.0;
  result["exit_status"] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// ---------------------------------------------------------------------------
// run

int runCommand(int argc, char* argv[]) {
  int sampleMs = 5;
  bool quiet = false;
  bool breakdown = false;
  int i = 0;
  for (; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--sample-ms" && i + 1 < argc)
      sampleMs = std::atoi(argv[++i]);
    else if (option == "--quiet")
      quiet = true;
    else if (option == "--breakdown")
      breakdown = true;
    else if (option == "--") {
      ++i;
      break;
    } else
      die("unknown option " + option);
  }
  if (i >= argc)
    die("run: no command given");
  std::vector<std::string> command(argv + i, argv + argc);

  Spawned child = spawn(command, {}, "", quiet, nullptr);
  MemorySampler sampler;
  sampler.pid = child.pid;
  sampler.breakdown = breakdown;
  for (;;) {
    if (sampleMs > 0)
      sampler.sample();
    pollfd exited{child.pidfd, POLLIN, 0};
    int ready = ::poll(&exited, 1, sampleMs > 0 ? sampleMs : -1);
    if (ready > 0)
      break;
    if (ready < 0 && errno != EINTR)
      die(std::string("poll: ") + std::strerror(errno));
  }
  const Clock::time_point ended = Clock::now();
  int status = 0;
  struct rusage usage {};
  ::wait4(child.pid, &status, 0, &usage);
  json result = rusageJSON(usage, status);
  result["wall_ms"] = msSince(child.started, ended);
  if (sampleMs > 0)
    sampler.report(result);
  std::cout << result.dump() << "\n";
  return 0;
}

// ---------------------------------------------------------------------------
// extension

struct LineReader {
  int fd = -1;
  std::string buffer;
  bool ended = false;

  // Reads what is there; returns the whole lines.
  std::vector<std::string> read() {
    std::vector<std::string> lines;
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      return lines;
    if (n <= 0) {
      ended = true;
      if (!buffer.empty())
        lines.push_back(std::move(buffer));
      buffer.clear();
      return lines;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t newline; (newline = buffer.find('\n', start)) != std::string::npos;
         start = newline + 1)
      lines.push_back(buffer.substr(start, newline - start));
    buffer.erase(0, start);
    return lines;
  }
};

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void writeAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      die(std::string("writing to the extension: ") + std::strerror(errno));
    written += static_cast<std::size_t>(n);
  }
}

json fileIdentity(const struct stat& info) {
  return json{{"device", static_cast<unsigned long long>(info.st_dev)},
              {"inode", static_cast<unsigned long long>(info.st_ino)},
              {"size", static_cast<long long>(info.st_size)},
              {"links", static_cast<unsigned long long>(info.st_nlink)}};
}

int runExtension(int argc, char* argv[]) {
  std::string executable, folder, url, type;
  int sampleMs = 5;
  bool breakdown = false;
  for (int i = 0; i < argc; ++i) {
    std::string option = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        die(option + " needs a value");
      return argv[++i];
    };
    if (option == "--exe")
      executable = value();
    else if (option == "--tmpdir")
      folder = value();
    else if (option == "--url")
      url = value();
    else if (option == "--type")
      type = value();
    else if (option == "--sample-ms")
      sampleMs = std::atoi(value().c_str());
    else if (option == "--breakdown")
      breakdown = true;
    else
      die("unknown option " + option);
  }
  if (executable.empty() || folder.empty())
    die("extension: --exe and --tmpdir are needed");
  // The child starts in `folder`: a relative path would be looked up there.
  executable = std::filesystem::absolute(executable).string();
  folder = std::filesystem::absolute(folder).string();
  const bool request = !url.empty();

  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
    die("cannot watch " + folder + ": " + std::strerror(errno));
  int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0)
    die("cannot open " + folder + ": " + std::strerror(errno));

  Pipes pipes;
  Spawned child = spawn({executable}, {"TMPDIR=" + folder}, folder, false, &pipes);
  ::fcntl(pipes.output, F_SETFL, O_NONBLOCK);
  ::fcntl(pipes.log, F_SETFL, O_NONBLOCK);
  MemorySampler sampler;
  sampler.pid = child.pid;
  sampler.breakdown = breakdown;
  LineReader output, log;
  output.fd = pipes.output;
  log.fd = pipes.log;

  json result;
  json events = json::array();
  json logLines = json::array();
  auto event = [&](const std::string& name) {
    double at = msSince(child.started, Clock::now());
    events.push_back({{"event", name}, {"ms", at}});
    result["ms_" + name] = at;
  };

  int downloadFd = -1;  // the download file, held open from its creation on
  std::string downloadName;
  bool exited = false;
  Clock::time_point nextSample = Clock::now();
  while (!exited) {
    if (sampleMs > 0 && Clock::now() >= nextSample) {
      sampler.sample();
      nextSample = Clock::now() + std::chrono::milliseconds(sampleMs);
    }
    pollfd fds[4] = {{child.pidfd, POLLIN, 0},
                     {watch, POLLIN, 0},
                     {output.ended ? -1 : pipes.output, POLLIN, 0},
                     {log.ended ? -1 : pipes.log, POLLIN, 0}};
    int timeout = -1;
    if (sampleMs > 0) {
      timeout = static_cast<int>(std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(nextSample - Clock::now()).count()));
    }
    int ready = ::poll(fds, 4, timeout);
    if (ready < 0 && errno != EINTR)
      die(std::string("poll: ") + std::strerror(errno));

    if (fds[1].revents & POLLIN) {
      alignas(inotify_event) char buffer[4096];
      ssize_t n;
      while ((n = ::read(watch, buffer, sizeof buffer)) > 0) {
        for (char* p = buffer; p < buffer + n;) {
          auto* change = reinterpret_cast<inotify_event*>(p);
          std::string name = change->len ? change->name : "";
          p += sizeof(inotify_event) + change->len;
          struct stat info {};
          if ((change->mask & IN_CREATE) && name.rfind("download-", 0) == 0 && name.size() > 4 &&
              name.compare(name.size() - 4, 4, ".tmp") == 0 && downloadFd < 0) {
            event("download_created");
            downloadName = name;
            downloadFd = ::openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC);
            if (downloadFd >= 0 && ::fstat(downloadFd, &info) == 0)
              result["download_file"] = fileIdentity(info);
            else
              result["download_file_error"] = std::strerror(errno);
            result["download_name"] = name;
          } else if ((change->mask & IN_MOVED_TO) && !downloadName.empty() &&
                     name.rfind(downloadName, 0) == 0) {
            event("staged");
            result["staged_name"] = name;
            if (::fstatat(folderFd, name.c_str(), &info, 0) == 0)
              result["staged_file"] = fileIdentity(info);
          }
        }
      }
    }

    if (fds[3].revents & (POLLIN | POLLHUP)) {
      for (auto& line : log.read()) {
        logLines.push_back({{"ms", msSince(child.started, Clock::now())}, {"line", line}});
        std::string_view text(line);
        if (text.find("URLSession: downloaded ") != std::string_view::npos)
          event("downloaded");
        else if (text.find("NotificationService: attached ") != std::string_view::npos)
          event("attached");
        else if (text.find(": handing to the extension") != std::string_view::npos)
          event("intake");
      }
    }

    if (fds[2].revents & (POLLIN | POLLHUP)) {
      for (auto& line : output.read()) {
        json message = json::parse(line, nullptr, false);
        std::string kind = message.is_object() ? message.value("type", "") : "";
        if (kind == "ready") {
          event("ready");
          if (sampleMs > 0)
            sampler.sample();
          if (request) {
            json payload = {{"aps",
                             {{"alert", {{"title", "Benchmark"}, {"body", "A delivery"}}},
                              {"mutable-content", 1}}},
                            {"ab", {{"att", {{"url", url}, {"type", type}}}}}};
            json content = {{"title", "Benchmark"}, {"body", "A delivery"}, {"userInfo", payload}};
            writeAll(
                pipes.input,
                json{{"type", "request"}, {"identifier", "bench-1"}, {"content", content}}.dump() +
                    "\n");
          } else {
            ::close(pipes.input);
            pipes.input = -1;
          }
        } else if (kind == "deliver") {
          event("deliver");
          if (sampleMs > 0)
            sampler.sample();
          result["vmhwm_kb"] = procField(child.pid, "status", "VmHWM").value_or(-1);
          result["vmrss_kb"] = procField(child.pid, "status", "VmRSS").value_or(-1);
          {
            std::ifstream io("/proc/" + std::to_string(child.pid) + "/io");
            std::string key;
            long long value = 0;
            while (io >> key >> value) {
              if (key == "write_bytes:")
                result["proc_io_write_bytes"] = value;
              else if (key == "wchar:")
                result["proc_io_wchar"] = value;
            }
          }
          const json& attachments = message["content"]["attachments"];
          result["attachments"] = attachments.size();
          if (!attachments.empty()) {
            std::string attachmentURL = attachments[0].value("url", "");
            result["attachment_url"] = attachmentURL;
            result["attachment_size"] = attachments[0].value("size", 0LL);
            struct stat info {};
            if (attachmentURL.rfind("file://", 0) == 0 &&
                ::stat(percentDecoded(attachmentURL.substr(7)).c_str(), &info) == 0)
              result["attachment_file"] = fileIdentity(info);
          }
          if (downloadFd >= 0) {
            struct stat info {};
            if (::fstat(downloadFd, &info) == 0)
              result["download_file_at_answer"] = fileIdentity(info);
            ::close(downloadFd);
            downloadFd = -1;
          }
          ::close(pipes.input);
          pipes.input = -1;
        }
      }
    }

    if (fds[0].revents & POLLIN)
      exited = true;
  }
  event("exit");
  int status = 0;
  struct rusage usage {};
  ::wait4(child.pid, &status, 0, &usage);
  // Whatever it still wrote before it went.
  while (!log.ended) {
    for (auto& line : log.read())
      logLines.push_back({{"ms", msSince(child.started, Clock::now())}, {"line", line}});
  }
  if (downloadFd >= 0)
    ::close(downloadFd);
  if (pipes.input >= 0)
    ::close(pipes.input);

  json figures = rusageJSON(usage, status);
  result.update(figures);
  result["wall_ms"] = result["ms_exit"];
  if (sampleMs > 0)
    sampler.report(result);
  result["events"] = events;
  result["log"] = logLines;
  std::cout << result.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::cerr << "usage: qb-bench-driver run [--sample-ms N] [--quiet] -- COMMAND...\n"
                 "       qb-bench-driver extension --exe PATH --tmpdir DIR [--url URL --type EXT]"
                 " [--sample-ms N]\n";
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "run")
    return runCommand(argc - 2, argv + 2);
  if (mode == "extension")
    return runExtension(argc - 2, argv + 2);
  die("unknown mode " + mode);
}
