#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/decode/video_decoder.hpp"
#include "remote_desktop_core/encode/video_encoder.hpp"
#include "remote_desktop_core/runtime/channel.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "remote_desktop_core/stream/frame_view.hpp"

namespace remote_desktop_core::stream {

// Starts the viewing side's decode task on `executor`: it takes the received frames from
// `frames`, decodes them with `decoder` (which it owns from now on) and stores every picture in
// the returned view. The view stays readable after the task has ended (closed); aborting the
// task's handle ends it at its next wait. Never fails. `request_key_frame` (the channel
// handler's, may be empty) is called from the task when a picture does not decode.
std::pair<FrameView, runtime::Task> start_frame_view(boost::asio::any_io_executor executor,
                                                     runtime::Receiver<encode::EncodedFrame> frames,
                                                     std::unique_ptr<decode::VideoDecoder> decoder,
                                                     std::function<void()> request_key_frame = {});

// The decode task's body: runs until `frames` is closed and drained, then logs how many pictures
// it decoded; however it ends, it closes the view. Only a picture with no newer frame queued
// behind it is written and stored (as the decoder's planes where it can: converted only when
// read), and only when it differs from the stored one (the view's number counts pictures
// stored). A decoding error is logged and the next frame taken. With `request_key_frame`, a
// decoding error or a non-empty access unit that gives no picture also asks for a key frame and
// makes the task skip every frame up to the next key frame: they refer to the missing picture.
// A sharing side that never answers is waited for KEY_FRAME_WAIT_MS at most (decode::KeyFrameWait).
boost::asio::awaitable<void> run_decode_task(runtime::Receiver<encode::EncodedFrame> frames,
                                             std::unique_ptr<decode::VideoDecoder> decoder,
                                             FrameView view,
                                             std::function<void()> request_key_frame = {});

}  // namespace remote_desktop_core::stream
