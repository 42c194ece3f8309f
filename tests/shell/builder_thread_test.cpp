#include <pthread.h>

#include <thread>

#include <gtest/gtest.h>

#include "remote_desktop_app/shell/builder_thread.hpp"

namespace remote_desktop_app::shell {
namespace {

TEST(BuilderThread, RunsTheWorkOnAnotherThreadWithAnEightMebibyteStack) {
  std::thread::id worker;
  std::size_t stack = 0;
  char name[16] = {};
  run_on_builder_thread([&] {
    worker = std::this_thread::get_id();
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attributes, &stack), 0);
    pthread_attr_destroy(&attributes);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  EXPECT_NE(worker, std::thread::id());
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "config-builder");
}

}  // namespace
}  // namespace remote_desktop_app::shell
