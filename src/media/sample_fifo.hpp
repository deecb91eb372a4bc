#pragma once

// A first-in-first-out run of float samples that is appended at the back and consumed at the front in
// bulk. The audio paths move whole blocks at a time, which a deque of single floats would do one by one.

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace tandrel::media {

class SampleFifo {
public:
    std::size_t size() const noexcept { return data_.size() - head_; }
    bool empty() const noexcept { return size() == 0; }

    std::span<const float> view() const noexcept { return {data_.data() + head_, size()}; }
    float operator[](std::size_t index) const noexcept { return data_[head_ + index]; }

    void append(std::span<const float> samples) { data_.insert(data_.end(), samples.begin(), samples.end()); }
    void append_zeros(std::size_t count) { data_.resize(data_.size() + count, 0.0f); }

    // Removes the first `count` samples (all of them when fewer are held).
    void drop_front(std::size_t count) noexcept {
        head_ += std::min(count, size());
        if (head_ == data_.size()) {
            clear();
        } else if (head_ >= kCompactAfter && head_ * 2 >= data_.size()) {
            // Moving the live half down keeps the cost per consumed sample constant.
            data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

    void clear() noexcept {
        data_.clear();
        head_ = 0;
    }

private:
    static constexpr std::size_t kCompactAfter = 8'192;

    std::vector<float> data_;
    std::size_t head_ = 0;
};

}  // namespace tandrel::media
