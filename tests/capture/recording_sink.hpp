/*
 * Stores frames, audio blocks and failure texts in the order they arrive and hands them back as
 * copies. One mutex guards all of it, so a test can read while other threads still deliver, and a
 * list once returned does not change afterwards. The answer to wants_video() is fixed at
 * construction, and each question is counted.
 */
#pragma once

// A CaptureSink that keeps everything it is given, for tests to look at.

#include "records/capture_sink.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tandrel::testing {

class RecordingSink final : public records::CaptureSink {
public:
    struct Frame {
        records::I420Frame frame;
        std::int64_t pts;
    };
    struct Block {
        records::AudioSource source;
        std::int64_t pts;
        std::vector<float> samples;
    };

    explicit RecordingSink(bool wants_video = true) : wants_video_(wants_video) {}

    bool wants_video() override {
        std::lock_guard lock(mutex_);
        // Counted so that a test can tell how often the question was asked, even when no frame
        // follows.
        ++video_questions_;
        return wants_video_;
    }
    void video(records::I420Frame frame, std::int64_t pts) override {
        std::lock_guard lock(mutex_);
        frames_.push_back({std::move(frame), pts});
    }
    void audio(records::AudioSource source, std::int64_t pts, std::vector<float> samples) override {
        std::lock_guard lock(mutex_);
        blocks_.push_back({source, pts, std::move(samples)});
    }
    void failed(std::string text) override {
        std::lock_guard lock(mutex_);
        failures_.push_back(std::move(text));
    }

    std::vector<Frame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<Block> blocks() const {
        std::lock_guard lock(mutex_);
        return blocks_;
    }
    // Keeps arrival order within the source, so element 0 is the first block of that source.
    std::vector<Block> blocks_of(records::AudioSource source) const {
        std::lock_guard lock(mutex_);
        std::vector<Block> out;
        for (const auto& b : blocks_) {
            if (b.source == source) out.push_back(b);
        }
        return out;
    }
    std::vector<std::string> failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    int video_questions() const {
        std::lock_guard lock(mutex_);
        return video_questions_;
    }

private:
    // mutable because the const readers lock it too.
    mutable std::mutex mutex_;
    bool wants_video_;
    int video_questions_ = 0;
    std::vector<Frame> frames_;
    std::vector<Block> blocks_;
    std::vector<std::string> failures_;
};

}  // namespace tandrel::testing
