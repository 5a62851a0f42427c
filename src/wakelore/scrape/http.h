#pragma once
// HTTPS downloads for the scraper, behind a small interface so that tests can
// point it at a local server. Only https is spoken (redirects included), the
// peer's certificate and host name are always verified, a response larger
// than `maxBytes` or a transfer that stalls is aborted with an error.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wakelore::scrape {

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Throws WakeloreError naming the address when the transfer fails (no
  // connection, TLS failure, cut short, too large, stalled). Any HTTP status
  // is returned, not thrown.
  virtual HttpResponse get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers) = 0;
};

struct HttpLimits {
  std::uint64_t maxBytes = 512ull << 20;
  long stallSeconds = 60;      // less than one byte per second for this long aborts
  long connectSeconds = 30;
};

class CurlHttpClient : public HttpClient {
 public:
  // `caFile`: certificates to trust instead of the system's (tests only).
  explicit CurlHttpClient(HttpLimits limits = {}, std::optional<std::string> caFile = std::nullopt);
  HttpResponse get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers) override;

 private:
  HttpLimits limits_;
  std::optional<std::string> caFile_;
};

}  // namespace wakelore::scrape
