// TLS for the HTTP client over libssl: TLS 1.2 or newer, ALPN "http/1.1",
// SNI for host names only, and certificate verification with the host name
// (or the address of an IP literal) checked unless the transport is the
// insecure one. OpenSSL's configuration file is never loaded, so no file
// outside the trust store changes what is accepted. The socket stays
// non-blocking: every WANT_READ or WANT_WRITE becomes a poll bounded by the
// request's deadline.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "nettools/http_transport.h"

namespace kez {

namespace {

SSL_CTX* asCtx(void* p) { return static_cast<SSL_CTX*>(p); }
SSL* asSsl(void* p) { return static_cast<SSL*>(p); }

void initOpenSsl() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); });
}

// The reason of the first queued OpenSSL error, or fallback.
std::string sslReason(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fallback;
}

// The trust store when neither SSL_CERT_FILE nor SSL_CERT_DIR is set: the
// first CA bundle of the usual Linux layouts that loads, else every hashed
// certificate directory there is. OpenSSL's own default paths lie under its
// build prefix, which a system carrying only this program need not have, so
// they are never consulted.
constexpr const char* kCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr const char* kCaDirectories[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// Adds the certificates of a bundle file; false when it has none to give.
bool loadBundle(SSL_CTX* ctx, const std::string& path) {
  bool ok = SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr) == 1;
  ERR_clear_error();
  return ok;
}

// Adds a hashed directory. OpenSSL reads it only while verifying, so a
// directory counts as loaded when it exists.
bool loadDirectory(SSL_CTX* ctx, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  bool ok = SSL_CTX_load_verify_locations(ctx, nullptr, path.c_str()) == 1;
  ERR_clear_error();
  return ok;
}

// SSL_CERT_FILE and SSL_CERT_DIR, when either is set, are the whole trust
// store; otherwise the places above. The error names every path tried.
Error loadTrust(SSL_CTX* ctx, const TlsSettings& s) {
  std::string file, dir;
  if (s.getenv) {
    file = s.getenv("SSL_CERT_FILE").value_or("");
    dir = s.getenv("SSL_CERT_DIR").value_or("");
  }
  std::vector<std::string> tried;
  bool loaded = false;
  if (!file.empty() || !dir.empty()) {
    if (!file.empty()) {
      tried.push_back(file);
      loaded = loadBundle(ctx, file);
    }
    if (!dir.empty()) {
      tried.push_back(dir);
      loaded = loadDirectory(ctx, dir) || loaded;
    }
  } else {
    for (const char* bundle : kCaBundles) {
      tried.emplace_back(bundle);
      if ((loaded = loadBundle(ctx, bundle))) break;
    }
    if (!loaded) {
      for (const char* directory : kCaDirectories) {
        tried.emplace_back(directory);
        loaded = loadDirectory(ctx, directory) || loaded;
      }
    }
  }
  if (loaded) return {};
  std::string m = "cannot load the trust store (tried ";
  for (size_t i = 0; i < tried.size(); ++i) m.append(i ? ", " : "").append(tried[i]);
  return Error::text(m + ")");
}

// Waits for what an SSL call asked for; an error for anything else.
Error waitFor(SSL* ssl, int fd, int ret, const IoTiming& timing, bool* retry) {
  *retry = false;
  int err = SSL_get_error(ssl, ret);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    if (Error e = waitFd(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, timing.next())) {
      return e;
    }
    *retry = true;
    return {};
  }
  if (err == SSL_ERROR_SYSCALL && errno != 0) return Error::sys(errno);
  if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
    return Error::text("connection closed");
  }
  return Error::text(sslReason("protocol error"));
}

}  // namespace

