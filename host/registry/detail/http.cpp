/*
 * Performs one GET by driving a curl easy handle through a multi handle, so that the loop regains
 * control between steps and can apply its own stall limit. The callbacks append the body to a
 * Transfer and stamp the time of the last arrival, which the loop compares with the clock. All of
 * it runs on the calling thread, so Transfer needs no lock.
 */
#include "registry/detail/http.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace registry::detail {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

struct Transfer {
  std::string body;
  Clock::time_point last_activity = Clock::now();
};

// curl takes a return value other than the number of bytes offered as a write error and aborts, so
// the full count is returned.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.append(data, size * count);
  t->last_activity = Clock::now();
  return size * count;
}

// The header content is ignored, but its arrival restarts the stall clock, so a slow response head
// is not mistaken for silence.
std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  return size * count;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

std::expected<HttpResponse, std::string> http_get(const std::string& url,
                                                  const HttpLimits& limits) {
  global_init_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi)
    return std::unexpected(std::string("failed to create the HTTP client"));

  // The stall clock starts here, so time spent connecting counts as silence too.
  Transfer transfer;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // curl reads a timeout of 0 as no timeout at all, so a limit of 0 ms is raised to 1 ms.
  if (limits.total)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, limits.total->count())));

  // The error buffer holds the more specific text when curl filled it in; otherwise the generic
  // text of the code is used.
  auto fail = [&](CURLcode code) {
    std::string text =
        error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    return std::unexpected(std::move(text));
  };

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
    return std::unexpected(std::string("failed to start the HTTP request"));
  // The stall check runs between polls, so polls must be short next to the stall limit.
  const auto poll = limits.stall ? std::clamp(*limits.stall / 4, std::chrono::milliseconds(1),
                                              std::chrono::milliseconds(500))
                                 : std::chrono::milliseconds(500);
  std::optional<std::string> stalled;
  while (true) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), h);
      return std::unexpected(std::string(curl_multi_strerror(mc)));
    }
    // Completion is tested before the stall, so a transfer that has just finished is not reported
    // as stalled.
    if (running == 0)
      break;
    if (limits.stall && Clock::now() - transfer.last_activity > *limits.stall) {
      stalled = fmt::format("no data received for {} ms", limits.stall->count());
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(poll.count()), nullptr);
  }

  CURLcode result = CURLE_OK;
  int queued = 0;
  // The transfer's own outcome arrives as a message, separate from the multi handle's codes. It
  // has to be read before the handle is removed, since removal drops its pending messages.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h)
      result = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), h);
  // A stalled transfer was cut off before completing, so result is still CURLE_OK here and this
  // test must come first.
  if (stalled)
    return std::unexpected(std::move(*stalled));
  if (result != CURLE_OK)
    return fail(result);

  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

} // namespace registry::detail
