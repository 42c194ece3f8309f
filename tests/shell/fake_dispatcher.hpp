#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "remote_desktop_app/commands/dispatcher.hpp"

namespace remote_desktop_app::shell::testing {

// A dispatcher that answers from worker threads, as the runtime's command tasks do:
//   echo          the arguments' JSON text
//   online, yes   "Online", true
//   in_call       null, answered inside dispatch()
//   fail          rejected with "Сначала задайте пароль доступа"
//   bytes         raw bytes: the array {"bytes": [..]}
//   sized_bytes   raw bytes: {"size": n} bytes of a fixed pattern
//   hold          held until hold_count() calls have arrived, then all answered at once in
//                 reverse order from several threads, each twice: the arguments' JSON text,
//                 then "\"again\"" (which the bridge must drop)
//   later         kept until answer_later() answers it
//   the page's start-up commands (get_session_id, has_password, is_listening, go_online,
//                 signaling_online) with the answers of a fresh installation without password
// Any other name is unknown.
class FakeDispatcher final : public commands::Dispatcher {
 public:
  explicit FakeDispatcher(std::size_t hold_count = 0);
  ~FakeDispatcher() override;

  bool dispatch(std::string_view name, std::string args_json,
                std::shared_ptr<commands::AnswerSink> sink) override;

  // How many calls of `name` arrived, known or not.
  std::size_t calls(std::string_view name) const;

  // Answers every kept "later" call with `json`, from a worker thread.
  void answer_later(std::string json);

 private:
  void post(std::function<void()> job);
  void work();

  const std::size_t hold_count_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::function<void()>> jobs_;
  std::map<std::string, std::size_t, std::less<>> calls_;
  std::vector<std::pair<std::string, std::shared_ptr<commands::AnswerSink>>> held_;
  std::vector<std::shared_ptr<commands::AnswerSink>> later_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace remote_desktop_app::shell::testing
