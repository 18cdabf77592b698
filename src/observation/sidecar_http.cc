#include "observation/sidecar_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "observation/response_parser.h"

namespace tarnwick_observation::internal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBytes = 64 * 1024;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

std::string error_text(int error) { return std::strerror(error); }

struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

// Only numeric addresses: a name would need the resolver, which blocks
// without regard to the deadline.
std::optional<Address> numeric_address(const std::string& host, uint16_t port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.size = sizeof(sockaddr_in);
    return a;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.size = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// "127.0.0.1:8081", "[::1]:8081"
std::string authority(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

class Exchanger {
 public:
  Exchanger(std::string_view host, uint16_t port, uint64_t timeout_ms)
      : host_(host),
        port_(port),
        limit_(std::min<uint64_t>(timeout_ms, INT_MAX)),
        deadline_(Clock::now() + limit_),
        timeout_text_("Timeout was reached: no response within " + std::to_string(timeout_ms) +
                      " ms") {}

  Exchange run(std::string_view body);

 private:
  std::optional<Socket> connect(Unreachable* failure);
  std::string request(std::string_view body) const;
  void send_some(int fd, std::string_view request);
  // The exchange's outcome once the parser has stopped, or `failure` when it
  // ended before the head was read.
  Exchange outcome(Unreachable failure);

  std::string host_;
  uint16_t port_;
  std::chrono::milliseconds limit_;
  Clock::time_point deadline_;  // of the head until it is read, then of the body
  std::string timeout_text_;
  ResponseParser parser_;
  size_t sent_ = 0;
  bool sending_ = true;
  int send_error_ = 0;
};

// A blocking connect bounded by the deadline: a refused connection ends in
// three system calls, as few as any client can make. The socket stays
// blocking; every later send and receive is made without waiting.
std::optional<Socket> Exchanger::connect(Unreachable* failure) {
  const std::optional<Address> address = numeric_address(host_, port_);
  if (!address) {
    *failure = Unreachable{"Not a numeric IP address: " + host_};
    return std::nullopt;
  }
  const int left = millis_left(deadline_);
  if (left == 0) {
    *failure = Unreachable{timeout_text_};
    return std::nullopt;
  }
  Socket s(::socket(address->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int error = s.fd() < 0 ? errno : 0;
  if (error == 0) {
    timeval tv{};
    tv.tv_sec = left / 1000;
    tv.tv_usec = (left % 1000) * 1000;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&address->storage), address->size) !=
        0) {
      error = errno;
    }
  }
  if (error == EINTR) {
    // The connection goes on in the background; wait for its outcome.
    pollfd p{s.fd(), POLLOUT, 0};
    int rc = 0;
    while ((rc = ::poll(&p, 1, millis_left(deadline_))) < 0 && errno == EINTR) {
    }
    if (rc <= 0) {
      *failure = Unreachable{timeout_text_};
      return std::nullopt;
    }
    socklen_t size = sizeof error;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  }
  // The send timeout ran out before the connection was made.
  if (error == EINPROGRESS || error == EAGAIN) {
    *failure = Unreachable{timeout_text_};
    return std::nullopt;
  }
  if (error != 0) {
    *failure = Unreachable{"Failed to connect to " + host_ + " port " + std::to_string(port_) +
                           ": " + error_text(error)};
    return std::nullopt;
  }
  return s;
}

std::string Exchanger::request(std::string_view body) const {
  std::string out;
  out.reserve(body.size() + host_.size() + 128);
  out += "POST ";
  out += kSidecarTarget;
  out += " HTTP/1.1\r\nHost: ";
  out += authority(host_, port_);
  out += "\r\ncontent-type: application/json\r\naccept: */*\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

// Sends as much of the rest of the request as the socket takes now. A
// failure stops sending; an answer may still be waiting to be read.
void Exchanger::send_some(int fd, std::string_view request) {
  while (sending_ && sent_ < request.size()) {
    const ssize_t n =
        ::send(fd, request.data() + sent_, request.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      send_error_ = n < 0 ? errno : EPIPE;
      sending_ = false;
    }
  }
  if (sent_ == request.size()) sending_ = false;
}

Exchange Exchanger::outcome(Unreachable failure) {
  if (parser_.state() == ResponseParser::State::kDone) {
    const long status = parser_.status();
    if (status < 200 || status > 299) return ErrorStatus{status};
    return Answer{parser_.take_body()};
  }
  if (parser_.head_complete()) return Unreadable{};
  return failure;
}

Exchange Exchanger::run(std::string_view body) {
  Unreachable failure;
  const std::optional<Socket> socket = connect(&failure);
  if (!socket) return failure;
  const int fd = socket->fd();
  const std::string request_text = request(body);
  char buffer[kReadBytes];
  for (;;) {
    send_some(fd, request_text);
    const int left = millis_left(deadline_);
    if (left == 0) {
      // Timed out while the sidecar would not take the whole request.
      if (sending_) return outcome(Unreachable{"Send failure: " + error_text(ETIMEDOUT)});
      return outcome(Unreachable{timeout_text_});
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sending_ ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno != EINTR) {
      return outcome(Unreachable{"Recv failure: " + error_text(errno)});
    }
    if (ready <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;

    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    const bool had_head = parser_.head_complete();
    if (n > 0) {
      parser_.feed(std::string_view(buffer, static_cast<size_t>(n)));
    } else if (n == 0) {
      parser_.finish();
    } else {
      const int error = errno;
      if (send_error_ != 0) return outcome(Unreachable{"Send failure: " + error_text(send_error_)});
      return outcome(Unreachable{"Recv failure: " + error_text(error)});
    }
    if (!had_head && parser_.head_complete()) {
      // The body has a time bound of its own, and the request is no longer
      // needed.
      deadline_ = Clock::now() + limit_;
      sending_ = false;
    }
    switch (parser_.state()) {
      case ResponseParser::State::kNeedMore: continue;
      case ResponseParser::State::kDone: return outcome(Unreachable{});
      case ResponseParser::State::kFailed:
        if (send_error_ != 0 && parser_.error() == ResponseError::kEmpty) {
          return outcome(Unreachable{"Send failure: " + error_text(send_error_)});
        }
        return outcome(Unreachable{std::string(describe(parser_.error()))});
    }
  }
}

}  // namespace

std::string endpoint_text(std::string_view host, uint16_t port) {
  return "http://" + authority(host, port);
}

Exchange post_json(std::string_view host, uint16_t port, std::string_view body,
                   uint64_t timeout_ms) {
  try {
    Exchanger exchanger(host, port, timeout_ms);
    return exchanger.run(body);
  } catch (...) {
    // Only allocation can fail here; the call then counts as unanswered.
    return Unreachable{"out of memory"};
  }
}

}  // namespace tarnwick_observation::internal
