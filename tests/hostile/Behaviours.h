// The ways the hostile servers misbehave, each a behaviour for one
// connection of a test_support::HostileServer.
#pragma once

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "tests/hostile/HostileServer.h"
#include "tests/support/TestSupport.h"

namespace hostile {

using test_support::HostileServer;
using Connection = HostileServer::Connection;
using namespace std::chrono_literals;

inline const std::string kImageHead =
    "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nConnection: close\r\n";

// Reads the request, sends the image response's head with `headers` added,
// then runs `body`.
inline void imageHeadThen(Connection& connection,
                          const std::string& headers,
                          const std::function<void(Connection&)>& body) {
  if (connection.readRequestHead().empty())
    return;
  if (connection.send(kImageHead + headers + "\r\n"))
    body(connection);
}

// Accepts, reads the request and never answers.
inline void neverAnswers(Connection& connection) {
  connection.readRequestHead();
  connection.holdOpen();
}

// Declares 100,000 bytes and sends one a second.
inline void tricklesAByteASecond(Connection& connection) {
  imageHeadThen(connection, "Content-Length: 100000\r\n", [](Connection& c) {
    std::string jpeg = test_support::jpegBytes(100000);
    for (std::size_t i = 0; i < jpeg.size(); ++i) {
      if (!c.send(jpeg.substr(i, 1), true) || !c.pause(1000ms))
        return;
    }
  });
}

// No length, and 64 KB a millisecond at most until the client goes away (or
// 4 GB have gone).
inline void endlessBody(Connection& connection) {
  imageHeadThen(connection, "", [](Connection& c) {
    std::string chunk = test_support::jpegBytes(64 * 1024);
    for (int i = 0; i < 65536; ++i) {
      if (!c.send(chunk, true) || !c.pause(1ms))
        return;
    }
  });
}

inline std::function<void(Connection&)> redirectsTo(std::string location) {
  return [location](Connection& connection) {
    if (!connection.readRequestHead().empty())
      connection.send("HTTP/1.1 302 Found\r\nLocation: " + location +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
}

// Declares 10,000 bytes, sends 2,048 and closes.
inline void declaresMoreThanItSends(Connection& connection) {
  imageHeadThen(connection, "Content-Length: 10000\r\n",
                [](Connection& c) { c.send(test_support::jpegBytes(2048), true); });
}

// Declares 100 bytes and sends 4,096.
inline void sendsMoreThanItDeclares(Connection& connection) {
  imageHeadThen(connection, "Content-Length: 100\r\n",
                [](Connection& c) { c.send(test_support::jpegBytes(4096), true); });
}

// A JPEG header followed by zero bytes, `size` bytes in all, gzip-compressed:
// about a thousandth of its size.
inline std::string gzip(std::size_t size) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  constexpr std::size_t kChunk = 1 << 20;
  std::string first = test_support::jpegBytes(kChunk);
  std::string zeros(kChunk, '\0');
  char buffer[1 << 16];
  for (std::size_t fed = 0; fed < size; fed += kChunk) {
    std::string& input = fed == 0 ? first : zeros;
    stream.next_in = reinterpret_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    int flush = fed + kChunk >= size ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

inline constexpr std::size_t kBombSize = 64 * 1024 * 1024;

// The compressed body of gzipBomb, made once. Tests that measure memory make
// it before they start measuring.
inline const std::string& bomb() {
  static const std::string compressed = gzip(kBombSize);
  return compressed;
}

// 64 MB of image, sent gzip-compressed in about 64 KB.
inline void gzipBomb(Connection& connection) {
  imageHeadThen(
      connection,
      "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb().size()) + "\r\n",
      [](Connection& c) { c.send(bomb(), true); });
}

}  // namespace hostile
