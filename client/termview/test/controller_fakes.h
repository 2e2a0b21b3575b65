// A controller wired to virtual time, a scripted input method and recording focus and scroll
// stand-ins, with every output chunk kept.
#pragma once

#include <QByteArray>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "client/termview/controller.h"
#include "client/termview/test/gui_app.h"
#include "client/termview/test/input_fakes.h"

namespace client::termview::test {

class FakeFocusNode final : public FocusNode {
public:
  [[nodiscard]] bool hasFocus() const override { return focused; }
  void requestFocus() override {
    ++requests;
    set(true);
  }
  int addFocusListener(std::function<void()> listener) override {
    listeners[++nextId] = std::move(listener);
    return nextId;
  }
  void removeFocusListener(int id) override { listeners.erase(id); }
  void set(bool value) {
    focused = value;
    for (auto& [id, listener] : listeners) {
      listener();
    }
  }

  bool focused = false;
  int requests = 0;
  int nextId = 0;
  std::map<int, std::function<void()>> listeners;
};

class FakeScrollPosition final : public TerminalScrollPosition {
public:
  [[nodiscard]] std::optional<Extents> extents() const override { return state; }
  void jumpTo(double pixels) override {
    jumps.push_back(pixels);
    if (state) {
      state->pixels = pixels;
    }
  }
  std::optional<Extents> state;
  std::vector<double> jumps;
};

class ControllerFixture {
public:
  explicit ControllerFixture(TerminalConfig config = TerminalConfig::sessionView())
      : controller(config, environment()) {
    controller.onOutput = [this](const QByteArray& bytes) { out.push_back(bytes); };
    QObject::connect(&controller, &TerminalControllerImpl::changed, [this] { ++changes; });
  }

  TerminalControllerImpl::Environment environment() {
    TerminalControllerImpl::Environment env;
    env.textInput = im;
    env.timers = time.factory();
    env.stopwatch = [this] { return now; };
    env.currentMods = [this] { return mods; };
    return env;
  }

  // Everything sent since the last call, as one string.
  QByteArray take() {
    QByteArray all;
    for (const auto& chunk : out) {
      all += chunk;
    }
    out.clear();
    return all;
  }

  VirtualTime time;
  std::shared_ptr<ScriptedInputMethod> im = std::make_shared<ScriptedInputMethod>();
  std::chrono::microseconds now{1'000'000};
  std::uint16_t mods = 0;
  std::vector<QByteArray> out;
  int changes = 0;
  TerminalControllerImpl controller;
};

} // namespace client::termview::test
