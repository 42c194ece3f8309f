#include "remote_desktop_core/network/webrtc_peer/webrtcbin.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "remote_desktop_core/network/webrtc_peer/c_boundary.hpp"
#include "remote_desktop_core/network/webrtc_peer/dtls_certificate.hpp"
#include "remote_desktop_core/network/webrtc_peer/local_addresses.hpp"
#include "remote_desktop_core/network/webrtc_peer/text_flag.hpp"

namespace remote_desktop_core::network::webrtc_peer {
namespace {

bool made_by(GstElement* element, const char* factory_name) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory != nullptr &&
         std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), factory_name) == 0;
}

// webrtcbin 1.22 gives every connection of the process the same RSA certificate, the one its
// DTLS decoder generates at first use, and has no property for another. Each DTLS transport's
// decoder is handed the connection's own as it joins webrtcbin, on the thread that builds the
// transport: before webrtcbin reads the certificate for the SDP's fingerprint and before DTLS
// starts. Setting the property is all this does. No upstream report found; the same
// a=fingerprint in the descriptions of two connections of one process shows it.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer pem) noexcept {
  if (made_by(element, "dtlssrtpdec")) {
    g_object_set(element, "pem", static_cast<const std::string*>(pem)->c_str(), nullptr);
  }
}

void release_pem(gpointer pem, GClosure*) noexcept {
  delete static_cast<std::string*>(pem);
}

// Bus messages are not watched; dropped messages must be released here or every pipeline leaks.
GstBusSyncReply drop_message(GstBus*, GstMessage* message, gpointer) noexcept {
  gst_message_unref(message);
  return GST_BUS_DROP;
}

error::Result<void> configure_ice(GstElement* webrtcbin, const IceConfig& ice,
                                  const std::vector<std::string>& local_addresses) {
  if (!ice.stun_server.empty()) {
    g_object_set(webrtcbin, "stun-server", ice.stun_server.c_str(), nullptr);
  }
  for (const TurnServer& turn : ice.turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtcbin, "add-turn-server", turn.uri.c_str(), &added);
    if (!added) {
      return error::CoreError::network("Failed to create peer connection: TURN server " + turn.url +
                                       " refused (user name and credential required)");
    }
  }
  GstPtr<GstObject> agent_owner;
  {
    GstObject* ice_object = nullptr;
    g_object_get(webrtcbin, "ice-agent", &ice_object, nullptr);
    agent_owner.reset(ice_object);
  }
  if (!agent_owner) {
    return error::CoreError::network(
        "Failed to create peer connection: webrtcbin has no ICE agent");
  }
  GObjectPtr<GObject> nice_agent;
  {
    GObject* agent = nullptr;
    g_object_get(agent_owner.get(), "agent", &agent, nullptr);
    nice_agent.reset(agent);
  }
  if (nice_agent) {
    // libnice's UPnP probing costs about 200 ms per connection and sends multicast. TCP
    // candidates (RFC 6544) are not gathered: a data channel between two hosts is set up over
    // UDP, and TURN over TCP, which relays UDP, does not need them.
    g_object_set(nice_agent.get(), "upnp", FALSE, "ice-tcp", FALSE, nullptr);
  }
  // Named addresses, or those of our own choice: libnice's own also hold IPv6 link-local ones.
  const std::vector<std::string> addresses =
      local_addresses.empty() ? usable_local_addresses() : local_addresses;
  for (const std::string& address : addresses) {
    gboolean added = FALSE;
    g_signal_emit_by_name(agent_owner.get(), "add-local-ip-address", address.c_str(), &added);
    if (!added) {
      return error::CoreError::network("Failed to create peer connection: local address " +
                                       address + " refused");
    }
  }
  return {};
}

struct PromiseDone {
  std::function<void(bool, StructurePtr)> done;
  bool called = false;
};

// Runs once the promise is settled, outside its lock, so asking for the result does not wait.
// A failing `done` loses the reply: its waiter then finds the promise unanswered.
void on_promise_changed(GstPromise* promise, gpointer data) noexcept {
  auto* state = static_cast<PromiseDone*>(data);
  if (state->called) {
    return;
  }
  state->called = true;
  run_guarded(
      "promise", "dropping its reply",
      [&] {
        if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
          state->done(false, nullptr);
          return;
        }
        const GstStructure* reply = gst_promise_get_reply(promise);
        state->done(true, StructurePtr(reply != nullptr ? gst_structure_copy(reply) : nullptr));
      },
      [] {});
}

void on_promise_freed(gpointer data) noexcept {
  auto* state = static_cast<PromiseDone*>(data);
  if (!state->called) {
    run_guarded(
        "promise", "dropping its reply", [&] { state->done(false, nullptr); }, [] {});
  }
  delete state;
}

}  // namespace

