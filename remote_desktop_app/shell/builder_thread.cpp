#include "remote_desktop_app/shell/builder_thread.hpp"

#include <pthread.h>

#include <cstring>

#include <fmt/format.h>

#include "remote_desktop_app/shell/exit_status.hpp"

namespace remote_desktop_app::shell {

void run_on_builder_thread(const std::function<void()>& work, std::size_t stack_size) {
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0)
    error = pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t thread{};
  if (error == 0) {
    error = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
          pthread_setname_np(pthread_self(), "config-builder");
          (*static_cast<const std::function<void()>*>(data))();
          return nullptr;
        },
        const_cast<std::function<void()>*>(&work));
  }
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    exit_fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(error)));
  }
  pthread_join(thread, nullptr);
}

}  // namespace remote_desktop_app::shell
