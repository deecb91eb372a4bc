/*
 * Encodes raw video and audio files into one WebM file, and on request also saves the audio as
 * separate chunk files. encode_raw_media checks the options, opens the inputs and builds the
 * encoders and the writer, then reads frames and blocks in order of time. Encoding carries each
 * one through its encoder into the writer, which writes through the FileSink. Its finish must come
 * last: it flushes what the encoders and the chunker still hold, closes the WebM file and gives
 * back the counts.
 */
#include "raw_media_encoder.hpp"

#include "file_sink.hpp"
#include "media/audio_chunker.hpp"
#include "media/opus_encoder.hpp"
#include "media/vp8_encoder.hpp"
#include "webm/writer.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace tandrel::bench {
namespace {

using records::EncodedPacket;
using records::I420Frame;
using records::AudioChunk;
using media::live_audio::AudioChunker;
using Writer = webm::writer::WebmWriter<FileSink>;

constexpr std::uint32_t target_kbps = 1'500;
// Counted in frames, so its length in time depends on the rate: 200 frames are about 6.7 s at 30
// fps but 20 s at 10 fps, where the limit in milliseconds below comes first.
constexpr std::uint32_t max_key_frame_distance = 200;
// A key frame at least this often keeps clusters short, as in a recording.
constexpr std::int64_t forced_key_frame_ms = 10'000;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

Result<File> open_input(const std::filesystem::path& path) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return fail("could not open {}", path.string());
    return file;
}

// With an element size of 1 the count is in bytes, so a short read is false, whether from the end
// of the file or an error.
bool read_exact(std::FILE* file, void* into, std::size_t bytes) { return std::fread(into, 1, bytes, file) == bytes; }

// Holds the encoders, the writer and the running counts for one output. Any failed call ends the
// encoding, since errors are passed straight up.
class Encoding {
public:
    Encoding(const EncodeOptions& options, Writer writer, std::optional<media::vp8::Vp8Encoder> vp8,
             media::opus_enc::OpusEncoder opus)
        : options_(options), writer_(std::move(writer)), vp8_(std::move(vp8)), opus_(std::move(opus)) {
        if (options_.chunks) {
            auto [sender, receiver] = runtime::unbounded_channel<records::AudioChunk>();
            // Reads the pre-skip from the member, because the parameter it came from has already
            // been moved away.
            chunker_.emplace(std::move(sender), webm::writer::AudioTrackInfo{48'000, opus_.pre_skip(), 2});
            chunk_receiver_ = std::move(receiver);
        }
    }

    // Needs the VP8 encoder, so it may be called only when the options name a video.
    Result<void> video(const records::I420Frame& frame, std::int64_t t) {
        // Forces the first frame and any frame 10 s or more after the last key frame: with one at
        // 2,000 ms, the frame at 12,000 is forced. Key frames the encoder chose itself also
        // restart the count.
        const bool force = !last_key_ || t - *last_key_ >= forced_key_frame_ms;
        auto packets = vp8_->encode(frame, t, force ? media::vp8::force_key_frame : 0);
        if (!packets) return std::move(packets).error();
        ++report_.video_frames;
        return write_video(std::move(*packets), t);
    }

    Result<void> audio(std::span<const float> block, std::int64_t t) {
        auto bytes = opus_.encode(block);
        if (!bytes) return std::move(bytes).error().context("encode an opus frame");
        records::EncodedPacket packet{std::move(*bytes), t, true};
        ++report_.audio_packets;
        if (chunker_) {
            // The chunker comes first, because the writer below takes the packet by move and
            // leaves nothing to share.
            if (auto pushed = chunker_->push(packet); !pushed) return pushed;
            if (auto saved = save_chunks(); !saved) return saved;
        }
        writer_.push_audio(std::move(packet));
        return writer_.drain(false);
    }

    // Callable only on an object being given up, since it moves the writer out. The encoder's last
    // packets must reach the writer before it finishes.
    Result<EncodeReport> finish() && {
        if (vp8_) {
            auto flushed = vp8_->flush();
            if (!flushed) return std::move(flushed).error();
            // The flushed packets belong to no new frame; -1 keeps them from changing the time of
            // the last key frame.
            if (auto written = write_video(std::move(*flushed), -1); !written) return std::move(written).error();
        }
        if (chunker_) {
            if (auto sent = chunker_->emit(true); !sent) return std::move(sent).error();
            if (auto saved = save_chunks(); !saved) return std::move(saved).error();
        }
        auto sink = std::move(writer_).finish();
        if (!sink) return std::move(sink).error();
        // Asked of the sink only after the writer has finished, so the bytes written while closing
        // the file are included.
        report_.bytes = sink->bytes_written();
        return report_;
    }

    EncodeReport& report() { return report_; }

private:
    Result<void> write_video(std::vector<records::EncodedPacket> packets, std::int64_t t) {
        for (auto& packet : packets) {
            if (packet.key_frame && t >= 0) last_key_ = t;
            writer_.push_video(std::move(packet));
            if (auto drained = writer_.drain(false); !drained) return drained;
        }
        return ok();
    }

    // Takes whatever chunks are ready without waiting for more. Chunk 3 becomes chunk-0003.webm,
    // and a final chunk 7 becomes chunk-0007-last.webm. It reads the chunk directory, so it may
    // run only when one was given.
    Result<void> save_chunks() {
        while (auto chunk = chunk_receiver_.try_recv()) {
            const auto path = *options_.chunks / fmt::format("chunk-{:04}{}.webm", chunk->number, chunk->last ? "-last" : "");
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(chunk->bytes.data()), static_cast<std::streamsize>(chunk->bytes.size()));
            if (!out) return fail("could not write {}", path.string());
            ++report_.chunks;
        }
        return ok();
    }

    // A reference, so the caller's options must outlive this object.
    const EncodeOptions& options_;
    Writer writer_;
    std::optional<media::vp8::Vp8Encoder> vp8_;
    media::opus_enc::OpusEncoder opus_;
    std::optional<AudioChunker> chunker_;
    runtime::Receiver<records::AudioChunk> chunk_receiver_;
    // Empty until the first key frame is written, which is what forces the first frame.
    std::optional<std::int64_t> last_key_;
    EncodeReport report_;
};

}  // namespace

