// How long reading a stored JSON column takes as it grows: a session's option list with one model
// option of many choices (about 100 bytes each, as an agent's model list), and an agent message
// whose plan has many entries. Reading must grow with the text, not with its square: the time
// per megabyte should stay flat down each table.
//
//   bench_stored_columns [repeats]      (default 3; the median is shown)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/convert/stored.h"

namespace {

std::string model_options(std::size_t choices) {
  std::string out = R"([{"id":"model","name":"Model","current_value":"model-0","options":[)";
  for (std::size_t i = 0; i < choices; ++i) {
    const std::string n = std::to_string(i);
    out += (i ? "," : "");
    out += R"({"value":"model-)" + n + R"(","name":"Model )" + n +
           R"(","description":"A model the test agent offers, one of very many, number )" + n +
           R"(."})";
  }
  return out + "]}]";
}

std::string plan_parts(std::size_t entries) {
  std::string out = R"([{"type":"plan","plan":{"entries":[)";
  for (std::size_t i = 0; i < entries; ++i)
    out += std::string(i ? "," : "") + R"({"content":"step )" + std::to_string(i) +
           R"(","priority":"medium","status":"pending"})";
  return out + "]}}]";
}

// Median seconds of `repeats` runs of `read`, and what the last run read.
template <class Read> std::pair<double, std::size_t> time_of(int repeats, Read read) {
  std::vector<double> seconds;
  std::size_t count = 0;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    count = read();
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  return {seconds[seconds.size() / 2], count};
}

void row(const char* what, std::size_t n, const std::string& text, double seconds,
         std::size_t read) {
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("%s\n", fmt::format("  {:<14} {:>8} {:>8.1f} MB {:>9.3f} s {:>8.1f} ms/MB   read {}",
                                  what, n, mb, seconds, seconds * 1000 / mb, read)
                          .c_str());
}

} // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  double load[1] = {0};
  (void)::getloadavg(load, 1);
  std::printf("nproc %ld, load average %.1f, median of %d\n", ::sysconf(_SC_NPROCESSORS_ONLN),
              load[0], repeats);
  std::printf("config options column, one model option (read: the choices kept)\n");
  for (std::size_t n : {50'000, 100'000, 200'000, 350'000}) {
    const std::string text = model_options(n);
    auto [seconds, read] = time_of(repeats, [&] {
      const auto options = server::convert::stored_session_config_options(text);
      return options.empty() ? 0 : options[0].options.size();
    });
    row("choices", n, text, seconds, read);
  }
  std::printf("message parts column, one plan (read: the entries)\n");
  for (std::size_t n : {100'000, 200'000, 300'000}) {
    const std::string text = plan_parts(n);
    auto [seconds, read] = time_of(repeats, [&] {
      const auto parts = server::convert::read_stored_message_parts(text);
      const auto* plan =
          parts.empty() ? nullptr
                        : std::get_if<server::convert::StoredMessagePart::Plan>(&parts[0].value);
      return plan ? plan->plan.entries.size() : 0;
    });
    row("plan entries", n, text, seconds, read);
  }
  return 0;
}
