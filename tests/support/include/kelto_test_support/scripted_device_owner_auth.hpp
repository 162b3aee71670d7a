#pragma once

// A device-owner prompt that answers what the test scripted, for tests
// only: the product never picks it. The answer comes from another thread
// after a delay, as a real prompt's reply would; "never" keeps the reply
// until the context is invalidated, "drop" releases it unsent.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelto_platform/device_owner_auth.hpp"

namespace kelto::testing {

class ScriptedDeviceOwnerAuth final : public platform::DeviceOwnerAuth {
 public:
  enum class Answer : std::uint8_t { approve, refuse, never, drop };

  struct Script {
    bool can_evaluate = true;
    Answer answer = Answer::approve;
    std::chrono::milliseconds delay{0};
  };

  explicit ScriptedDeviceOwnerAuth(Script script) : state_(std::make_shared<State>()) { state_->script = script; }

  std::unique_ptr<Context> context() override {
    std::lock_guard lock(state_->mutex);
    ++state_->contexts;
    return std::make_unique<ScriptedContext>(state_);
  }

  [[nodiscard]] std::vector<std::string> reasons() const {
    std::lock_guard lock(state_->mutex);
    return state_->reasons;
  }
  [[nodiscard]] int invalidations() const {
    std::lock_guard lock(state_->mutex);
    return state_->invalidations;
  }
  [[nodiscard]] int contexts() const {
    std::lock_guard lock(state_->mutex);
    return state_->contexts;
  }

 private:
  struct State {
    std::mutex mutex;
    Script script;
    std::vector<std::string> reasons;
    int invalidations = 0;
    int contexts = 0;
  };

  class ScriptedContext final : public Context {
   public:
    explicit ScriptedContext(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~ScriptedContext() override {
      if (replier_.joinable()) replier_.join();
    }
    bool can_evaluate() override {
      std::lock_guard lock(state_->mutex);
      return state_->script.can_evaluate;
    }
    void evaluate(std::string_view reason, std::shared_ptr<Reply> reply) override {
      Script script;
      {
        std::lock_guard lock(state_->mutex);
        state_->reasons.emplace_back(reason);
        script = state_->script;
      }
      switch (script.answer) {
        case Answer::drop:
          return;
        case Answer::never: {
          std::lock_guard lock(state_->mutex);
          held_ = std::move(reply);
          return;
        }
        case Answer::approve:
        case Answer::refuse:
          replier_ = std::jthread([reply = std::move(reply), script] {
            std::this_thread::sleep_for(script.delay);
            reply->send(script.answer == Answer::approve);
          });
          return;
      }
    }
    void invalidate() override {
      std::lock_guard lock(state_->mutex);
      ++state_->invalidations;
    }

   private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Reply> held_;
    std::jthread replier_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace kelto::testing
