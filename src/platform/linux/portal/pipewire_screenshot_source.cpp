#include "platform/linux/portal/pipewire_screenshot_source.h"

#include <string>
#include <utility>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "common/c_deleter.h"
#include "common/glib_owners.h"
#include "common/log.h"
#include "common/thread_annotations.h"

namespace tellura::platform::portal {
namespace {

using ElementPtr = std::unique_ptr<GstElement, FreeWith<gst_object_unref>>;
using SamplePtr = std::unique_ptr<GstSample, FreeWith<gst_sample_unref>>;
using MessagePtr = std::unique_ptr<GstMessage, FreeWith<gst_message_unref>>;
using BusPtr = std::unique_ptr<GstBus, FreeWith<gst_object_unref>>;

CaptureError failed(std::string detail) {
    return CaptureError{CaptureErrorKind::failed, std::move(detail)};
}

// A sample whose buffer stays mapped for reading as long as it is held.
class MappedSample {
public:
    MappedSample() = default;
    MappedSample(const MappedSample&) = delete;
    MappedSample& operator=(const MappedSample&) = delete;
    ~MappedSample() { reset(); }

    // Takes `sample`; fails when its buffer or format cannot be read.
    Result<Ok, std::string> take(SamplePtr sample) {
        reset();
        GstVideoInfo info;
        if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample.get()))) {
            return fail(std::string("a picture without video caps"));
        }
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        if (buffer == nullptr || !gst_buffer_map(buffer, &map_, GST_MAP_READ)) {
            return fail(std::string("a picture whose buffer cannot be read"));
        }
        image_ =
            BgraImage{map_.data, static_cast<std::uint32_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)),
                      static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&info)),
                      static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&info))};
        buffer_ = buffer;
        sample_ = std::move(sample);
        return Ok{};
    }

    bool has_picture() const { return sample_ != nullptr; }
    const BgraImage& image() const { return image_; }

private:
    void reset() {
        if (buffer_ != nullptr) gst_buffer_unmap(buffer_, &map_);
        buffer_ = nullptr;
        sample_.reset();
    }

    SamplePtr sample_;
    GstBuffer* buffer_ = nullptr;  // mapped, inside sample_
    GstMapInfo map_{};
    BgraImage image_;
};

}  // namespace

struct PipeWireScreenshotSource::Pipeline {
    // Set by GStreamer's threads when a picture or a fault arrives, cleared by each capture.
    Mutex mutex;
    CondVar arrived;
    bool news TELLURA_GUARDED_BY(mutex) = false;

    UniqueFd remote;  // the PipeWire connection; pipewiresrc uses a copy of it
    ElementPtr pipeline;
    GstAppSink* sink = nullptr;  // inside pipeline
    MappedSample current;

    // Stops the streaming threads before anything they touch goes.
    ~Pipeline() {
        if (!pipeline) return;
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        BusPtr bus(gst_element_get_bus(pipeline.get()));
        gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    }

    void announce() {
        {
            MutexLock lock(mutex);
            news = true;
        }
        arrived.notify_all();
    }

    // Called on GStreamer's threads from the start until the destructor's state change.
    void watch() {
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = [](GstAppSink*, gpointer data) {
            static_cast<Pipeline*>(data)->announce();
            return GST_FLOW_OK;
        };
        callbacks.eos = [](GstAppSink*, gpointer data) {
            static_cast<Pipeline*>(data)->announce();
        };
        gst_app_sink_set_callbacks(sink, &callbacks, this, nullptr);
        BusPtr bus(gst_element_get_bus(pipeline.get()));
        gst_bus_set_sync_handler(
            bus.get(),
            [](GstBus*, GstMessage* message, gpointer data) {
                if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                    static_cast<Pipeline*>(data)->announce();
                }
                return GST_BUS_PASS;  // check_bus() reads it later
            },
            this, nullptr);
    }

    // An error or the end of the stream posted on the pipeline's bus since the last look.
    Result<Ok, CaptureError> check_bus() {
        BusPtr bus(gst_element_get_bus(pipeline.get()));
        MessagePtr message(gst_bus_pop_filtered(
            bus.get(), static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS)));
        if (!message) return Ok{};
        if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS) {
            return fail(failed("the PipeWire stream ended"));
        }
        GError* raw = nullptr;
        gst_message_parse_error(message.get(), &raw, nullptr);
        GErrorPtr err(raw);
        return fail(failed(std::string("PipeWire capture: ") + (err ? err->message : "error")));
    }
};

