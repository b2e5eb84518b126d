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

    auto capture = CaptureLoop::start(created->publisher, std::move(source), width, height);
    if (!capture) return fail("native screen capture: " + std::move(capture).error());

    return Started{std::unique_ptr<NativeStream>(new NativeStream(std::move(runtime.value()),
                                                                  std::move(created->publisher),
                                                                  std::move(capture.value()))),
                   std::move(created->offer)};
}

NativeStream::NativeStream(std::unique_ptr<StreamRuntime> runtime,
                           std::shared_ptr<WebRtc> publisher, CaptureLoop capture)
    : runtime_(std::move(runtime)), publisher_(std::move(publisher)), capture_(std::move(capture)) {
}

NativeStream::~NativeStream() { stop(); }

Result<Ok, std::string> NativeStream::apply_answer(std::string_view sdp) {
    return publisher_->answer(sdp);
}

void NativeStream::stop() noexcept {
    // Input ends before anything else: whatever the technician holds pressed is let go now.
    publisher_->stop_control();
    const MutexLock lock(stop_mutex_);
    // In teardown order: the capture thread (which fires the publisher's shutdown), then the run
    // time, whose tasks and jobs (the connection's closing among them) are done once it is gone.
    // The publisher itself stays, closed, for observers.
    capture_.reset();
    runtime_.reset();
}

}  // namespace tellura
