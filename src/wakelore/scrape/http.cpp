/*
 * Performs one blocking HTTPS GET per call through libcurl and returns the status and the body.
 * The request is set up on a fresh handle, collect gathers the body under a size limit while the
 * transfer runs, and a libcurl failure becomes a WakeloreError. An HTTP error status is not a
 * failure: a 404 comes back as a normal response, so callers must look at the status.
 */
#include "wakelore/scrape/http.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "wakelore/core/errors.h"

namespace wakelore::scrape {

namespace {

void initialiseCurlOnce() {
  static std::once_flag once;
  // If the setup throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw WakeloreError("Cannot initialise the HTTP library");
  });
}

struct Transfer {
  std::string body;
  std::uint64_t maxBytes = 0;
  bool tooLarge = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // A body of exactly maxBytes is accepted; the first byte beyond it is not.
  if (t->body.size() + n > t->maxBytes) {
    // libcurl reports the short return only as a write error, so this flag tells get the real
    // cause.
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

void check(CURLcode code, const char* what) {
  if (code != CURLE_OK) throw WakeloreError(fmt::format("Cannot set up the download ({}): {}", what, curl_easy_strerror(code)));
}

}  // namespace

CurlHttpClient::CurlHttpClient(HttpLimits limits, std::optional<std::string> caFile)
    : limits_(limits), caFile_(std::move(caFile)) {}

HttpResponse CurlHttpClient::get(const std::string& url,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  initialiseCurlOnce();
  Easy curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw WakeloreError("Cannot start a download of " + url);
  HeaderList list(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : headers) {
    curl_slist* grown = curl_slist_append(list.get(), (name + ": " + value).c_str());
    if (!grown) throw WakeloreError("Cannot start a download of " + url);
    // Appending normally returns the same head, so ownership is given up before the reset;
    // otherwise the list would be freed while still in use. If appending fails, the old list is
    // still owned and freed.
    list.release();
    list.reset(grown);
  }
  Transfer t;
  t.maxBytes = limits_.maxBytes;
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  check(curl_easy_setopt(c, CURLOPT_URL, url.c_str()), "address");
  check(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"), "protocols");
  // Without this a redirect could lead away from HTTPS.
  check(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"), "redirect protocols");
  check(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L), "redirects");
  check(curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L), "redirects");
  check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L), "certificate check");
  check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L), "host check");
  if (caFile_) check(curl_easy_setopt(c, CURLOPT_CAINFO, caFile_->c_str()), "certificates");
  check(curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get()), "headers");
  check(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect), "receiver");
  check(curl_easy_setopt(c, CURLOPT_WRITEDATA, &t), "receiver");
  // Works only when the server announces the size; otherwise the count in collect enforces the
  // limit.
  check(curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.maxBytes)), "size limit");
  // Together with the next option, gives up when less than one byte per second arrives for
  // stallSeconds. There is no limit on the total time.
  check(curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L), "stall limit");
  check(curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits_.stallSeconds), "stall limit");
  check(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits_.connectSeconds), "connect time-out");
  // Keeps libcurl from using signals for time-outs, which is unsuitable in programs with several
  // threads.
  check(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L), "signals");
  check(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error), "errors");
  const CURLcode result = curl_easy_perform(c);
  if (t.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
    throw WakeloreError(fmt::format("GET {} aborted: the response is larger than {} MB", url, limits_.maxBytes >> 20));
  // The buffer holds the more detailed message, but libcurl may leave it empty; then the general
  // text for the code is used.
  if (result != CURLE_OK)
    throw WakeloreError(
        fmt::format("GET {} failed: {}", url, error[0] ? std::string(error) : std::string(curl_easy_strerror(result))));
  HttpResponse r;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(t.body);
  return r;
}

}  // namespace wakelore::scrape
