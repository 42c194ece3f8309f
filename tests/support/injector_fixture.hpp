#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "remote_desktop_core/input/system_input_injector.hpp"

namespace remote_desktop_core::test {

// The platform's own injector (create_input_injector), for the tests of each platform's input
// against its real desktop.
class InjectorTest : public testing::Test {
 protected:
  void SetUp() override {
    auto created = input::create_input_injector();
    ASSERT_TRUE(created) << created.error();
    injector = std::move(*created);
  }

  // Injects the events in order; each must succeed.
  void inject(const std::vector<input::InputEvent>& events) {
    for (const auto& e : events) {
      auto r = injector->inject_event(e);
      ASSERT_TRUE(r) << r.error();
    }
  }

  std::unique_ptr<input::SystemInputInjector> injector;
};

}  // namespace remote_desktop_core::test
