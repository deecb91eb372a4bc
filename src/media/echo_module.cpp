/*
 * Drives the WebRTC audio-processing module through the FrameProcessor interface.
 * create_webrtc_processor builds one or two module instances step by step, gives up at the first
 * step that reports an error, and wraps them in a WebrtcProcessor. From then on far-end frames go
 * through render into the echo instance, and microphone frames go through capture into that same
 * instance and, when noise suppression is separate, on into the second one. Set-up accepts no code
 * but kNoError, while the per-frame calls also let a stream-parameter warning pass.
 */
#include "media/echo_module.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <string_view>

namespace tandrel::media::echo {
namespace {

// Codes without a case share the name "Error"; module_error appends the number, so they can still
// be told apart.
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
    // set_stream_delay_ms answers with this warning when it has to clamp the delay to the range it
    // accepts, and the frame can still be processed with the clamped value.
    return code != webrtc::AudioProcessing::kNoError && code != webrtc::AudioProcessing::kBadStreamParameterWarning;
}

// Whether noise_ is null decides the path: without it the echo instance writes the final output,
// with it the output passes through a second stage.
class WebrtcProcessor final : public FrameProcessor {
public:
    WebrtcProcessor(std::unique_ptr<webrtc::AudioProcessing> echo, std::unique_ptr<webrtc::AudioProcessing> noise,
                    int reported_delay_ms)
        : echo_(std::move(echo)), noise_(std::move(noise)), reported_delay_ms_(reported_delay_ms) {}

    Result<void> render(std::span<const float> far) override {
        // The module gets bare pointers and takes the length from mono_, so a shorter span would
        // be read past its end.
        if (far.size() != kFrameSamples) return module_error(webrtc::AudioProcessing::kBadDataLengthError);
        const float* src[] = {far.data()};
        // The call needs a destination for the far end even though nothing here reads it
        // afterwards.
        float* dest[] = {render_out_};
        const int code = echo_->ProcessReverseStream(src, mono_, mono_, dest);
        if (failed(code)) return module_error(code);
        return ok();
    }

    Result<void> capture(std::span<const float> near, std::span<float> out) override {
        if (near.size() != kFrameSamples || out.size() != kFrameSamples) {
            return module_error(webrtc::AudioProcessing::kBadDataLengthError);
        }
        // The module forgets the delay after each frame and refuses a frame without one.
        if (const int code = echo_->set_stream_delay_ms(reported_delay_ms_); failed(code)) return module_error(code);
        const float* src[] = {near.data()};
        // With a second stage the echo canceller's output is parked in cancelled_, so out stays
        // untouched if the first stage fails.
        float* dest[] = {noise_ ? cancelled_ : out.data()};
        if (const int code = echo_->ProcessStream(src, mono_, mono_, dest); failed(code)) return module_error(code);
        if (!noise_) return ok();
        const float* cancelled[] = {cancelled_};
        float* cleaned[] = {out.data()};
        if (const int code = noise_->ProcessStream(cancelled, mono_, mono_, cleaned); failed(code)) return module_error(code);
        return ok();
    }

private:
    // Both render and capture must reach this one instance, since it can only cancel echo of
    // far-end audio it has analysed itself.
    std::unique_ptr<webrtc::AudioProcessing> echo_;
    std::unique_ptr<webrtc::AudioProcessing> noise_;  // only when noise suppression runs on its own
    int reported_delay_ms_;
    // The module works in 10 ms frames, so this format means 48,000 / 100 = 480 samples, the same
    // as kFrameSamples.
    webrtc::StreamConfig mono_{kSampleRate, 1};
    float render_out_[kFrameSamples] = {};
    float cancelled_[kFrameSamples] = {};
};

// Stricter than failed(): during set-up a warning counts as an error too, and the step's
// description is attached to it.
Result<void> check(int code, std::string_view what) {
    if (code == webrtc::AudioProcessing::kNoError) return ok();
    return module_error(code).error.context(what);
}

webrtc::EchoCancellation::SuppressionLevel to_webrtc(EchoSuppression level) {
    switch (level) {
        case EchoSuppression::low: return webrtc::EchoCancellation::kLowSuppression;
        case EchoSuppression::moderate: return webrtc::EchoCancellation::kModerateSuppression;
        case EchoSuppression::high: return webrtc::EchoCancellation::kHighSuppression;
    }
    // Reached only by a value outside the enumerators. With no default label, the compiler can
    // warn when a new enumerator lacks a case.
    return webrtc::EchoCancellation::kModerateSuppression;
}

webrtc::NoiseSuppression::Level to_webrtc(NoiseLevel level) {
    switch (level) {
        case NoiseLevel::low: return webrtc::NoiseSuppression::kLow;
        case NoiseLevel::moderate: return webrtc::NoiseSuppression::kModerate;
        case NoiseLevel::high: return webrtc::NoiseSuppression::kHigh;
        case NoiseLevel::very_high: return webrtc::NoiseSuppression::kVeryHigh;
    }
    return webrtc::NoiseSuppression::kModerate;
}

// A module on 48 kHz mono streams with every component off but the high-pass filter's forced use.
Result<std::unique_ptr<webrtc::AudioProcessing>> create_module(bool delay_agnostic, bool extended_filter) {
    webrtc::Config config;
    // The module's delay estimation finds the acoustic path within the room the reported delay leaves;
    // the longer filter is what reaches across that room and the path's tail.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(extended_filter));
    // Config takes ownership of each option object handed to Set, so none of them is deleted here.
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(delay_agnostic));
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    config.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(false));
    config.Set<webrtc::Intelligibility>(new webrtc::Intelligibility(false));

    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (!apm) return fail("create the audio processing module");
    apm->SetExtraOptions(config);

    webrtc::ProcessingConfig streams;
    // Gives the capture and far-end streams, inputs and outputs alike, the format that
    // WebrtcProcessor passes with each frame.
    for (auto& stream : streams.streams) stream = webrtc::StreamConfig(kSampleRate, 1);
    if (auto done = check(apm->Initialize(streams), "initialise the audio processing module"); !done) {
        return std::move(done).error();
    }
    // The braced list makes all three calls, in order, before the loop looks at the first code.
    // The loop therefore only picks which failure to report; it does not stop the later calls.
    for (auto [code, what] : {
             std::pair{apm->gain_control()->Enable(false), "disable gain control"},
             std::pair{apm->level_estimator()->Enable(false), "disable the level estimator"},
             std::pair{apm->voice_detection()->Enable(false), "disable voice detection"},
         }) {
        if (auto done = check(code, what); !done) return std::move(done).error();
    }
    return apm;
}

