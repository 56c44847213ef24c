// Run timer: elapsed seconds of a run, excluding the time spent in dialogs
// (the timer is paused around the handlers that may ask the user).
#pragma once

#include <chrono>

namespace kv {

class TztvTimer {
public:
    using Clock = std::chrono::steady_clock;

    void Start() { start_ = Clock::now(); paused_ = 0; running_ = true; elapsed_ = 0; }
    // Nested pauses count once: only the outermost pause/resume pair matters.
    void Pause() { if (paused_++ == 0) pauseAt_ = Clock::now(); }
    void Resume() {
        if (paused_ > 0 && --paused_ == 0) start_ += Clock::now() - pauseAt_;
    }
    // Stops and returns the elapsed seconds.
    float Stop() {
        if (running_) {
            auto end = paused_ > 0 ? pauseAt_ : Clock::now();
            elapsed_ = std::chrono::duration<float>(end - start_).count();
            running_ = false;
        }
        return elapsed_;
    }
    float Elapsed() const { return elapsed_; }
    bool Running() const { return running_; }

private:
    Clock::time_point start_{}, pauseAt_{};
    int paused_ = 0;
    bool running_ = false;
    float elapsed_ = 0;
};

}  // namespace kv
