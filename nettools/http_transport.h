// The connection under one HTTP request: a TCP socket, optionally with a
// TLS session on it, whose every wait ends at the request's deadline.
// Internal to the HTTP client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "netconfig/socket_deadline.h"
#include "nettools/http_client.h"

namespace kez {

// The limits of one request: the whole-try deadline and the idle limit.
struct IoTiming {
  Deadline whole = Deadline::max();
  std::optional<Duration> idle;
  // When the next wait for the peer must end.
  Deadline next() const;
};

// Waits until fd is ready for events; ETIMEDOUT at the deadline.
Error waitFd(int fd, short events, Deadline deadline);

struct TlsSettings {
  bool insecure = false;
  std::string host;  // the origin's host: SNI and the name checked
  bool ipLiteral = false;
  std::function<std::optional<std::string>(const char*)> getenv;
};

class TlsSession;

class HttpConnection : public ByteSource {
 public:
  // Connects to host:port (address after address from resolver), calling
  // the trace hooks of req. Errors name display (host:port).
  static Result<std::unique_ptr<HttpConnection>> dial(const std::string& host, uint16_t port,
                                                      const std::string& display,
                                                      const HostResolver& resolver,
                                                      const HttpRequest& req,
                                                      const IoTiming& timing);
  ~HttpConnection() override;

  // Starts TLS on the connection; "TLS handshake with %s: %s" on failure.
  Error startTls(const TlsSettings& settings, const std::string& display);
  Result<size_t> read(char* buf, size_t n) override;
  Error write(std::string_view data);
  // Names the peer in later errors (the origin rather than a proxy).
  void setPeer(std::string peer) { peer_ = std::move(peer); }
  const std::string& peer() const { return peer_; }

 private:
  HttpConnection(int fd, IoTiming timing, std::string peer);
  int fd_;
  IoTiming timing_;
  std::string peer_;
  std::unique_ptr<TlsSession> tls_;
};

// The buffer of received records: several full records fit.
inline constexpr size_t kTlsReadBuffer = 64 * 1024;

// TLS over a connected non-blocking socket (http_tls.cc).
class TlsSession {
 public:
  static Result<std::unique_ptr<TlsSession>> handshake(int fd, const TlsSettings& settings,
                                                       const std::string& display,
                                                       const IoTiming& timing);
  ~TlsSession();
  // Reads and writes through the session; errors name peer.
  Result<size_t> read(char* buf, size_t n, const IoTiming& timing, const std::string& peer);
  Error write(std::string_view data, const IoTiming& timing, const std::string& peer);

 private:
  TlsSession() = default;
  int fd_ = -1;
  void* ctx_ = nullptr;  // SSL_CTX
  void* ssl_ = nullptr;  // SSL
  // A read that failed after earlier records of the same call were handed
  // over: its result and errno, reported by the next call.
  bool deferred_ = false;
  int deferredResult_ = 0;
  int deferredErrno_ = 0;
};

}  // namespace kez
