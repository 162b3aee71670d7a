#include "launch/launch_services.hpp"

#include <cstdio>

namespace kelto::launch {

namespace {

class UninstalledDiagnostics final : public StartupDiagnostics {
 public:
  std::string failure(std::string_view stage, std::string_view reason) override {
    // Without the log the stage's fallback code stands for any reason text.
    (void)reason;
    std::string code = stage == "native_packaged_runtime" ? "native_packaged_runtime_failed"
                                                          : std::string(stage) + "_failed";
    std::string message =
        "Local startup log unavailable; keep this message, repair this stage and reopen KELTO.";
    std::fprintf(stderr, "Desktop startup failed: stage=%.*s reason_code=%s. %s\n",
                 static_cast<int>(stage.size()), stage.data(), code.c_str(), message.c_str());
    return message;
  }
  bool installed() const override { return false; }
  Status write_with_exit(std::string_view, std::string_view, std::string_view,
                         std::optional<int>) override {
    return ok();
  }
};

}  // namespace

std::shared_ptr<StartupDiagnostics> uninstalled_startup_diagnostics() {
  return std::make_shared<UninstalledDiagnostics>();
}

}  // namespace kelto::launch
