// A thin pass over program output ahead of libvterm, for what Debian's libvterm (0.1.x)
// gets wrong or does not give its state layer's user:
//  - a UTF-8 sequence split across two writes becomes U+FFFD, so an unfinished one at the
//    end of a read waits for the next read;
//  - OSC strings split across writes are truncated to 64 bytes inside libvterm, so an
//    unterminated OSC is held back until its terminator arrives and is fed in one piece
//    (which is what makes OSC 52 clipboard data survive a pipe-sized read);
//  - SGR 2/22 (faint) and 8/28 (invisible) are dropped without a callback;
//  - DEC private modes the client's input encoding depends on (application cursor keys,
//    bracketed paste, mouse encodings, focus events) are tracked but never reported.
// It only recognises sequence boundaries and those parameters; everything else is
// libvterm's job, and every byte still goes through libvterm in order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korvel::terminal {

class StreamScanner {
 public:
  struct Sink {
    // A run of bytes to hand to libvterm, in order.
    std::function<void(std::string_view)> feed;
    // After the bytes fed so far: an SGR touched faint/invisible (-1 off, 0 keep, 1 on).
    std::function<void(int faint, int invisible)> pen;
    // A DEC private mode was set or reset (after the bytes fed so far).
    std::function<void(int mode, bool on)> dec_mode;
    // RIS or DECSTR: modes back to their defaults.
    std::function<void()> reset;
  };

  explicit StreamScanner(Sink sink, size_t max_held = 4u << 20)
      : sink_(std::move(sink)), max_held_(max_held) {}

  void write(std::string_view bytes);

 private:
  enum class St : uint8_t { Ground, Esc, Csi, Osc, OscEsc, Str, StrEsc, Discard, DiscardEsc };

  void scan(const char* data, size_t len, size_t& flushed, bool held_input);
  void finishCsi(char final_byte, const char* data, size_t i, size_t& flushed);

  Sink sink_;
  size_t max_held_;
  St st_ = St::Ground;
  std::string held_;  // an unfinished OSC (from its ESC on), lone ESC or UTF-8 sequence
  size_t scanFrom_ = 0;
  // CSI being collected
  char leader_ = 0;
  char intermediate_ = 0;
  bool paramStarted_ = false;
  int nparams_ = 0;
  static constexpr int kMaxParams = 32;
  int params_[kMaxParams] = {};
  bool sub_[kMaxParams] = {};  // parameter came after ':' (a sub-parameter)
};

}  // namespace korvel::terminal
