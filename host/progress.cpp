/*
 * Turns a running count of work into a fraction of the total and prints it to a stdio stream.
 * Update may be called often and itself decides whether output is due; Finish belongs once at the
 * end, as it writes the closing line unconditionally. Rate and time estimate both count from
 * construction.
 */
#include "host/progress.h"

#include <algorithm>
#include <string>

namespace host {

namespace {

std::string Clock(double seconds) {
    // The upper limit is 99:59:59; negative input is how Draw passes an unknown time.
    if (seconds < 0 || seconds > 359999) return "--:--";
    // Rounding before the split lets 59.6 become 01:00, not 00:60.
    const int s = static_cast<int>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%02d:%02d", s / 60, s % 60);
    }
    return text;
}

}  // namespace

Progress::Progress(std::FILE* out, bool terminal, int64_t total)
    : out_(out), terminal_(terminal), total_(total), start_(std::chrono::steady_clock::now()) {
    // Backdated past the 100 ms redraw limit, so the first Update draws at once.
    lastDraw_ = start_ - std::chrono::seconds(1);
}

void Progress::Update(int64_t done, int64_t bytesWritten) {
    const double fraction =
        total_ > 0 ? std::clamp(static_cast<double>(done) / static_cast<double>(total_), 0.0, 1.0)
                   : 0.0;
    if (terminal_) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastDraw_ < std::chrono::milliseconds(100)) return;
        lastDraw_ = now;
        Draw(fraction, bytesWritten, false);
        return;
    }
    // Plain output: a line at each quarter.
    while (total_ > 0 && nextPlainStep_ < 4 && fraction >= nextPlainStep_ / 4.0) {
        std::fprintf(out_, "  %d%%\n", nextPlainStep_ * 25);
        // Kept between calls, so no mark repeats; a jump from 10% to 80% prints 25, 50 and 75
        // together.
        ++nextPlainStep_;
    }
}

void Progress::Finish(int64_t bytesWritten) {
    if (terminal_) {
        Draw(1.0, bytesWritten, true);
        std::fputc('\n', out_);
    } else if (total_ > 0) {
        std::fprintf(out_, "  100%%\n");
    }
    std::fflush(out_);
}

void Progress::Draw(double fraction, int64_t bytesWritten, bool final) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double mbPerSecond = elapsed > 0 ? bytesWritten / 1e6 / elapsed : 0.0;
    // 20 s at 0.25 leaves 20 * 0.75 / 0.25 = 60 s.
    const double left = fraction > 0.001 ? elapsed * (1.0 - fraction) / fraction : -1.0;
    constexpr int kWidth = 30;
    // Needs a fraction within 0 to 1: above that, the count of dashes would go negative and wrap
    // to a huge size.
    const int filled = static_cast<int>(fraction * kWidth + 0.5);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '-');
    std::fprintf(out_, "\r  [%s] %5.1f%%  %7.2f MB/s  %s %s ", bar.c_str(), fraction * 100.0,
                 mbPerSecond, final ? "took" : "left", Clock(final ? elapsed : left).c_str());
    std::fflush(out_);
}

}  // namespace host