error::Result<Webrtcbin> make_webrtcbin(const IceConfig& ice,
                                        const std::vector<std::string>& local_addresses) {
  ensure_gstreamer();
  Webrtcbin bin;
  bin.pipeline.reset(gst_pipeline_new(nullptr));
  if (!bin.pipeline) {
    return error::CoreError::network("Failed to create peer connection: no pipeline");
  }
  // A new pipeline is floating; make that reference ours.
  gst_object_ref_sink(bin.pipeline.get());
  GstElement* webrtcbin = gst_element_factory_make("webrtcbin", nullptr);
  if (webrtcbin == nullptr) {
    return error::CoreError::network(
        "Failed to create peer connection: GStreamer element webrtcbin is not installed");
  }
  gst_bin_add(GST_BIN(bin.pipeline.get()), webrtcbin);
  bin.element = webrtcbin;
  error::Result<DtlsCertificate> certificate = make_dtls_certificate();
  if (certificate.has_error()) {
    return certificate.error();
  }
  bin.fingerprint = std::move(certificate->fingerprint);
  g_signal_connect_data(webrtcbin, "deep-element-added", G_CALLBACK(on_element_added),
                        new std::string(std::move(certificate->pem)), release_pem, GConnectFlags{});
  ignore_text_flag(webrtcbin);
  {
    GstPtr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(bin.pipeline.get())));
    gst_bus_set_sync_handler(bus.get(), drop_message, nullptr, nullptr);
  }
  if (auto configured = configure_ice(webrtcbin, ice, local_addresses); configured.has_error()) {
    return configured.error();
  }
  if (gst_element_set_state(bin.pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return error::CoreError::network("Failed to create peer connection: webrtcbin does not start");
  }
  return bin;
}

void warm_up_stack() {
  ensure_gstreamer();
  GstPtr<GstElement> decoder(gst_element_factory_make("dtlsdec", nullptr));
  // A new element is floating; make that reference ours.
  if (decoder) {
    gst_object_ref_sink(decoder.get());
  }
}

GstPromise* promise_to(std::function<void(bool replied, StructurePtr reply)> done) {
  return gst_promise_new_with_change_func(on_promise_changed, new PromiseDone{std::move(done)},
                                          on_promise_freed);
}

std::optional<std::string> reply_error(bool replied, const GstStructure* reply) {
  if (!replied) {
    return "webrtcbin did not answer";
  }
  if (reply == nullptr || !gst_structure_has_field(reply, "error")) {
    return std::nullopt;
  }
  GError* raw = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
  GErrorPtr error(raw);
  return error_text(error.get(), "webrtcbin reported an error without text");
}

void complete_local_description(GstSDPMessage* sdp, std::size_t max_message_size,
                                const std::string& fingerprint) {
  const auto trickle = [](const GstSDPAttribute* attribute) {
    return g_strcmp0(attribute->key, "ice-options") == 0 &&
           g_strcmp0(attribute->value, "trickle") == 0;
  };
  for (guint a = gst_sdp_message_attributes_len(sdp); a-- > 0;) {
    if (trickle(gst_sdp_message_get_attribute(sdp, a))) {
      gst_sdp_message_remove_attribute(sdp, a);
    }
  }
  const std::string size = std::to_string(max_message_size);
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    // The message's own media, changed in place as webrtcbin itself does.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      if (trickle(attribute)) {
        gst_sdp_media_remove_attribute(media, a);
      } else if (g_strcmp0(attribute->key, "fingerprint") == 0) {
        GstSDPAttribute ours{};
        gst_sdp_attribute_set(&ours, "fingerprint", fingerprint.c_str());
        gst_sdp_media_replace_attribute(media, a, &ours);
      }
    }
    if (gst_sdp_media_formats_len(media) == 1 &&
        g_strcmp0(gst_sdp_media_get_format(media, 0), "webrtc-datachannel") == 0 &&
        gst_sdp_media_get_attribute_val(media, "max-message-size") == nullptr) {
      gst_sdp_media_add_attribute(media, "max-message-size", size.c_str());
    }
  }
}

std::optional<std::uint64_t> sctp_max_message_size(GstElement* webrtcbin) {
  GstWebRTCSCTPTransport* raw = nullptr;
  g_object_get(webrtcbin, "sctp-transport", &raw, nullptr);
  GstPtr<GstWebRTCSCTPTransport> transport(raw);
  if (!transport) {
    return std::nullopt;
  }
  guint64 size = 0;
  g_object_get(transport.get(), "max-message-size", &size, nullptr);
  return size;
}

std::optional<std::string> local_description(GstElement* webrtcbin) {
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(webrtcbin, "local-description", &raw, nullptr);
  DescriptionPtr description(raw);
  if (!description || description->sdp == nullptr) {
    return std::nullopt;
  }
  GCharPtr text(gst_sdp_message_as_text(description->sdp));
  return std::string(text.get());
}