// Changes an instance from create_module in place. On an error it may be left partly configured,
// which is harmless to the caller because create_webrtc_processor then discards it.
Result<void> set_up_echo(webrtc::AudioProcessing& apm, const ModuleSettings& settings) {
    if (auto done = check(apm.high_pass_filter()->Enable(true), "enable the high-pass filter"); !done) return done;
    auto* aec = apm.echo_cancellation();
    // As in create_module, every call has run before the first code is checked, so cancellation
    // may already be enabled when an earlier setting is reported as failed.
    for (auto [code, what] : {
             std::pair{aec->enable_drift_compensation(false), "set the drift compensation"},
             std::pair{aec->set_suppression_level(to_webrtc(settings.echo_suppression)), "set the echo suppression"},
             std::pair{aec->Enable(true), "enable echo cancellation"},
         }) {
        if (auto done = check(code, what); !done) return done;
    }
    return ok();
}

Result<void> set_up_noise(webrtc::AudioProcessing& apm, NoiseLevel level) {
    for (auto [code, what] : {
             std::pair{apm.noise_suppression()->set_level(to_webrtc(level)), "set the noise suppression level"},
             std::pair{apm.noise_suppression()->Enable(true), "enable noise suppression"},
         }) {
        if (auto done = check(code, what); !done) return done;
    }
    return ok();
}

}  // namespace

Result<std::unique_ptr<FrameProcessor>> create_webrtc_processor(const ModuleSettings& settings) {
    auto echo = create_module(settings.delay_agnostic, settings.extended_filter);
    if (!echo) return std::move(echo).error();
    if (auto done = set_up_echo(**echo, settings); !done) return std::move(done).error();

    std::unique_ptr<webrtc::AudioProcessing> noise;
    // Here noise stays null, which makes capture write the echo instance's output straight to its
    // caller.
    if (settings.noise_placement == NoisePlacement::with_echo_canceller) {
        if (auto done = set_up_noise(**echo, settings.noise_level); !done) return std::move(done).error();
    } else {
        // This instance never gets far-end frames or has echo cancellation enabled, so it needs
        // neither delay estimation nor the longer filter.
        auto own = create_module(false, false);
        if (!own) return std::move(own).error();
        if (auto done = set_up_noise(**own, settings.noise_level); !done) return std::move(done).error();
        noise = std::move(*own);
    }
    return std::unique_ptr<FrameProcessor>(
        std::make_unique<WebrtcProcessor>(std::move(*echo), std::move(noise), settings.reported_delay_ms));
}

}  // namespace tandrel::media::echo