Result<EncodeReport> encode_raw_media(const EncodeOptions& options) {
    if (!options.video && !options.audio) return fail("nothing to encode: give --video or --audio");
    if (options.video && (options.width == 0 || options.height == 0 || options.fps == 0)) {
        return fail("--video needs --size WxH and --fps N");
    }
    if (options.chunks) {
        std::error_code error;
        std::filesystem::create_directories(*options.chunks, error);
        if (error) return fail("could not create {}: {}", options.chunks->string(), error.message());
    }

    File video_file, audio_file;
    if (options.video) {
        auto opened = open_input(*options.video);
        if (!opened) return std::move(opened).error();
        video_file = std::move(*opened);
    }
    if (options.audio) {
        auto opened = open_input(*options.audio);
        if (!opened) return std::move(opened).error();
        audio_file = std::move(*opened);
    }

    auto opus = media::opus_enc::OpusEncoder::create(48'000, 2, 96'000);
    if (!opus) return std::move(opus).error();
    // Built before the Opus encoder is moved into Encoding. Both kinds of writer get it, so a
    // video without an audio input still passes an audio track.
    const webm::writer::AudioTrackInfo track{48'000, opus->pre_skip(), 2};

    // Opening the output empties an existing file, so it waits until the options are checked and
    // the inputs are open.
    auto sink = FileSink::create(options.out);
    if (!sink) return std::move(sink).error();
    std::optional<media::vp8::Vp8Encoder> vp8;
    // A placeholder that one of the two branches below replaces.
    Result<Writer> writer = fail("unopened");
    if (options.video) {
        auto created = media::vp8::Vp8Encoder::create(options.width, options.height, options.fps, target_kbps,
                                                      max_key_frame_distance);
        if (!created) return std::move(created).error();
        vp8.emplace(std::move(*created));
        writer = Writer::create(std::move(*sink), options.width, options.height, track);
    } else {
        writer = Writer::start(std::move(*sink), webm::writer::audio_entry(track), false);
    }
    if (!writer) return std::move(writer).error();

    Encoding encoding(options, std::move(*writer), std::move(vp8), std::move(*opus));

    records::I420Frame frame;
    frame.width = options.width;
    frame.height = options.height;
    const std::size_t chroma = std::size_t{media::nv12::chroma_extent(options.width)} *
                               media::nv12::chroma_extent(options.height);
    frame.y.resize(std::size_t{options.width} * options.height);
    frame.u.resize(chroma);
    frame.v.resize(chroma);
    // 20 ms of stereo at 48,000 Hz: 960 samples for each of two channels.
    std::vector<float> block(1'920);

    std::uint64_t frame_index = 0, block_index = 0;
    bool video_left = static_cast<bool>(video_file), audio_left = static_cast<bool>(audio_file);
    while (video_left || audio_left) {
        // An input that has ended gets the largest time, so the other one wins each comparison
        // from then on.
        const std::int64_t video_t = video_left ? static_cast<std::int64_t>(frame_index * 1'000 / options.fps) : INT64_MAX;
        const std::int64_t audio_t = audio_left ? static_cast<std::int64_t>(block_index * 20) : INT64_MAX;
        // The earlier item goes first and video wins a tie. At 25 fps the order is video 0, audio
        // 0, audio 20, video 40, audio 40.
        if (video_t <= audio_t) {
            // A frame that cannot be read whole ends the video and is not encoded; audio carries
            // on alone.
            if (!read_exact(video_file.get(), frame.y.data(), frame.y.size()) ||
                !read_exact(video_file.get(), frame.u.data(), frame.u.size()) ||
                !read_exact(video_file.get(), frame.v.data(), frame.v.size())) {
                video_left = false;
                continue;
            }
            if (auto done = encoding.video(frame, video_t); !done) return std::move(done).error();
            ++frame_index;
        } else {
            if (!read_exact(audio_file.get(), block.data(), block.size() * sizeof(float))) {
                audio_left = false;  // a last partial block is not encoded, as at the end of a recording
                continue;
            }
            if (auto done = encoding.audio(block, audio_t); !done) return std::move(done).error();
            ++block_index;
        }
    }

    auto report = std::move(encoding).finish();
    if (!report) return report;
    // The longer input sets the length: 250 frames at 25 fps are 10 s and 499 blocks are 9.98 s,
    // so 10 s is reported.
    const double video_seconds = options.fps ? static_cast<double>(frame_index) / options.fps : 0.0;
    report->media_seconds = std::max(video_seconds, static_cast<double>(block_index) * 0.020);
    return report;
}

}  // namespace tandrel::bench
