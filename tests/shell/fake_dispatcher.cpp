#include "tests/shell/fake_dispatcher.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

namespace remote_desktop_app::shell::testing {

FakeDispatcher::FakeDispatcher(std::size_t hold_count) : hold_count_(hold_count) {
  for (int i = 0; i < 3; ++i)
    workers_.emplace_back([this] { work(); });
}

FakeDispatcher::~FakeDispatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_)
    worker.join();
}

std::size_t FakeDispatcher::calls(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto it = calls_.find(name);
  return it == calls_.end() ? 0 : it->second;
}

void FakeDispatcher::answer_later(std::string json) {
  std::vector<std::shared_ptr<commands::AnswerSink>> kept;
  {
    std::lock_guard lock(mutex_);
    kept.swap(later_);
  }
  for (auto& sink : kept) {
    post([sink, json] { sink->json(json); });
  }
}

void FakeDispatcher::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void FakeDispatcher::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty())
        return;
      job = std::move(jobs_.front());
      jobs_.erase(jobs_.begin());
    }
    job();
  }
}

bool FakeDispatcher::dispatch(std::string_view name, std::string args_json,
                              std::shared_ptr<commands::AnswerSink> sink) {
  {
    std::lock_guard lock(mutex_);
    ++calls_[std::string(name)];
  }
  const auto answer_json = [&](std::string text) {
    post([sink, text = std::move(text)] { sink->json(text); });
  };
  if (name == "echo") {
    answer_json(std::move(args_json));
  } else if (name == "online") {
    answer_json("\"Online\"");
  } else if (name == "yes") {
    answer_json("true");
  } else if (name == "in_call") {
    sink->json("null");
  } else if (name == "fail") {
    post([sink] { sink->reject("Сначала задайте пароль доступа"); });
  } else if (name == "bytes" || name == "sized_bytes") {
    const nlohmann::json args = nlohmann::json::parse(args_json);
    std::vector<std::uint8_t> data;
    if (name == "bytes") {
      data = args.at("bytes").get<std::vector<std::uint8_t>>();
    } else {
      data.resize(args.at("size").get<std::size_t>());
      for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 31 % 251);
    }
    post([sink, data = std::move(data)]() mutable { sink->bytes(std::move(data)); });
  } else if (name == "hold") {
    std::vector<std::pair<std::string, std::shared_ptr<commands::AnswerSink>>> release;
    {
      std::lock_guard lock(mutex_);
      held_.emplace_back(std::move(args_json), sink);
      if (held_.size() == hold_count_)
        release.swap(held_);
    }
    std::reverse(release.begin(), release.end());
    for (auto& [args, held_sink] : release) {
      post([sink = held_sink, args = std::move(args)] {
        sink->json(args);
        sink->json("\"again\"");
      });
    }
  } else if (name == "later") {
    std::lock_guard lock(mutex_);
    later_.push_back(sink);
  } else if (name == "get_session_id") {
    answer_json("\"123-456-789\"");
  } else if (name == "has_password" || name == "is_listening" || name == "signaling_online") {
    answer_json("false");
  } else if (name == "go_online") {
    post([sink] { sink->reject("Сначала задайте пароль доступа"); });
  } else {
    return false;
  }
  return true;
}

}  // namespace remote_desktop_app::shell::testing
