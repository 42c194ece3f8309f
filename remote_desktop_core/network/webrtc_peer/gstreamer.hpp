#pragma once

// GStreamer glue private to the WebRTC wrapper: process-wide initialisation and one RAII owner
// per kind of C object the wrapper creates. Nothing outside network/ includes this.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <string>

namespace remote_desktop_core::network::webrtc_peer {

// Initialises GStreamer once per process. Its own logging stays off unless GST_DEBUG is set
// when this first runs.
void ensure_gstreamer();

template <auto Free>
struct CFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <class T>
using GstPtr = std::unique_ptr<T, CFree<gst_object_unref>>;
template <class T>
using GObjectPtr = std::unique_ptr<T, CFree<g_object_unref>>;
using GCharPtr = std::unique_ptr<gchar, CFree<g_free>>;
using GErrorPtr = std::unique_ptr<GError, CFree<g_error_free>>;
using GBytesPtr = std::unique_ptr<GBytes, CFree<g_bytes_unref>>;
using StructurePtr = std::unique_ptr<GstStructure, CFree<gst_structure_free>>;
using PromisePtr = std::unique_ptr<GstPromise, CFree<gst_promise_unref>>;
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, CFree<gst_sdp_message_free>>;
using DescriptionPtr =
    std::unique_ptr<GstWebRTCSessionDescription, CFree<gst_webrtc_session_description_free>>;
using IteratorPtr = std::unique_ptr<GstIterator, CFree<gst_iterator_free>>;
using EnumClassPtr = std::unique_ptr<GEnumClass, CFree<g_type_class_unref>>;
// A GValue on the stack is owned through GLib's own cleanup: g_auto(GValue) value = G_VALUE_INIT.

// The message of a GError, or `fallback` when there is none.
std::string error_text(const GError* error, const char* fallback);

}  // namespace remote_desktop_core::network::webrtc_peer
