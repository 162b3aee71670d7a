#include <proxy.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "kelto_core/files.hpp"
#include "kelto_core/record.hpp"
#include "kelto_platform/system_proxy_source.hpp"

namespace kelto::platform {

namespace {

constexpr std::string_view kUnavailable = "system_proxy_source_unavailable";

class DesktopProxySource final : public SystemProxySource {
 public:
  Result<std::vector<std::string>> proxies_for(std::string_view url) override {
    pxProxyFactory* factory = px_proxy_factory_new();
    if (factory == nullptr) return fail(kUnavailable);
    std::string text(url);
    char** proxies = px_proxy_factory_get_proxies(factory, text.c_str());
    if (proxies == nullptr) {
      px_proxy_factory_free(factory);
      return fail(kUnavailable);
    }
    std::vector<std::string> out;
    for (char** entry = proxies; *entry != nullptr; ++entry) out.emplace_back(*entry);
    px_proxy_factory_free_proxies(proxies);
    px_proxy_factory_free(factory);
    return out;
  }
};

struct FixtureAnswers {
  std::vector<std::string> proxies;
  std::uint32_t delay_ms = 0;
  bool unavailable = false;
  static constexpr auto keys = json::keys(json::defaulted("proxies", &FixtureAnswers::proxies),
                                          json::defaulted("delay_ms", &FixtureAnswers::delay_ms),
                                          json::defaulted("unavailable", &FixtureAnswers::unavailable));
  static constexpr bool ignore_unknown_keys = true;
};

class FixtureProxySource final : public SystemProxySource {
 public:
  explicit FixtureProxySource(std::filesystem::path home) : home_(std::move(home)) {}

  Result<std::vector<std::string>> proxies_for(std::string_view) override {
    auto text = files::read_bounded(home_ / "system-proxy-answers.json", 1 << 20);
    if (!text) return fail(kUnavailable);
    auto answers = json::read_text<FixtureAnswers>(*text);
    if (!answers) return fail(kUnavailable);
    if (answers->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answers->delay_ms));
    if (answers->unavailable) return fail(kUnavailable);
    return std::move(answers->proxies);
  }

 private:
  std::filesystem::path home_;
};

}  // namespace

std::unique_ptr<SystemProxySource> desktop_proxy_source() { return std::make_unique<DesktopProxySource>(); }

std::unique_ptr<SystemProxySource> fixture_proxy_source(std::filesystem::path home) {
  return std::make_unique<FixtureProxySource>(std::move(home));
}

}  // namespace kelto::platform
