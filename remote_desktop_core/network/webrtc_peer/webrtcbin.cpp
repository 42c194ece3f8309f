#include "remote_desktop_core/network/webrtc_peer/webrtcbin.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "remote_desktop_core/network/webrtc_peer/dtls_certificate.hpp"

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
// starts. Setting the property is all this does.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer pem) {
  if (made_by(element, "dtlssrtpdec")) {
    g_object_set(element, "pem", static_cast<const std::string*>(pem)->c_str(), nullptr);
  }
}

void release_pem(gpointer pem, GClosure*) {
  delete static_cast<std::string*>(pem);
}

// Bus messages are not watched; dropped messages must be released here or every pipeline leaks.
GstBusSyncReply drop_message(GstBus*, GstMessage* message, gpointer) {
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
  // libnice's UPnP probing costs about 200 ms per connection and sends multicast.
  GObjectPtr<GObject> nice_agent;
  {
    GObject* agent = nullptr;
    g_object_get(agent_owner.get(), "agent", &agent, nullptr);
    nice_agent.reset(agent);
  }
  if (nice_agent) {
    g_object_set(nice_agent.get(), "upnp", FALSE, nullptr);
  }
  for (const std::string& address : local_addresses) {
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
void on_promise_changed(GstPromise* promise, gpointer data) {
  auto* state = static_cast<PromiseDone*>(data);
  if (state->called) {
    return;
  }
  state->called = true;
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    state->done(false, nullptr);
    return;
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  state->done(true, StructurePtr(reply != nullptr ? gst_structure_copy(reply) : nullptr));
}

void on_promise_freed(gpointer data) {
  auto* state = static_cast<PromiseDone*>(data);
  if (!state->called) {
    state->done(false, nullptr);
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

std::size_t flush_sctp_encoders(GstElement* webrtcbin) {
  std::size_t flushed = 0;
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtcbin));
  GValue element_value = G_VALUE_INIT;
  bool more = true;
  while (more) {
    switch (gst_iterator_next(elements, &element_value)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&element_value));
        if (made_by(element, "sctpenc")) {
          GstIterator* pads = gst_element_iterate_sink_pads(element);
          GValue pad_value = G_VALUE_INIT;
          while (gst_iterator_next(pads, &pad_value) == GST_ITERATOR_OK) {
            gst_pad_send_event(GST_PAD(g_value_get_object(&pad_value)),
                               gst_event_new_flush_start());
            ++flushed;
            g_value_reset(&pad_value);
          }
          g_value_unset(&pad_value);
          gst_iterator_free(pads);
        }
        g_value_reset(&element_value);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(elements);
        break;
      default:
        more = false;
        break;
    }
  }
  g_value_unset(&element_value);
  gst_iterator_free(elements);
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
