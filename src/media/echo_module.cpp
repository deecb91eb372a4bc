#include "media/echo_module.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <string_view>

namespace tandrel::media::echo {
namespace {

std::string_view error_name(int code) {
    using AP = webrtc::AudioProcessing;
    switch (code) {
        case AP::kUnspecifiedError: return "UnspecifiedError";
        case AP::kCreationFailedError: return "CreationFailedError";
        case AP::kUnsupportedComponentError: return "UnsupportedComponentError";
        case AP::kUnsupportedFunctionError: return "UnsupportedFunctionError";
        case AP::kNullPointerError: return "NullPointerError";
        case AP::kBadParameterError: return "BadParameterError";
        case AP::kBadSampleRateError: return "BadSampleRateError";
        case AP::kBadDataLengthError: return "BadDataLengthError";
        case AP::kBadNumberChannelsError: return "BadNumberChannelsError";
        case AP::kFileError: return "FileError";
        case AP::kStreamParameterNotSetError: return "StreamParameterNotSetError";
        case AP::kNotEnabledError: return "NotEnabledError";
        case AP::kBadStreamParameterWarning: return "BadStreamParameterWarning";
        default: return "Error";
    }
}

Failure module_error(int code) { return fail("{}({})", error_name(code), code); }

// A warning still processed the frame; only errors cost it its processing.
bool failed(int code) {
    return code != webrtc::AudioProcessing::kNoError && code != webrtc::AudioProcessing::kBadStreamParameterWarning;
}

class WebrtcProcessor final : public FrameProcessor {
public:
    explicit WebrtcProcessor(std::unique_ptr<webrtc::AudioProcessing> apm) : apm_(std::move(apm)) {}

    Result<void> render(std::span<const float> far) override {
        if (far.size() != kFrameSamples) return module_error(webrtc::AudioProcessing::kBadDataLengthError);
        const float* src[] = {far.data()};
        float* dest[] = {render_out_};
        const int code = apm_->ProcessReverseStream(src, mono_, mono_, dest);
        if (failed(code)) return module_error(code);
        return ok();
    }

    Result<void> capture(std::span<const float> near, std::span<float> out) override {
        if (near.size() != kFrameSamples || out.size() != kFrameSamples) {
            return module_error(webrtc::AudioProcessing::kBadDataLengthError);
        }
        // The module forgets the delay after each frame and refuses a frame without one.
        if (const int code = apm_->set_stream_delay_ms(kPairingDelayMs); failed(code)) return module_error(code);
        const float* src[] = {near.data()};
        float* dest[] = {out.data()};
        const int code = apm_->ProcessStream(src, mono_, mono_, dest);
        if (failed(code)) return module_error(code);
        return ok();
    }

private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    webrtc::StreamConfig mono_{kSampleRate, 1};
    float render_out_[kFrameSamples] = {};
};

Result<void> check(int code, std::string_view what) {
    if (code == webrtc::AudioProcessing::kNoError) return ok();
    return Failure{module_error(code).error.context(what)};
}

}  // namespace

Result<std::unique_ptr<FrameProcessor>> create_webrtc_processor() {
    webrtc::Config config;
    // The reported delay covers only the canceller's own pairing; the acoustic path on top of it is
    // found by the module's delay estimation, which needs the longer filter to reach far enough.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    config.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(false));
    config.Set<webrtc::Intelligibility>(new webrtc::Intelligibility(false));

    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (!apm) return fail("create the audio processing module");
    apm->SetExtraOptions(config);

    webrtc::ProcessingConfig streams;
    for (auto& stream : streams.streams) stream = webrtc::StreamConfig(kSampleRate, 1);
    if (auto done = check(apm->Initialize(streams), "initialise the audio processing module"); !done) {
        return Failure{std::move(done).error()};
    }
    for (auto [code, what] : {
             std::pair{apm->high_pass_filter()->Enable(true), "enable the high-pass filter"},
             std::pair{apm->echo_cancellation()->enable_drift_compensation(false), "set the drift compensation"},
             std::pair{apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression),
                       "set the echo suppression"},
             std::pair{apm->echo_cancellation()->Enable(true), "enable echo cancellation"},
             std::pair{apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate),
                       "set the noise suppression level"},
             std::pair{apm->noise_suppression()->Enable(true), "enable noise suppression"},
             std::pair{apm->gain_control()->Enable(false), "disable gain control"},
             std::pair{apm->level_estimator()->Enable(false), "disable the level estimator"},
             std::pair{apm->voice_detection()->Enable(false), "disable voice detection"},
         }) {
        if (auto done = check(code, what); !done) return Failure{std::move(done).error()};
    }
    return std::unique_ptr<FrameProcessor>(std::make_unique<WebrtcProcessor>(std::move(apm)));
}

}  // namespace tandrel::media::echo
