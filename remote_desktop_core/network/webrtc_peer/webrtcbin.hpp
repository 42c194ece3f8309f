#pragma once

// The webrtcbin element and the GStreamer calls the wrapper makes on it. Functions here are
// plain C glue: they never run our logic from a GStreamer thread, they only hand results to a
// callback that the caller supplies.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "remote_desktop_core/error/core_error.hpp"
#include "remote_desktop_core/network/webrtc_peer/gstreamer.hpp"
#include "remote_desktop_core/network/webrtc_peer/ice_config.hpp"

namespace remote_desktop_core::network::webrtc_peer {

// A pipeline that holds one webrtcbin; the pipeline owns the element.
struct Webrtcbin {
  GstPtr<GstElement> pipeline;
  GstElement* element = nullptr;
  // Of the connection's own DTLS certificate, as its descriptions must give it.
  std::string fingerprint;
};

// A playing pipeline with one webrtcbin that uses these ICE servers and gathers UDP host
// candidates on `local_addresses`, or when there are none on usable_local_addresses(), with a DTLS
// certificate of its own. Fails with webrtcbin's, OpenSSL's or our own text.
error::Result<Webrtcbin> make_webrtcbin(const IceConfig& ice,
                                        const std::vector<std::string>& local_addresses);

// Initialises GStreamer and makes and drops one DTLS decoder, whose first instance in the process
// generates webrtcbin's default certificate. Blocks.
void warm_up_stack();

// A promise whose outcome is handed to `done` on whichever thread settles it, exactly once:
// whether it was answered, and a copy of the reply (webrtcbin answers some calls with none).
GstPromise* promise_to(std::function<void(bool replied, StructurePtr reply)> done);

// What went wrong according to a promise's outcome: the reply's "error" field, or a text of
// ours for a promise that was never answered. Nothing when the call succeeded.
std::optional<std::string> reply_error(bool replied, const GstStructure* reply);

// Writes into a description of ours what webrtcbin 1.22 does not: a=max-message-size (RFC 8841)
// on the data channel's section, without which the peer takes 65,536 bytes for the largest
// message we read; no a=ice-options:trickle, since candidates are never trickled and every
// description is complete; and the certificate's `fingerprint`, since webrtcbin takes its own
// over the PEM text of certificate and key together. No upstream report found for any of the
// three; each shows in the SDP text that webrtcbin 1.22 (Debian 12's) creates.
void complete_local_description(GstSDPMessage* sdp, std::size_t max_message_size,
                                const std::string& fingerprint);

// The largest message webrtcbin lets a channel send, from the negotiated descriptions; nothing
// before the data channel's transport exists.
std::optional<std::uint64_t> sctp_max_message_size(GstElement* webrtcbin);

// The SDP text of webrtcbin's current local description, if it has one.
std::optional<std::string> local_description(GstElement* webrtcbin);

// The elements inside `bin`, at any depth, made by the factory `factory`: webrtcbin's internal
// elements are found this way, so a GStreamer upgrade that renames one finds none.
std::vector<GstPtr<GstElement>> elements_of(GstElement* bin, const char* factory);

// Sends the DTLS close_notify alert on every connected DTLS transport of `webrtcbin` and waits,
// at most `timeout` in all, until each alert has left the DTLS encoder for the network: the
// peer then knows at once that the connection is over, whereas stopping the pipeline alone tells
// it nothing. Returns the number of alerts that went out. Blocks (never on a runtime worker or a
// GStreamer thread).
std::size_t close_dtls(GstElement* webrtcbin, std::chrono::milliseconds timeout);

// Setting a pipeline to NULL blocks for minutes while webrtcbin's sctpenc waits for room in a
// full SCTP send buffer. A FLUSH_START on sctpenc's sink pads releases that wait. sctpenc is an
// internal element of webrtcbin, found by its factory name: returns the number of pads flushed,
// so a GStreamer upgrade that renames or restructures it shows as 0.
std::size_t flush_sctp_encoders(GstElement* webrtcbin);

// Flushes sctpenc, stops the pipeline and releases it. Blocks (never call it on a runtime worker or
// from a GStreamer callback).
void tear_down(Webrtcbin bin);

}  // namespace remote_desktop_core::network::webrtc_peer
