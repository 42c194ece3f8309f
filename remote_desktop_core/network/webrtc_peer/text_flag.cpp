#include "remote_desktop_core/network/webrtc_peer/text_flag.hpp"

#include <gst/sctp/sctpreceivemeta.h>

#include <optional>
#include <string_view>

namespace remote_desktop_core::network::webrtc_peer {
namespace {

// The binary payload protocol identifier that stands beside a text one (RFC 8831; 54 and 52 are
// the deprecated partial ones, which webrtcbin reads as whole messages too).
std::optional<guint32> binary_twin(guint32 ppid) {
  switch (ppid) {
    case 51:  // WebRTC String
      return 53;
    case 54:  // WebRTC String Partial
      return 52;
    case 57:  // WebRTC String Empty
      return 56;
    default:
      return std::nullopt;
  }
}

GstPadProbeReturn on_message(GstPad*, GstPadProbeInfo* info, gpointer) noexcept {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const GstSctpReceiveMeta* meta = gst_sctp_buffer_get_receive_meta(buffer);
  const std::optional<guint32> binary =
      meta != nullptr ? binary_twin(meta->ppid) : std::optional<guint32>{};
  if (!binary)
    return GST_PAD_PROBE_OK;
  // A copy only when someone else holds the message too.
  buffer = gst_buffer_make_writable(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  gst_sctp_buffer_get_receive_meta(buffer)->ppid = *binary;
  return GST_PAD_PROBE_OK;
}

// One source pad per SCTP stream, added before the stream's first message is pushed on it.
void on_pad_added(GstElement*, GstPad* pad, gpointer) noexcept {
  if (GST_PAD_IS_SRC(pad))
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_message, nullptr, nullptr);
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer) noexcept {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory != nullptr && std::string_view(GST_OBJECT_NAME(factory)) == "sctpdec")
    g_signal_connect(element, "pad-added", G_CALLBACK(on_pad_added), nullptr);
}

}  // namespace

void ignore_text_flag(GstElement* webrtcbin) {
  g_signal_connect(webrtcbin, "deep-element-added", G_CALLBACK(on_element_added), nullptr);
}

}  // namespace remote_desktop_core::network::webrtc_peer