PipeWireScreenshotSource::PipeWireScreenshotSource(std::shared_ptr<PortalSession> session,
                                                   std::uint32_t width, std::uint32_t height)
    : session_(std::move(session)), width_(width), height_(height) {}

PipeWireScreenshotSource::~PipeWireScreenshotSource() = default;

Result<Ok, CaptureError> PipeWireScreenshotSource::prepare() {
    if (pipeline_) return Ok{};
    if (!session_) return fail(failed("no portal session"));
    auto ready = session_->await_ready(std::stop_token{});
    if (!ready) return fail(std::move(ready).error());
    auto remote = session_->open_pipewire_remote();
    if (!remote) return fail(std::move(remote).error());

    GError* raw_init = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw_init)) {
        GErrorPtr err(raw_init);
        return fail(failed(std::string("GStreamer: ") + (err ? err->message : "cannot start")));
    }
    auto pipeline = std::make_unique<Pipeline>();
    pipeline->remote = std::move(*remote);
    // The caps fix size and square pixels, so the whole monitor fills the stream size.
    const std::string description =
        "pipewiresrc fd=" + std::to_string(pipeline->remote.get()) +
        " path=" + std::to_string(ready->node) +
        " ! videoconvert ! videoscale ! video/x-raw,format=BGRA,pixel-aspect-ratio=1/1,width=" +
        std::to_string(width_) + ",height=" + std::to_string(height_) +
        " ! appsink name=sink max-buffers=1 drop=true sync=false";
    GError* raw_parse = nullptr;
    pipeline->pipeline.reset(gst_parse_launch(description.c_str(), &raw_parse));
    GErrorPtr parse_error(raw_parse);
    if (!pipeline->pipeline || parse_error) {
        return fail(failed(std::string("cannot build the PipeWire pipeline: ") +
                           (parse_error ? parse_error->message : "unknown")));
    }
    ElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline->pipeline.get()), "sink"));
    pipeline->sink = GST_APP_SINK(sink.get());  // the pipeline keeps it alive
    pipeline->watch();
    if (gst_element_set_state(pipeline->pipeline.get(), GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE) {
        if (auto bus = pipeline->check_bus(); !bus) return fail(std::move(bus).error());
        return fail(failed("the PipeWire pipeline does not start"));
    }
    const auto limit_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(first_picture_time_limit).count();
    SamplePtr first(gst_app_sink_try_pull_sample(pipeline->sink, limit_ns));
    if (!first) {
        if (auto bus = pipeline->check_bus(); !bus) return fail(std::move(bus).error());
        return fail(failed("PipeWire delivered no picture in time"));
    }
    if (auto taken = pipeline->current.take(std::move(first)); !taken) {
        return fail(failed(taken.error()));
    }
    pipeline_ = std::move(pipeline);
    return Ok{};
}

Result<BgraImage, CaptureError> PipeWireScreenshotSource::capture() {
    if (!pipeline_) {
        if (auto ready = prepare(); !ready) return fail(std::move(ready).error());
        return pipeline_->current.image();
    }
    if (!session_->is_open()) {
        pipeline_.reset();
        return fail(failed("the desktop ended the sharing session"));
    }
    if (auto bus = pipeline_->check_bus(); !bus) {
        pipeline_.reset();
        return fail(std::move(bus).error());
    }
    // Whatever arrives from here on is news for the next wait.
    {
        MutexLock lock(pipeline_->mutex);
        pipeline_->news = false;
    }
    // A picture is waiting only when the screen changed since the last one.
    if (SamplePtr newer(gst_app_sink_try_pull_sample(pipeline_->sink, 0)); newer) {
        if (auto taken = pipeline_->current.take(std::move(newer)); !taken) {
            pipeline_.reset();
            return fail(failed(taken.error()));
        }
    }
    return pipeline_->current.image();
}

DisplayChange PipeWireScreenshotSource::wait_for_change(
    std::chrono::steady_clock::time_point deadline, const std::stop_token& interrupt) {
    if (!pipeline_) return DisplayChange::maybe_changed;
    Pipeline& p = *pipeline_;
    UniqueLock lock(p.mutex);
    const bool news = p.arrived.wait_until(lock, interrupt, deadline,
                                           [&p]() TELLURA_REQUIRES(p.mutex) { return p.news; });
    return news ? DisplayChange::maybe_changed : DisplayChange::unchanged;
}

}  // namespace tellura::platform::portal
