// Progress of a long write: a redrawn bar on a terminal, a few plain lines otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace host {

class Progress {
  public:
    // `total` in any unit that grows with the work (bytes read, time done); 0 when unknown.
    Progress(std::FILE* out, bool terminal, int64_t total);
    void Update(int64_t done, int64_t bytesWritten);
    void Finish(int64_t bytesWritten);

  private:
    void Draw(double fraction, int64_t bytesWritten, bool final);

    std::FILE* out_;
    bool terminal_;
    int64_t total_;
    int nextPlainStep_ = 1;
    std::chrono::steady_clock::time_point start_, lastDraw_;
};

}  // namespace host
