#pragma once

// Sends as a peer of another make would: the binary messages that one side's channels send are
// rewritten on their way into its webrtcbin's SCTP encoder, flagged as text or given other bytes
// (longer ones than the send limit lets through, say). Reaches into webrtcbin for its sctpenc.

#include <gst/gst.h>
#include <gst/sctp/sctpsendmeta.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "remote_desktop_core/network/webrtc_peer/gstreamer.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtcbin.hpp"

namespace remote_desktop_core::network::webrtc_peer::testing {

class SentMessageRewrite {
 public:
  // The payload protocol identifier of a text message (RFC 8831); binary ones are 53.
  static constexpr guint32 TEXT = 51;
  static constexpr guint32 BINARY = 53;

  // From now on, until it is destroyed, on the channels of `webrtcbin`, which are open.
  explicit SentMessageRewrite(GstElement* webrtcbin) {
    for (const GstPtr<GstElement>& encoder : elements_of(webrtcbin, "sctpenc")) {
      gst_element_foreach_sink_pad(
          encoder.get(),
          [](GstElement*, GstPad* pad, gpointer self) -> gboolean {
            auto& rewrite = *static_cast<SentMessageRewrite*>(self);
            rewrite.probes_.emplace_back(
                GST_PAD(gst_object_ref(pad)),
                gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &SentMessageRewrite::on_buffer,
                                  &rewrite, nullptr));
            return TRUE;
          },
          this);
    }
  }
  ~SentMessageRewrite() {
    for (auto& [pad, probe] : probes_) {
      gst_pad_remove_probe(pad, probe);
      gst_object_unref(pad);
    }
  }
  SentMessageRewrite(const SentMessageRewrite&) = delete;
  SentMessageRewrite& operator=(const SentMessageRewrite&) = delete;

  bool found_encoder() const { return !probes_.empty(); }

  // The next binary message sent that has no identifier of its own yet goes with `ppid`: one
  // call per message, since the messages reach the encoder later, on GStreamer's thread.
  void flag_next_as(guint32 ppid) {
    const std::lock_guard lock(mutex_);
    ppids_.push_back(ppid);
  }

  // The next binary message sent goes with these bytes instead of its own.
  void replace_next(std::vector<std::uint8_t> bytes) {
    const std::lock_guard lock(mutex_);
    replacement_ = std::move(bytes);
  }

 private:
  static GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto& rewrite = *static_cast<SentMessageRewrite*>(self);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstSctpSendMeta* meta = gst_sctp_buffer_get_send_meta(buffer);
    if (meta == nullptr || meta->ppid != BINARY)
      return GST_PAD_PROBE_OK;  // the channel's own control messages
    const std::lock_guard lock(rewrite.mutex_);
    if (rewrite.replacement_) {
      GstBuffer* replaced =
          gst_buffer_new_memdup(rewrite.replacement_->data(), rewrite.replacement_->size());
      gst_sctp_buffer_add_send_meta(replaced, meta->ppid, meta->ordered, meta->pr, meta->pr_param);
      rewrite.replacement_.reset();
      gst_buffer_unref(buffer);
      buffer = replaced;
    } else {
      buffer = gst_buffer_make_writable(buffer);
    }
    if (!rewrite.ppids_.empty()) {
      gst_sctp_buffer_get_send_meta(buffer)->ppid = rewrite.ppids_.front();
      rewrite.ppids_.pop_front();
    }
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
  }

  std::vector<std::pair<GstPad*, gulong>> probes_;
  std::mutex mutex_;
  std::deque<guint32> ppids_;
  std::optional<std::vector<std::uint8_t>> replacement_;
};

}  // namespace remote_desktop_core::network::webrtc_peer::testing
