#include "remote_desktop_core/network/webrtc_peer/webrtcbin.hpp"

#include <cstring>
#include <utility>

namespace remote_desktop_core::network::webrtc_peer {
namespace {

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
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr &&
            std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "sctpenc") == 0) {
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
