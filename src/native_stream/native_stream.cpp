#include "native_stream/native_stream.h"

#include <utility>

#include "native_stream/stream_runtime.h"

namespace tellura {

Result<NativeStream::Started, std::string> NativeStream::start(
    std::unique_ptr<platform::ScreenshotSource> source, std::uint32_t width, std::uint32_t height,
    std::string greeting, std::shared_ptr<ControlSink> sink, std::vector<IceServer> ice_servers,
    std::string extra_ca_pem) {
    auto runtime = StreamRuntime::create();
    if (!runtime) {
        if (sink) sink->stop();
        return fail(std::move(runtime).error());
    }

    auto created = WebRtc::create(**runtime, width, height, std::move(greeting), std::move(sink),
                                  std::move(ice_servers), std::move(extra_ca_pem));
    if (!created) return fail(std::move(created).error());  // the run time ends here

    // The capture thread owns the run time from here on and ends it when it exits.
    auto capture = CaptureLoop::start(own_runtime(std::move(runtime.value())), created->publisher,
                                      std::move(source), width, height);
    if (!capture) return fail("native screen capture: " + std::move(capture).error());

    return Started{std::unique_ptr<NativeStream>(
                       new NativeStream(std::move(created->publisher), std::move(capture.value()))),
                   std::move(created->offer)};
}

NativeStream::NativeStream(std::shared_ptr<WebRtc> publisher, CaptureLoop capture)
    : publisher_(std::move(publisher)), capture_(std::move(capture)) {}

NativeStream::~NativeStream() { stop(); }

Result<Ok, std::string> NativeStream::apply_answer(std::string_view sdp) {
    return publisher_->answer(sdp);
}

void NativeStream::stop() noexcept {
    // Input ends before anything else: whatever the technician holds pressed is let go now.
    publisher_->stop_control();
    const std::lock_guard lock(stop_mutex_);
    capture_.reset();
}

}  // namespace tellura
