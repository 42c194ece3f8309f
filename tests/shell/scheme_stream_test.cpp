#include <algorithm>
#include <cstdint>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "remote_desktop_app/shell/scheme_response.hpp"

namespace remote_desktop_app::shell {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 31 % 251);
  return bytes;
}

struct Reading {
  std::vector<std::uint8_t> data;
  gsize largest = 0;
};

// Reads the stream to its end as WebKit does, 8 KiB asked at a time, synchronously or through the
// asynchronous calls on a main context of its own.
Reading read_all(GInputStream* stream, bool async) {
  Reading out;
  std::uint8_t buffer[8192];
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  for (;;) {
    gssize n = 0;
    if (async) {
      GAsyncResult* result = nullptr;
      g_input_stream_read_async(
          stream, buffer, sizeof buffer, G_PRIORITY_DEFAULT, nullptr,
          [](GObject*, GAsyncResult* r, gpointer data) {
            *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(r));
          },
          &result);
      while (result == nullptr)
        g_main_context_iteration(context, TRUE);
      n = g_input_stream_read_finish(stream, result, nullptr);
      g_object_unref(result);
    } else {
      n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    }
    EXPECT_GE(n, 0);
    if (n <= 0)
      break;
    out.largest = std::max(out.largest, static_cast<gsize>(n));
    out.data.insert(out.data.end(), buffer, buffer + n);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return out;
}

// A body read in requests of 8 KiB arrives whole and in order, no read above the bound that keeps
// WebKit's message between its processes inline.
TEST(SchemeBodyStreamTest, GivesTheWholeBodyInReadsBelowTheInlineBound) {
  const std::size_t sizes[] = {0, 1, SCHEME_READ_BYTES, SCHEME_READ_BYTES + 1, 300016};
  for (const bool async : {false, true}) {
    for (const std::size_t size : sizes) {
      const std::vector<std::uint8_t> body = pattern(size);
      GBytes* bytes = g_bytes_new(body.data(), body.size());
      GInputStream* stream = scheme_body_stream(bytes);
      g_bytes_unref(bytes);
      const Reading read = read_all(stream, async);
      g_object_unref(stream);
      EXPECT_EQ(read.data, body) << size << (async ? " async" : " sync");
      EXPECT_LE(read.largest, SCHEME_READ_BYTES) << size << (async ? " async" : " sync");
    }
  }
}

}  // namespace
}  // namespace remote_desktop_app::shell
