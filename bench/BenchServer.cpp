// qb-bench-server: a loopback HTTP server for the benchmarks. It loads every
// file of a folder into memory once and serves each at /<name> with a
// Content-Length and a media type told by its extension, so that a client's
// time is spent on the network and its own work, never on the server's disk.
//
//   qb-bench-server --dir DIR --port-file FILE
//
// Listens on 127.0.0.1 at a port the system picks, writes that port to FILE
// once it accepts connections, and serves until SIGTERM or SIGINT.
#include <signal.h>

#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string mediaType(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (extension == ".jpg" || extension == ".jpeg")
    return "image/jpeg";
  if (extension == ".png")
    return "image/png";
  if (extension == ".gif")
    return "image/gif";
  if (extension == ".mp4" || extension == ".m4v")
    return "video/mp4";
  if (extension == ".m4a")
    return "audio/mp4";
  return "application/octet-stream";
}

struct File {
  std::string type;
  std::vector<char> bytes;
};

int usage() {
  std::cerr << "usage: qb-bench-server --dir DIR --port-file FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string dir;
  std::string portFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--dir")
      dir = argv[i + 1];
    else if (option == "--port-file")
      portFile = argv[i + 1];
    else
      return usage();
  }
  if (dir.empty() || portFile.empty())
    return usage();

  // Blocked in every thread; the waiter below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto files = std::make_shared<std::map<std::string, File>>();
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file())
      continue;
    File file;
    file.type = mediaType(entry.path());
    file.bytes.resize(entry.file_size());
    std::ifstream in(entry.path(), std::ios::binary);
    in.read(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
    if (!in) {
      std::cerr << "qb-bench-server: cannot read " << entry.path() << "\n";
      return 1;
    }
    (*files)["/" + entry.path().filename().string()] = std::move(file);
  }

  httplib::Server server;
  server.Get(R"(/[^/]+)", [files](const httplib::Request& request, httplib::Response& response) {
    auto it = files->find(request.path);
    if (it == files->end()) {
      response.status = 404;
      return;
    }
    const File& file = it->second;
    response.set_content_provider(
        file.bytes.size(), file.type,
        [&file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          constexpr std::size_t kChunk = 1 << 20;
          return sink.write(file.bytes.data() + offset, std::min(length, kChunk));
        });
  });

  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "qb-bench-server: cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::thread listener([&server] { server.listen_after_bind(); });
  while (!server.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::string temporary = portFile + ".part";
    std::ofstream out(temporary);
    out << port << "\n";
    out.close();
    std::filesystem::rename(temporary, portFile);
  }

  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.stop();
  listener.join();
  return 0;
}
