/*
 * Performs blocking HTTPS GETs through a libcurl that is loaded at run time instead of linked.
 * Each get fetches the process-wide function table, builds a fresh easy handle and header list,
 * sets all options, and then runs the transfer, during which libcurl hands body chunks to a
 * callback that fills a Transfer on the caller's stack. Failures at any stage become
 * WakeloreError, and the unique_ptr owners free the libcurl objects on those paths too.
 */
#include "wakelore/scrape/http.h"

#include <memory>
#include <mutex>
#include <type_traits>

#include <curl/curl.h>
#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/sharedlib.h"

// Set by the build from the libcurl it was configured with.
#ifndef WAKELORE_CURL_SONAME
#define WAKELORE_CURL_SONAME "libcurl.so.4"
#endif
#ifndef WAKELORE_CURL_PATH
#define WAKELORE_CURL_PATH ""
#endif

namespace wakelore::scrape {

namespace {

// The entry points of libcurl that a download uses. The library (with its
// two dozen TLS, Kerberos and LDAP dependencies) is opened on the first
// download, so that the runs that download nothing start without it.
struct CurlLibrary {
  // The signatures must match libcurl's own: the pointers are filled by a cast, so the compiler
  // cannot notice a mismatch.
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// libcurl, opened and initialised once; throws WakeloreError when it cannot be.
const CurlLibrary& curlLibrary() {
  static std::once_flag once;
  static CurlLibrary lib{};
  static std::string error;
  std::call_once(once, [] {
    std::string why;
    void* handle = openSharedLibrary({WAKELORE_CURL_SONAME, WAKELORE_CURL_PATH}, why);
    // Once `why` is set the remaining lookups are skipped, so the message keeps the first failure.
    auto resolve = [&](auto& member, const char* name) {
      if (handle && why.empty())
        member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(
            sharedSymbol(handle, WAKELORE_CURL_SONAME, name, why));
    };
    resolve(lib.global_init, "curl_global_init");
    resolve(lib.easy_init, "curl_easy_init");
    resolve(lib.easy_cleanup, "curl_easy_cleanup");
    resolve(lib.easy_setopt, "curl_easy_setopt");
    resolve(lib.easy_perform, "curl_easy_perform");
    resolve(lib.easy_getinfo, "curl_easy_getinfo");
    resolve(lib.easy_strerror, "curl_easy_strerror");
    resolve(lib.slist_append, "curl_slist_append");
    resolve(lib.slist_free_all, "curl_slist_free_all");
    // The test of `why` comes first because global_init is still null when its lookup failed.
    if (why.empty() && lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) why = "it cannot be initialised";
    if (!why.empty()) error = "Cannot use the HTTP library: " + why;
  });
  // Thrown outside call_once, since an exception leaving the lambda would make the next call run
  // it again. The stored text gives later callers the same error.
  if (!error.empty()) throw WakeloreError(error);
  return lib;
}

struct Transfer {
  std::string body;
  std::uint64_t maxBytes = 0;
  bool tooLarge = false;
};

// Returning fewer bytes than were offered makes libcurl stop. With maxBytes 10 and 8 bytes held, a
// chunk of 2 is accepted and a chunk of 3 is refused whole.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > t->maxBytes) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

using Easy = std::unique_ptr<CURL, void (*)(CURL*)>;
using HeaderList = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

// An option that libcurl rejects, for example one unknown to an older library, ends the get before
// any request is sent.
void check(const CurlLibrary& lib, CURLcode code, const char* what) {
  if (code != CURLE_OK) throw WakeloreError(fmt::format("Cannot set up the download ({}): {}", what, lib.easy_strerror(code)));
}

}  // namespace

CurlHttpClient::CurlHttpClient(HttpLimits limits, std::optional<std::string> caFile)
    : limits_(limits), caFile_(std::move(caFile)) {}

HttpResponse CurlHttpClient::get(const std::string& url,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  const CurlLibrary& lib = curlLibrary();
  Easy curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) throw WakeloreError("Cannot start a download of " + url);
  HeaderList list(nullptr, lib.slist_free_all);
  for (const auto& [name, value] : headers) {
    // A null result leaves the old list intact and still owned by `list`, which frees it on the
    // throw.
    curl_slist* grown = lib.slist_append(list.get(), (name + ": " + value).c_str());
    if (!grown) throw WakeloreError("Cannot start a download of " + url);
    // The grown list contains the old nodes, so ownership is given up first; reset alone would
    // free them.
    list.release();
    list.reset(grown);
  }
  Transfer t;
  t.maxBytes = limits_.maxBytes;
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  check(lib, lib.easy_setopt(c, CURLOPT_URL, url.c_str()), "address");
  check(lib, lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"), "protocols");
  check(lib, lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"), "redirect protocols");
  // easy_setopt is variadic and reads a long here, hence the L suffixes.
  check(lib, lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L), "redirects");
  check(lib, lib.easy_setopt(c, CURLOPT_MAXREDIRS, 10L), "redirects");
  check(lib, lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L), "certificate check");
  check(lib, lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L), "host check");
  if (caFile_) check(lib, lib.easy_setopt(c, CURLOPT_CAINFO, caFile_->c_str()), "certificates");
  // Not copied by libcurl, unlike the string options: the list must live until the transfer ends.
  check(lib, lib.easy_setopt(c, CURLOPT_HTTPHEADER, list.get()), "headers");
  check(lib, lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, collect), "receiver");
  check(lib, lib.easy_setopt(c, CURLOPT_WRITEDATA, &t), "receiver");
  check(lib, lib.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.maxBytes)), "size limit");
  check(lib, lib.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L), "stall limit");
  check(lib, lib.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits_.stallSeconds), "stall limit");
  check(lib, lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits_.connectSeconds), "connect time-out");
  check(lib, lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L), "signals");
  check(lib, lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error), "errors");
  const CURLcode result = lib.easy_perform(c);
  // Tested before the general failure, because a stop by collect otherwise shows up only as a
  // write error. The shift gives whole megabytes: 536870912 prints as 512.
  if (t.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
    throw WakeloreError(fmt::format("GET {} aborted: the response is larger than {} MB", url, limits_.maxBytes >> 20));
  if (result != CURLE_OK)
    throw WakeloreError(
        fmt::format("GET {} failed: {}", url, error[0] ? std::string(error) : std::string(lib.easy_strerror(result))));
  HttpResponse r;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(t.body);
  return r;
}

}  // namespace wakelore::scrape
