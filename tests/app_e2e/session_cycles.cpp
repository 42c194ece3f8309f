// Connect, stream, disconnect, over and over, between the same two running programs, as two
// people would (two_people.hpp): B views A for a moment and presses "Отключиться". After each
// cycle it counts, for each program and for the page processes it started, the open file
// descriptors, the threads and the shared-memory segments, and at the end prints the growth per
// cycle. It also prints each program's resident and anonymous memory when both are idle before
// the first cycle and after each cycle. Not a test of the suite: bench/session_cycles builds and
// runs it.
//   session_cycles [--gtest_...]   (RD_CYCLES: the number of cycles, 50 unless set;
//                                   RD_HEAPTRACK: a file for heaptrack's record of A, none unless
//                                   set)

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app_e2e/two_people.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_app::testing {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;

constexpr const char* ID_A = "111-222-333";
constexpr const char* PASSWORD_A = "cycles-A-2026";
constexpr const char* ID_B = "444-555-666";
constexpr const char* PASSWORD_B = "cycles-B-2026";

// What one process holds.
struct Held {
  int descriptors = 0;
  int threads = 0;
  // SysV segments it created, and descriptors of POSIX or memfd shared memory.
  int shared_memory = 0;

  Held& operator+=(const Held& other) {
    descriptors += other.descriptors;
    threads += other.threads;
    shared_memory += other.shared_memory;
    return *this;
  }
};

int entries(const std::string& folder) {
  int count = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    (void)entry;
    ++count;
  }
  return count;
}

Held held_by(pid_t pid, int sysv_segments) {
  Held held;
  const std::string proc = "/proc/" + std::to_string(pid);
  held.descriptors = entries(proc + "/fd");
  held.threads = entries(proc + "/task");
  held.shared_memory = sysv_segments;
  std::error_code ignored;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ignored)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ignored).string();
    if (target.starts_with("/dev/shm/") || target.starts_with("/memfd:"))
      ++held.shared_memory;
  }
  return held;
}

// The children of `pid`: the page's web and network processes.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child = 0; in >> child;)
      found.push_back(child);
  }
  return found;
}

// The program itself: `pid`, or the descendant that runs it when a profiler started it.
pid_t program_in(pid_t pid) {
  std::error_code ignored;
  const std::string exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored)
          .filename()
          .string();
  if (exe == "remote-desktop-app")
    return pid;
  for (pid_t child : children_of(pid)) {
    if (const pid_t found = program_in(child))
      return found;
  }
  return 0;
}

// VmRSS and RssAnon of /proc/<pid>/status, in KiB.
struct Memory {
  long rss = 0;
  long anon = 0;
};

