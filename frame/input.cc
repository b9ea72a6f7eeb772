#include "frame/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "frame/files.h"
#include "frame/output.h"

namespace kez {

Input::Input(Input&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)), owned_(o.owned_) {
  o.fd_ = -1;
  o.owned_ = false;
}

Input& Input::operator=(Input&& o) noexcept {
  if (this != &o) {
    (void)close();
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    owned_ = o.owned_;
    o.fd_ = -1;
    o.owned_ = false;
  }
  return *this;
}

Input::~Input() { (void)close(); }

ssize_t Input::read(char* buf, size_t n, Error* err) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    *err = Error::fromErrno("read", name_ == "-" ? "/dev/stdin" : name_);
    return -1;
  }
}

Error Input::close() {
  Error e;
  if (owned_ && fd_ >= 0 && ::close(fd_) != 0) e = Error::fromErrno("close", name_);
  fd_ = -1;
  owned_ = false;
  return e;
}

Result<Input> openInput(const std::string& name) {
  Result<Input> r;
  if (name == "-") {
    r.value = Input(0, name, false);
    return r;
  }
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    r.err = Error::fromErrno("open", name);
    return r;
  }
  r.value = Input(fd, name, true);
  return r;
}

Result<Input> openRegularInput(const std::string& name) {
  Result<UniqueFd> fd = openRegularFile(name);
  if (!fd.ok()) return fd.err;
  return Input(fd.value.release(), name, true);
}

ssize_t TextReader::read(char* buf, size_t n, Error*) {
  n = std::min(n, text_.size());
  if (n > 0) memcpy(buf, text_.data(), n);
  text_.remove_prefix(n);
  return static_cast<ssize_t>(n);
}

LineScanner::LineScanner(Reader& r, size_t maxLine) : r_(r), max_(maxLine) {}

bool LineScanner::fill() {
  if (start_ > 0 && start_ == end_) start_ = end_ = 0;
  if (end_ == cap_) {
    if (start_ > 0) {
      memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    } else {
      size_t ncap = cap_ == 0 ? std::min(kInitialBuffer, max_) : std::min(cap_ * 2, max_);
      std::unique_ptr<char[]> nb(new char[ncap]);
      if (end_ > 0) memcpy(nb.get(), buf_.get(), end_);
      buf_ = std::move(nb);
      cap_ = ncap;
    }
  }
  ssize_t n = r_.read(buf_.get() + end_, cap_ - end_, &err_);
  if (n < 0) return false;
  if (n == 0) {
    eof_ = true;
    return false;
  }
  end_ += static_cast<size_t>(n);
  return true;
}

bool LineScanner::next(std::string_view* line) {
  size_t searched = start_;
  for (;;) {
    if (err_) return false;
    char* base = buf_.get();
    if (end_ > searched) {
      void* nl = memchr(base + searched, '\n', end_ - searched);
      if (nl != nullptr) {
        size_t pos = static_cast<size_t>(static_cast<char*>(nl) - base);
        size_t len = pos - start_;
        if (len >= max_) break;
        if (len > 0 && base[pos - 1] == '\r') --len;
        *line = std::string_view(base + start_, len);
        start_ = pos + 1;
        return true;
      }
    }
    size_t pending = end_ - start_;
    if (pending >= max_) break;
    if (eof_) {
      if (pending == 0) return false;
      size_t len = pending;
      if (base[start_ + len - 1] == '\r') --len;
      *line = std::string_view(base + start_, len);
      start_ = end_;
      return true;
    }
    size_t offset = end_ - start_;
    if (!fill() && !eof_) return false;
    searched = start_ + offset;
  }
  err_ = Error::text("line too long");
  return false;
}

bool LineRuns::next(std::string_view* run) {
  char* data = buf_ ? buf_.get() + 1 : nullptr;
  if (handed_ > 0) {
    std::memmove(data, data + handed_, end_ - handed_);
    end_ -= handed_;
    handed_ = 0;
  }
  for (;;) {
    if (err_) return false;
    if (eof_) {
      if (end_ == 0) return false;
      handed_ = end_;
      *run = std::string_view(data, end_);
      return true;
    }
    if (end_ == cap_) {
      if (cap_ >= max_) {
        err_ = Error::text("line too long");
        return false;
      }
      size_t cap =
          cap_ == 0 ? std::min(LineScanner::kInitialBuffer, max_) : std::min(cap_ * 2, max_);
      std::unique_ptr<char[]> grown(new char[cap + 1]);
      grown[0] = '\n';
      if (end_ > 0) std::memcpy(grown.get() + 1, data, end_);
      buf_ = std::move(grown);
      data = buf_.get() + 1;
      cap_ = cap;
    }
    ssize_t n = r_.read(data + end_, cap_ - end_, &err_);
    if (n < 0) {
      if (!err_) err_ = Error::text("read error");
      return false;
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    const void* nl = memrchr(data + end_, '\n', static_cast<size_t>(n));
    end_ += static_cast<size_t>(n);
    if (nl != nullptr) {
      handed_ = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
      *run = std::string_view(data, handed_);
      return true;
    }
  }
}

bool scanErr(std::string_view applet, std::string_view name, const LineScanner& s) {
  if (!s.err()) return false;
  std::string shown = (name.empty() || name == "-") ? "standard input" : std::string(name);
  std::string text = errText(s.err());
  if (applet == "sort") {
    fatalf(applet, "read failed: %s: %s", shown.c_str(), text.c_str());
  } else if (applet == "uniq") {
    fatalf(applet, "error reading '%s': %s", shown.c_str(), text.c_str());
  } else {
    fatalf(applet, "%s: %s", shown.c_str(), text.c_str());
  }
  return true;
}

}  // namespace kez
