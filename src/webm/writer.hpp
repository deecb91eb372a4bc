#pragma once

// The forward-only WebM muxer. The Segment and every Cluster have the unknown size, so nothing is
// ever patched and whatever has been written so far is a readable file (up to a block cut by a
// crash). The writer owns its sink: the recording file, or a byte vector for a live-audio chunk.

#include "common/result.hpp"
#include "records/encoded_packet.hpp"
#include "webm/block_scheduler.hpp"
#include "webm/track_entries.hpp"

#include <concepts>
#include <utility>

namespace tandrel::webm::writer {

// A sink takes each piece whole or reports why it could not.
template <typename S>
concept ByteSink = std::same_as<S, Bytes> || requires(S& sink, ByteView bytes) {
    { sink.write_all(bytes) } -> std::same_as<Result<void>>;
};

template <ByteSink Sink>
class WebmWriter {
public:
    // Writes the EBML header, Segment header, Info and Tracks (around `track_entries`), one
    // write-all call each. On failure the sink is dropped, which closes a file.
    static Result<WebmWriter> start(Sink sink, ByteView track_entries, bool has_video) {
        WebmWriter writer(std::move(sink), has_video);
        for (const Bytes& piece : {ebml_header(), segment_header(), info(), tracks(track_entries)}) {
            if (auto written = writer.write(piece); !written) return std::move(written).error();
        }
        return writer;
    }

    // A stream with a video track of the given size and the Opus track.
    static Result<WebmWriter> create(Sink sink, std::uint32_t width, std::uint32_t height, const AudioTrackInfo& audio) {
        Bytes entries = video_entry(width, height);
        const Bytes audio_track = audio_entry(audio);
        entries.insert(entries.end(), audio_track.begin(), audio_track.end());
        return start(std::move(sink), entries, true);
    }

    // A stream with the Opus track alone, appended to `bytes`; memory does not fail.
    static WebmWriter audio_only(Bytes bytes, const AudioTrackInfo& audio)
        requires std::same_as<Sink, Bytes>
    {
        return std::move(*start(std::move(bytes), audio_entry(audio), false));
    }

    // Every push is followed by drain(false) in the callers.
    void push_video(records::EncodedPacket packet) { scheduler_.push_video(std::move(packet)); }
    void push_audio(records::EncodedPacket packet) { scheduler_.push_audio(std::move(packet)); }

    // Writes what may be written now; `final` empties both queues. A sink error is answered at once:
    // the packet being written is lost and what of it reached the sink stays.
    Result<void> drain(bool final) {
        while (auto step = scheduler_.next(final)) {
            if (!step->cluster.empty()) {
                if (auto written = write(step->cluster); !written) return written;
            }
            if (auto written = write(step->block); !written) return written;
            scheduler_.written(step->time);
        }
        return ok();
    }

    // Writes everything still queued and hands the sink back.
    Result<Sink> finish() && {
        auto drained = drain(true);
        scheduler_.release_queues();
        if (!drained) return std::move(drained).error();
        return std::move(sink_);
    }

    const BlockScheduler& scheduler() const { return scheduler_; }
    const Sink& sink() const { return sink_; }

private:
    WebmWriter(Sink sink, bool has_video) : sink_(std::move(sink)), scheduler_(has_video) {}

    Result<void> write(ByteView bytes) {
        if constexpr (std::same_as<Sink, Bytes>) {
            sink_.insert(sink_.end(), bytes.begin(), bytes.end());
            return ok();
        } else {
            return sink_.write_all(bytes);
        }
    }

    Sink sink_;
    BlockScheduler scheduler_;
};

}  // namespace tandrel::webm::writer