namespace {

// Every object that `iterator` yields, each with a reference of ours; starts over when the
// underlying list changes.
template <class T>
std::vector<GstPtr<T>> take_all(IteratorPtr iterator) {
  std::vector<GstPtr<T>> objects;
  g_auto(GValue) value = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(iterator.get(), &value)) {
      case GST_ITERATOR_OK:
        objects.emplace_back(static_cast<T*>(g_value_dup_object(&value)));
        g_value_reset(&value);
        break;
      case GST_ITERATOR_RESYNC:
        objects.clear();
        gst_iterator_resync(iterator.get());
        break;
      default:
        more = false;
        break;
    }
  }
  return objects;
}

std::vector<GstPtr<GstPad>> sink_pads_of(GstElement* element) {
  return take_all<GstPad>(IteratorPtr(gst_element_iterate_sink_pads(element)));
}

// The nick of an enum property's current value, such as "connected".
std::string enum_nick(GObject* object, const char* property) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), property);
  if (spec == nullptr || !G_IS_PARAM_SPEC_ENUM(spec)) {
    return {};
  }
  g_auto(GValue) value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  g_object_get_property(object, property, &value);
  const EnumClassPtr klass(static_cast<GEnumClass*>(g_type_class_ref(spec->value_type)));
  if (const GEnumValue* known = g_enum_get_value(klass.get(), g_value_get_enum(&value))) {
    return known->value_nick;
  }
  return {};
}

// A DTLS record starts with its content type, 21 for an alert: after the EOS the encoder sends
// no other record.
constexpr guint8 DTLS_ALERT_RECORD = 21;

// Counts the alerts that leave the encoders; webrtcbin's threads write, the closing thread
// waits.
struct AlertCount {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t seen = 0;
};

GstPadProbeReturn on_dtls_output(GstPad*, GstPadProbeInfo* info, gpointer data) noexcept {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  guint8 type = 0;
  if (buffer != nullptr && gst_buffer_extract(buffer, 0, &type, 1) == 1 &&
      type == DTLS_ALERT_RECORD) {
    AlertCount& count = **static_cast<std::shared_ptr<AlertCount>*>(data);
    std::lock_guard lock(count.mutex);
    ++count.seen;
    count.changed.notify_all();
  }
  return GST_PAD_PROBE_OK;
}

void release_alert_count(gpointer data) noexcept {
  delete static_cast<std::shared_ptr<AlertCount>*>(data);
}

}  // namespace

std::vector<GstPtr<GstElement>> elements_of(GstElement* bin, const char* factory) {
  std::vector<GstPtr<GstElement>> found =
      take_all<GstElement>(IteratorPtr(gst_bin_iterate_recurse(GST_BIN(bin))));
  std::erase_if(found, [factory](const GstPtr<GstElement>& element) {
    return !made_by(element.get(), factory);
  });
  return found;
}

std::size_t close_dtls(GstElement* webrtcbin, std::chrono::milliseconds timeout) {
  auto count = std::make_shared<AlertCount>();
  std::vector<std::pair<GstPtr<GstPad>, gulong>> probes;
  std::size_t sent = 0;
  for (const GstPtr<GstElement>& encoder : elements_of(webrtcbin, "dtlsenc")) {
    // Before the handshake has finished there is no connection to close.
    if (enum_nick(G_OBJECT(encoder.get()), "connection-state") != "connected") {
      continue;
    }
    GstPtr<GstPad> output(gst_element_get_static_pad(encoder.get(), "src"));
    if (!output) {
      continue;
    }
    const gulong probe =
        gst_pad_add_probe(output.get(), GST_PAD_PROBE_TYPE_BUFFER, on_dtls_output,
                          new std::shared_ptr<AlertCount>(count), release_alert_count);
    probes.emplace_back(std::move(output), probe);
    // dtlsenc answers an EOS on its input with close_notify, queued behind what it had.
    for (const GstPtr<GstPad>& input : sink_pads_of(encoder.get())) {
      if (gst_pad_send_event(input.get(), gst_event_new_eos())) {
        ++sent;
        break;
      }
    }
  }
  std::size_t seen = 0;
  {
    std::unique_lock lock(count->mutex);
    count->changed.wait_for(lock, timeout, [&] { return count->seen >= sent; });
    seen = std::min(count->seen, sent);
  }
  for (auto& [pad, probe] : probes) {
    gst_pad_remove_probe(pad.get(), probe);
  }
  return seen;
}

std::size_t flush_sctp_encoders(GstElement* webrtcbin) {
  std::size_t flushed = 0;
  for (const GstPtr<GstElement>& encoder : elements_of(webrtcbin, "sctpenc")) {
    for (const GstPtr<GstPad>& pad : sink_pads_of(encoder.get())) {
      gst_pad_send_event(pad.get(), gst_event_new_flush_start());
      ++flushed;
    }
  }
  return flushed;
}

void tear_down(Webrtcbin bin) {
  if (!bin.pipeline) {
    return;
  }
  flush_sctp_encoders(bin.element);
  gst_element_set_state(bin.pipeline.get(), GST_STATE_NULL);
  bin.element = nullptr;
  bin.pipeline.reset();
}

}  // namespace remote_desktop_core::network::webrtc_peer