Result<std::unique_ptr<TlsSession>> TlsSession::handshake(int fd, const TlsSettings& settings,
                                                          const std::string& display,
                                                          const IoTiming& timing) {
  initOpenSsl();
  auto fail = [&](std::string_view why) {
    std::string m = "TLS handshake with ";
    m.append(display).append(": ").append(why);
    return Error::text(m);
  };
  std::unique_ptr<TlsSession> s(new TlsSession);
  s->fd_ = fd;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return fail(sslReason("cannot make a TLS context"));
  s->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Several records per read of the socket, and room for them.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadBuffer);
  if (settings.insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (Error e = loadTrust(ctx, settings)) return fail(e.str());
  }
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return fail(sslReason("cannot make a TLS session"));
  s->ssl_ = ssl;
  static const unsigned char kAlpn[] = "\x08http/1.1";
  SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn - 1);
  if (!settings.ipLiteral) SSL_set_tlsext_host_name(ssl, settings.host.c_str());
  if (!settings.insecure) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = settings.ipLiteral ? X509_VERIFY_PARAM_set1_ip_asc(param, settings.host.c_str())
                                : X509_VERIFY_PARAM_set1_host(param, settings.host.c_str(), 0);
    if (ok != 1) return fail("cannot set the name to verify");
  }
  SSL_set_fd(ssl, fd);
  ERR_clear_error();
  for (;;) {
    errno = 0;
    int r = SSL_connect(ssl);
    if (r == 1) break;
    long verify = SSL_get_verify_result(ssl);
    if (!settings.insecure && verify != X509_V_OK) {
      ERR_clear_error();
      return fail(X509_verify_cert_error_string(verify));
    }
    bool retry = false;
    Error e = waitFor(ssl, fd, r, timing, &retry);
    if (e.code() == ETIMEDOUT) return Error::sys(ETIMEDOUT, "read", display);
    if (e) return fail(e.str());
  }
  return s;
}

TlsSession::~TlsSession() {
  if (ssl_) SSL_free(asSsl(ssl_));
  if (ctx_) SSL_CTX_free(asCtx(ctx_));
}

Result<size_t> TlsSession::read(char* buf, size_t n, const IoTiming& timing,
                                const std::string& peer) {
  SSL* ssl = asSsl(ssl_);
  size_t total = 0;
  for (;;) {
    int r;
    if (deferred_) {
      // A failure met after data was handed over: the error queue was left
      // as it was, so it is judged now as it would have been then.
      deferred_ = false;
      r = deferredResult_;
      errno = deferredErrno_;
    } else {
      size_t got = 0;
      ERR_clear_error();
      errno = 0;
      r = SSL_read_ex(ssl, buf + total, n - total, &got);
      if (r == 1) {
        total += got;
        // Records already received are opened in the same call, so that a
        // fast stream leaves in large pieces; the socket is never waited on
        // for more once there is data to hand over.
        if (total < n && SSL_has_pending(ssl) == 1) continue;
        return total;
      }
      if (total > 0) {
        int err = SSL_get_error(ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          deferred_ = true;
          deferredResult_ = r;
          deferredErrno_ = errno;
        }
        return total;
      }
    }
    int err = SSL_get_error(ssl, r);
    // A peer that closes without close_notify ends the stream as well: a
    // body read to the close is still bounded by its framing check.
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (err == SSL_ERROR_SYSCALL && errno == 0) {
      ERR_clear_error();
      return size_t{0};
    }
    if (err == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return size_t{0};
    }
    bool retry = false;
    Error e = waitFor(ssl, fd_, r, timing, &retry);
    if (e.code() != 0) return Error::sys(e.code(), "read", peer);
    if (e) {
      std::string m = "read ";
      m.append(peer).append(": ").append(e.str());
      return Error::text(m);
    }
  }
}

Error TlsSession::write(std::string_view data, const IoTiming& timing, const std::string& peer) {
  SSL* ssl = asSsl(ssl_);
  while (!data.empty()) {
    size_t put = 0;
    ERR_clear_error();
    errno = 0;
    int r = SSL_write_ex(ssl, data.data(), data.size(), &put);
    if (r == 1) {
      data.remove_prefix(put);
      continue;
    }
    bool retry = false;
    Error e = waitFor(ssl, fd_, r, timing, &retry);
    if (e.code() != 0) return Error::sys(e.code(), "write", peer);
    if (e) {
      std::string m = "write ";
      m.append(peer).append(": ").append(e.str());
      return Error::text(m);
    }
  }
  return {};
}

}  // namespace kez
