// The fetch engine under curl and wget: output naming, resumption, retries,
// tracing, the progress report, the body limit and the exit statuses, over
// the HTTP client of http_client.h.
//
// What a run may not do to files that were there before: an output is
// opened only when a body is about to be written, so an error response
// under failOnError, or a URL whose every try failed, leaves an existing
// file as it was; wget writes no error response under a name taken from
// the URL, so an error status leaves no file of its naming and changes none; a failed try leaves no
// partial body behind in the shared output (it is cut back to its size before the try). Credentials
// are never printed: URLs shown lose their user information, the trace leaves out the Authorization
// and Proxy-Authorization headers, and the client sends them only to the first request's origin.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "nettools/http_client.h"

namespace kez {

struct FetchOptions {
  std::string method = "GET";
  std::string body;  // empty: none
  HttpHeaders headers;
  std::string outputFile;  // "" none, "-" standard output, else one file for all URLs
  std::string directoryPrefix;
  bool quiet = false;
  bool summaryOnly = false;
  bool trace = false;
  bool showHeaders = false;
  bool followRedirects = false;
  int64_t maxRedirects = 20;
  bool headOnly = false;
  bool failOnError = false;
  bool spider = false;
  bool resume = false;
  bool noClobber = false;
  bool insecure = false;
  // A limit for one whole try (connects, redirects and the body); zero or
  // less is none. Set by the applets' time options.
  std::chrono::nanoseconds timeout{0};
  int64_t tries = 1;
  std::string userAgent;
  std::string user, password;  // user empty: no authentication
  bool remoteName = false;
  bool progress = false;
  // A limit for each connect and each wait for data, so that a stalled
  // peer fails a try while a long download still finishes.
  std::chrono::nanoseconds idleLimit = std::chrono::seconds(60);
  // At most this much of each body is read and written.
  uint64_t bodyLimit = uint64_t{16} << 30;
  // The resolver of host names; empty: the client's default.
  HostResolver resolver;
};

FetchOptions newFetchOptions();

// Fetches every URL in order; the status of the last URL whose status was
// not 0, or 0. applet is "curl" or "wget".
int runFetchAll(const std::string& applet, const FetchOptions& options,
                const std::vector<std::string>& urls);

// The status for a final response of 400 or more: 8 for wget, else 22
// under failOnError, else 0.
int serverErrorStatus(const std::string& applet, const FetchOptions& options);

// The file name for a URL, and whether the URL is to be skipped (noClobber
// and the name taken). Prints the skip message unless quiet. For wget a
// name with control bytes is refused ("unsafe output file name %q").
struct FetchDestination {
  std::string path;
  bool skip = false;
  Error err;
};
FetchDestination fetchDestination(const std::string& applet, const FetchOptions& options,
                                  const std::string& url);

}  // namespace kez
