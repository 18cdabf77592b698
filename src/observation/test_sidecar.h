// File: test_sidecar.h
//
// A scriptable sidecar for tests and benchmarks, on a thread of the calling
// program. It listens on 127.0.0.1, on a free port unless told otherwise, and
// serves one connection at a time: it reads the request (head and announced
// body), records it, runs the next scripted reply (or the standing one),
// ends its side of the connection and waits for the client to leave.
//
//   TestSidecar sidecar;
//   sidecar.push(answer(200, R"({"loop_detected":true})"));
//   SemanticDetector detector{SemanticSidecarClient{sidecar.settings()}};

#ifndef TARNWICK_OBSERVATION_TEST_SIDECAR_H_
#define TARNWICK_OBSERVATION_TEST_SIDECAR_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "observation/semantic.h"

namespace tarnwick_observation::testing {

// Writes all of `data` to a blocking socket; false once the peer is gone.
inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether the client has closed its end (or the connection failed).
inline bool peer_closed(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Waits until the client leaves, reading and dropping what it sends, or
// until a stop is requested or `limit` has passed.
inline void until_client_leaves(int fd, std::stop_token stop,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

// Sleeps up to `d`; false, early, when a stop is requested or the client has
// left.
inline bool nap(int fd, std::stop_token stop, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stop.stop_requested() || peer_closed(fd)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return !stop.stop_requested();
}

// A complete answer with its length announced.
inline std::string http_answer(int status, std::string_view body, std::string_view reason = "X") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

// Makes the sidecar end the connection with a TCP reset, instead of an
// orderly close, as soon as the reply returns.
inline void reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

inline bool resetting(int fd) {
  linger l{};
  socklen_t size = sizeof l;
  return ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &size) == 0 && l.l_onoff && l.l_linger == 0;
}

// What the sidecar does with one connection once the request is read.
using Reply = std::function<void(int fd, std::stop_token stop)>;

// Sends `bytes` as they are.
inline Reply raw(std::string bytes) {
  return [bytes = std::move(bytes)](int fd, std::stop_token) { send_all(fd, bytes); };
}

inline Reply answer(int status, std::string body, std::string reason = "X") {
  return raw(http_answer(status, body, reason));
}

class TestSidecar {
 public:
  struct Options {
    uint16_t port = 0;         // 0: a free port chosen by the system
    bool read_request = true;  // false: reply without reading the request
  };

  TestSidecar() : TestSidecar(Options{}) {}
  explicit TestSidecar(Options options) : options_(options) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
      error_ = std::strerror(errno);
      return;
    }
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      error_ = std::strerror(errno);
      ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~TestSidecar() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  TestSidecar(const TestSidecar&) = delete;
  TestSidecar& operator=(const TestSidecar&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  std::string bind_failure() const {
    return "the test sidecar cannot listen on 127.0.0.1:" + std::to_string(options_.port) + " (" +
           error_ + ")";
  }
  uint16_t port() const { return port_; }
  // Client settings that reach this sidecar.
  SidecarSettings settings(uint64_t timeout_ms = 500) const {
    return SidecarSettings{"127.0.0.1", port_, timeout_ms};
  }

  // Replies for the next connections, in order.
  void push(Reply reply, int times = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < times; ++i) replies_.push_back(reply);
  }
  // The reply for connections once the pushed ones are used up (at first:
  // none, the connection is closed).
  void always(Reply reply) {
    std::lock_guard lock(mu_);
    standing_ = std::move(reply);
  }
  // The requests read so far, one per connection.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits up to 10 s until `n` connections have been served and closed.
  bool wait_served(int n) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (served_.load() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string request = options_.read_request ? read_request(fd) : std::string();
      Reply reply;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(request));
        if (!replies_.empty()) {
          reply = std::move(replies_.front());
          replies_.pop_front();
        } else {
          reply = standing_;
        }
      }
      if (reply) reply(fd, stop);
      if (!resetting(fd)) {
        ::shutdown(fd, SHUT_WR);
        until_client_leaves(fd, stop);
      }
      ::close(fd);
      served_.fetch_add(1);
    }
  }

  // The head up to the blank line and as many body bytes as its
  // Content-Length announces.
  static std::string read_request(int fd) {
    std::string data;
    size_t want = std::string::npos;
    while (data.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      const size_t head_end = data.find("\r\n\r\n");
      if (want == std::string::npos && head_end != std::string::npos) {
        std::string head = data.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = head.find("\r\ncontent-length:");
        want = head_end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 17)));
      }
    }
    return data;
  }

  Options options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::string error_;
  std::mutex mu_;
  std::deque<Reply> replies_;
  Reply standing_;
  std::vector<std::string> requests_;
  std::atomic<int> served_{0};
  std::jthread thread_;
};

}  // namespace tarnwick_observation::testing

#endif  // TARNWICK_OBSERVATION_TEST_SIDECAR_H_