Memory memory_of(pid_t pid) {
  Memory memory;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  long value = 0;
  while (in >> name) {
    if (name == "VmRSS:" && in >> value)
      memory.rss = value;
    else if (name == "RssAnon:" && in >> value)
      memory.anon = value;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return memory;
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

class SessionCycles : public TwoPeopleTest {
 protected:
  std::map<std::string, Memory> memory() {
    std::map<std::string, Memory> now;
    for (Person* person : {&a_, &b_})
      now[person->name] = memory_of(program_in(person->program->pid()));
    return now;
  }

  static void print_memory(const char* when, const std::map<std::string, Memory>& memory) {
    std::printf("%s:", when);
    for (const auto& [name, m] : memory)
      std::printf("  %s rss %.1f MiB anon %.1f MiB", name.c_str(), mib(m.rss), mib(m.anon));
    std::printf("\n");
    std::fflush(stdout);
  }

  std::map<std::string, Held> sample() {
    std::map<std::string, Held> now;
    for (Person* person : {&a_, &b_}) {
      const pid_t program = program_in(person->program->pid());
      now[person->name] = held_by(program, shm_segments_of(program));
      Held pages;
      for (pid_t child : children_of(program))
        pages += held_by(child, shm_segments_of(child));
      now[person->name + "'s page"] = pages;
    }
    return now;
  }
};

TEST_F(SessionCycles, FiftyCyclesLeaveNothingBehind) {
  const std::string asked = environment("RD_CYCLES");
  const int cycles = asked.empty() ? 50 : std::atoi(asked.c_str());
  // Both set their passwords before: no set-password block comes late and moves B's fields.
  give_identity(a_, ID_A, PASSWORD_A);
  give_identity(b_, ID_B, PASSWORD_B);
  const std::string heaptrack = environment("RD_HEAPTRACK");
  start(a_, heaptrack.empty() ? std::vector<std::string>{}
                              : std::vector<std::string>{"heaptrack", "-o", heaptrack});
  start(b_);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_for(a_, shows_connection_screen, "the connection screen", EVENT_DEADLINE))
      << failure_;
  ASSERT_TRUE(wait_for(b_, shows_connection_screen, "the connection screen", EVENT_DEADLINE))
      << failure_;
  ASSERT_TRUE(registered(ID_A, EVENT_DEADLINE)) << outputs();

  const std::map<std::string, Memory> idle = memory();
  print_memory("idle", idle);
  std::map<std::string, Memory> final_memory = idle;
  std::vector<std::map<std::string, Held>> samples;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    view(b_, ID_A, PASSWORD_A);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_for(b_, shows_remote_view, "the remote view", EVENT_DEADLINE)) << failure_;
    ASSERT_TRUE(wait_for(a_, shows_sharing_panel, "the sharing panel", EVENT_DEADLINE)) << failure_;
    ASSERT_TRUE(click_accent(b_, 0, 44)) << "no Отключиться";
    ASSERT_TRUE(wait_for(b_, shows_connection_screen, "the connection screen", EVENT_DEADLINE))
        << failure_;
    ASSERT_TRUE(wait_for(a_, shows_connection_screen, "the connection screen", EVENT_DEADLINE))
        << failure_;
    // A's page mounts anew and goes online again.
    ASSERT_TRUE(registered(ID_A, EVENT_DEADLINE)) << outputs();
    samples.push_back(sample());
    final_memory = memory();
    const std::string done = "cycle " + std::to_string(cycle) + " done";
    print_memory(done.c_str(), final_memory);
  }

  std::printf("\n%-12s %34s %34s\n", "process", "rss MiB (idle -> final, x idle)",
              "anon MiB (idle -> final, x idle)");
  for (const auto& [name, before] : idle) {
    const Memory& after = final_memory.at(name);
    const auto column = [](long a, long b) {
      char text[64];
      std::snprintf(text, sizeof text, "%.1f -> %.1f, %.2fx", mib(a), mib(b),
                    a > 0 ? static_cast<double>(b) / static_cast<double>(a) : 0.0);
      return std::string(text);
    };
    std::printf("%-12s %34s %34s\n", name.c_str(), column(before.rss, after.rss).c_str(),
                column(before.anon, after.anon).c_str());
  }

  // From the first cycle's end, after the one-off start-up of the session machinery.
  const std::map<std::string, Held>& first = samples.front();
  const std::map<std::string, Held>& last = samples.back();
  const double span = static_cast<double>(samples.size() - 1);
  std::printf("\n%-12s %28s %28s %28s\n", "process", "descriptors (1st, last, /cycle)",
              "threads (1st, last, /cycle)", "shared memory (1st, last, /cycle)");
  for (const auto& [name, start_held] : first) {
    const Held& end_held = last.at(name);
    const auto column = [&](int a, int b) {
      char text[64];
      std::snprintf(text, sizeof text, "%d, %d, %+.2f", a, b, span > 0 ? (b - a) / span : 0.0);
      return std::string(text);
    };
    std::printf("%-12s %28s %28s %28s\n", name.c_str(),
                column(start_held.descriptors, end_held.descriptors).c_str(),
                column(start_held.threads, end_held.threads).c_str(),
                column(start_held.shared_memory, end_held.shared_memory).c_str());
  }
  close_both();
}

}  // namespace
}  // namespace remote_desktop_app::testing
