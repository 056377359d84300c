// A child for the footprint tests: after a moment it maps MB megabytes of
// private memory, writes to every page, holds them for HOLD_MS milliseconds,
// unmaps them and prints "released"; then it waits for its stdin to end.
//
//   memory-hog MB HOLD_MS
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: memory-hog MB HOLD_MS\n");
    return 2;
  }
  const std::size_t bytes = std::strtoull(argv[1], nullptr, 10) << 20;
  const long holdMs = std::strtol(argv[2], nullptr, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (bytes > 0) {
    void* memory =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      std::perror("mmap");
      return 1;
    }
    std::memset(memory, 0x5a, bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    ::munmap(memory, bytes);
  }
  std::printf("released\n");
  std::fflush(stdout);
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
