// Servers for the HTTP client's tests, on 127.0.0.1 with a port the kernel
// picks: each connection is handed to the test's handler on the server's
// thread, optionally after a TLS handshake with a certificate the test made.
// Test support only.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli.h"

namespace kez::test {

// A self-signed certificate and its key, as PEM text.
struct TestCertificate {
  std::string certPem, keyPem;
};

// Makes a P-256 key and a certificate for cn with the subject alternative
// names san ("DNS:localhost,IP:127.0.0.1").
inline TestCertificate makeTestCertificate(const std::string& cn, const std::string& san) {
  TestCertificate out;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, san},
                            {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  out.certPem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  out.keyPem =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// One accepted connection, plain or TLS.
class TestConn {
 public:
  TestConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  int fd() const { return fd_; }
  // Whether all of data went out.
  bool write(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n;
      if (ssl_) {
        n = SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off));
      } else {
        n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Waits until every byte written so far has left for the peer and been
  // taken in by its side (the send queue is empty), so that bytes written
  // one at a time reach a client under test one at a time; false when that
  // does not happen within the harness's deadline.
  bool drained() {
    return waitUntil([&] {
      int queued = 0;
      return ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued == 0;
    });
  }
  // Some bytes, or 0 at the end or on an error.
  ssize_t read(char* buf, size_t n) {
    if (ssl_) return SSL_read(ssl_, buf, static_cast<int>(n));
    return ::recv(fd_, buf, n, 0);
  }
  // The request head (up to the empty line) and a body of Content-Length
  // bytes; false when the peer closed first.
  bool readRequest(std::string* head, std::string* body) {
    std::string data;
    char buf[4096];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    *head = data.substr(0, end + 4);
    *body = data.substr(end + 4);
    size_t length = 0;
    size_t cl = head->find("\r\nContent-Length: ");
    if (cl != std::string::npos) length = std::stoul(head->substr(cl + 18));
    while (body->size() < length) {
      ssize_t n = read(buf, sizeof buf);
      if (n <= 0) return false;
      body->append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

class TestServer {
 public:
  using Handler = std::function<void(TestConn&)>;
  // Starts serving; with cert, every connection is TLS.
  explicit TestServer(Handler handler, const TestCertificate* cert = nullptr)
      : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (cert) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      BIO* b = BIO_new_mem_buf(cert->certPem.data(), static_cast<int>(cert->certPem.size()));
      X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
      BIO_free(b);
      b = BIO_new_mem_buf(cert->keyPem.data(), static_cast<int>(cert->keyPem.size()));
      EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
      BIO_free(b);
      SSL_CTX_use_certificate(ctx_, x);
      SSL_CTX_use_PrivateKey(ctx_, k);
      X509_free(x);
      EVP_PKEY_free(k);
    }
    // The thread's start-up and each connection it serves are work the
    // harness lets end before it forks a child.
    threadWorkBegins();
    thread_ = std::thread([this] { loop(); });
  }
  ~TestServer() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  void loop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      threadWorkEnds();
      int ready = ::poll(p, 2, -1);
      threadWorkBegins();
      if (ready < 0) continue;
      if (p[1].revents) {
        threadWorkEnds();
        return;
      }
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      SSL* ssl = nullptr;
      if (ctx_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) != 1) {
          ERR_clear_error();
          SSL_free(ssl);
          ::close(c);
          continue;
        }
      }
      TestConn conn(c, ssl);
      handler_(conn);
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(c);
    }
  }
  Handler handler_;
  int fd_ = -1, stop_ = -1, port_ = 0;
  std::atomic<int> connections_{0};
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

// A reply with a Content-Length.
inline std::string reply(const std::string& status, const std::string& body,
                         const std::string& extra = {}) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

}  // namespace kez::test
