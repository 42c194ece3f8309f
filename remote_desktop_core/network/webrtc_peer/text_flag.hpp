#pragma once

#include <gst/gst.h>

namespace remote_desktop_core::network::webrtc_peer {

// Makes webrtcbin hand a message that the peer flags as text to its channel as a binary one,
// with all its bytes, since the peer protocol reads a message's bytes whatever its flag:
// webrtcbin 1.22 emits a text message as a C string, copied up to its first NUL byte
// (g_strndup in webrtcdatachannel.c), so that a size check and a decoder after it would see only
// the head of a message with a NUL in it. As webrtcbin's SCTP decoder hands each message on, its
// payload protocol identifier is turned from text into binary, before the channel reads it. Once
// per webrtcbin, before its descriptions are set; any thread.
void ignore_text_flag(GstElement* webrtcbin);

}  // namespace remote_desktop_core::network::webrtc_peer
