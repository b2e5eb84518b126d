#include "native_stream/publisher_sdp.h"

#include <memory>

#include "common/c_deleter.h"
#include "native_stream/capture_loop.h"
#include "native_stream/h264_level.h"

namespace tellura {
namespace {

using CapsPtr = std::unique_ptr<GstCaps, FreeWith<gst_caps_unref>>;

// The id of an "extmap-<id>" caps field that maps `uri`: GStreamer keeps the URI as the field's
// string, or as the second of <direction, uri, attributes> when the line has either of those.
int extmap_field_id(GQuark field, const GValue* value, std::string_view uri) {
    const std::string_view name = g_quark_to_string(field);
    constexpr std::string_view prefix = "extmap-";
    if (!name.starts_with(prefix)) return 0;
    const char* mapped = nullptr;
    if (G_VALUE_HOLDS_STRING(value)) {
        mapped = g_value_get_string(value);
    } else if (GST_VALUE_HOLDS_ARRAY(value) && gst_value_array_get_size(value) == 3) {
        const GValue* second = gst_value_array_get_value(value, 1);
        if (G_VALUE_HOLDS_STRING(second)) mapped = g_value_get_string(second);
    }
    if (mapped == nullptr || uri != mapped) return 0;
    // GStreamer wrote the id with %u from a number it parsed: digits only.
    int id = 0;
    for (const char ch : name.substr(prefix.size())) {
        if (id > 14) return 0;
        id = id * 10 + (ch - '0');
    }
    return id >= 1 && id <= 14 ? id : 0;
}

std::string_view stream_level(std::uint32_t width, std::uint32_t height) {
    return h264_level(width, height, CaptureLoop::frame_rate).hex;
}

}  // namespace

std::string h264_format_parameters(std::uint32_t width, std::uint32_t height) {
    return "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e0" +
           std::string(stream_level(width, height));
}

// The field order matters: webrtcbin writes the fmtp line from the caps in this order.
std::string video_rtp_caps(std::uint32_t width, std::uint32_t height, std::uint32_t ssrc) {
    return "application/x-rtp,media=video,encoding-name=H264,payload=" +
           std::to_string(video_payload_type) +
           ",clock-rate=90000,level-asymmetry-allowed=(string)1,packetization-mode=(string)1,"
           "profile-level-id=(string)42e0" +
           std::string(stream_level(width, height)) +
           ",rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true,extmap-" +
           std::to_string(offered_abs_send_time_id) + "=(string)" + std::string(abs_send_time_uri) +
           ",extmap-" + std::to_string(offered_playout_delay_id) + "=(string)" +
           std::string(playout_delay_uri) + ",ssrc=(uint)" + std::to_string(ssrc);
}

std::size_t count_candidates(const GstSDPMessage& sdp) {
    std::size_t count = 0;
    for (guint i = 0; i < gst_sdp_message_attributes_len(&sdp); ++i) {
        if (g_strcmp0(gst_sdp_message_get_attribute(&sdp, i)->key, "candidate") == 0) ++count;
    }
    for (guint m = 0; m < gst_sdp_message_medias_len(&sdp); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(&sdp, m);
        for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
            if (g_strcmp0(gst_sdp_media_get_attribute(media, i)->key, "candidate") == 0) ++count;
        }
    }
    return count;
}

int answered_extension_id(const GstSDPMessage& sdp, std::string_view uri) {
    for (guint m = 0; m < gst_sdp_message_medias_len(&sdp); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(&sdp, m);
        if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
        // The extmap lines as webrtcbin itself reads them; malformed ones are left out there.
        CapsPtr caps(gst_caps_new_empty_simple("application/x-rtp"));
        if (gst_sdp_media_attributes_to_caps(media, caps.get()) != GST_SDP_OK) continue;
        const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
        for (int i = 0; i < gst_structure_n_fields(s); ++i) {
            const char* name = gst_structure_nth_field_name(s, static_cast<guint>(i));
            const GQuark field = g_quark_from_string(name);
            if (const int id = extmap_field_id(field, gst_structure_id_get_value(s, field), uri)) {
                return id;
            }
        }
    }
    return 0;
}

}  // namespace tellura
