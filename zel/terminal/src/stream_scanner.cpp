// Sequence-boundary pass ahead of libvterm; see stream_scanner.h for why it exists.
#include "korvel/terminal/stream_scanner.hpp"

#include <cstring>

namespace korvel::terminal {

namespace {
constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;
constexpr char kCan = 0x18;
constexpr char kSub = 0x1a;
}  // namespace

// Bytes kept from the previous write (a held OSC, a lone ESC or an unfinished UTF-8 character) are
// put in front of the new bytes. Scanning restarts just after them, so they are not parsed twice.
// Because flushed starts at 0, the held bytes reach the sink together with the new ones.
void StreamScanner::write(std::string_view bytes) {
  if (bytes.empty()) return;
  size_t flushed = 0;
  if (!held_.empty()) {
    // Resume scanning where the held sequence stopped; it starts at held_[0].
    std::string buf = std::move(held_);
    // A moved-from string is in an unspecified state, so it is cleared here; scan can then refill
    // held_ for the next write.
    held_.clear();
    size_t resume = buf.size();
    buf.append(bytes);
    scanFrom_ = resume;
    scan(buf.data(), buf.size(), flushed, true);
    return;
  }
  scanFrom_ = 0;
  scan(bytes.data(), bytes.size(), flushed, false);
}

// Walks data from scanFrom_ with a state machine in st_ that persists across writes, and sends
// byte ranges to sink_.feed through feedTo. flushed marks how much of data the sink already has.
// When this returns, every byte up to len has been fed, held in held_ or dropped.
void StreamScanner::scan(const char* data, size_t len, size_t& flushed, bool held_input) {
  // Where the current ESC / OSC started inside `data`; a held sequence starts at 0.
  size_t esc_pos = held_input ? 0 : SIZE_MAX;
  size_t osc_start = held_input ? 0 : SIZE_MAX;
  // Only moves forward: an end at or before flushed feeds nothing.
  auto feedTo = [&](size_t end) {
    if (end > flushed) sink_.feed(std::string_view(data + flushed, end - flushed));
    if (end > flushed) flushed = end;
  };

  size_t i = scanFrom_;
  while (i < len) {
    char c = data[i];
    switch (st_) {
      case St::Ground: {
        // Plain text is skipped with one memchr to the next ESC. Nothing is fed yet; the skipped
        // range goes out at the next flush.
        const void* p = std::memchr(data + i, kEsc, len - i);
        if (!p) {
          i = len;
          continue;
        }
        i = static_cast<size_t>(static_cast<const char*>(p) - data);
        st_ = St::Esc;
        esc_pos = i;
        break;
      }
      case St::Esc:
        if (c == '[') {
          st_ = St::Csi;
          leader_ = 0;
          intermediate_ = 0;
          nparams_ = 0;
          params_[0] = 0;
          sub_[0] = false;
          paramStarted_ = false;
        } else if (c == ']') {
          st_ = St::Osc;
          // The OSC is recorded from its ESC. If the OSC has to be held, the held bytes then start
          // with the whole introducer.
          osc_start = esc_pos != SIZE_MAX ? esc_pos : i;
        } else if (c == 'P' || c == 'X' || c == '^' || c == '_') {
          st_ = St::Str;
        } else if (c == kEsc) {
          esc_pos = i;
        } else if (c == 'c') {
          // The reset is fed through its final byte before sink_.reset runs, so the sink resets
          // after libvterm has.
          st_ = St::Ground;
          feedTo(i + 1);
          if (sink_.reset) sink_.reset();
        } else if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x30) {
          st_ = St::Ground;  // ESC ( B and friends: the final byte is plain text to us
        } else {
          st_ = St::Ground;
        }
        break;
      case St::Csi: {
        auto u = static_cast<unsigned char>(c);
        if (c >= '0' && c <= '9') {
          if (nparams_ == 0) nparams_ = 1;
          int& v = params_[nparams_ - 1];
          // A parameter stops growing once it reaches 100000, so a long digit run cannot overflow
          // int. For example, the digits 1234567 stop at 123456.
          if (v < 100000) v = v * 10 + (c - '0');
          paramStarted_ = true;
        } else if (c == ';' || c == ':') {
          if (nparams_ == 0) nparams_ = 1;
          // Separators past kMaxParams are dropped, so any later digits keep adding to the last
          // parameter.
          if (nparams_ < kMaxParams) {
            params_[nparams_] = 0;
            sub_[nparams_] = (c == ':');
            ++nparams_;
          }
        } else if (u >= 0x3c && u <= 0x3f) {
          // A leader byte counts only before any digit or separator, and only the first one is
          // kept.
          if (!paramStarted_ && nparams_ == 0 && leader_ == 0) leader_ = c;
        } else if (u >= 0x20 && u < 0x30) {
          intermediate_ = c;
        } else if (u >= 0x40 && u <= 0x7e) {
          st_ = St::Ground;
          finishCsi(c, data, i, flushed);
        } else if (c == kEsc) {
          st_ = St::Esc;
          esc_pos = i;
        } else if (c == kCan || c == kSub) {
          // CAN and SUB cancel the sequence, so finishCsi never sees it.
          st_ = St::Ground;
        }
        break;
      }
      case St::Osc:
        if (c == kBel || c == kCan || c == kSub) {
          st_ = St::Ground;
          osc_start = SIZE_MAX;
        } else if (c == kEsc) {
          st_ = St::OscEsc;
        }
        break;
      case St::OscEsc:
        osc_start = SIZE_MAX;
        if (c == '\\') {
          st_ = St::Ground;
        } else {
          // The ESC ended the string and starts a new sequence.
          st_ = St::Esc;
          esc_pos = i - 1;
          // Skipping ++i makes the byte after the ESC be read again in the Esc state. For example,
          // ESC [ right after an OSC becomes a CSI.
          continue;  // look at c again in the Esc state
        }
        break;
      case St::Str:
        if (c == kBel || c == kCan || c == kSub) st_ = St::Ground;
        else if (c == kEsc) st_ = St::StrEsc;
        break;
      case St::StrEsc:
        if (c == '\\') {
          st_ = St::Ground;
        } else {
          st_ = St::Esc;
          esc_pos = i - 1;
          continue;
        }
        break;
      case St::Discard:
        // An OSC too large to hold: dropped whole, terminator included.
        if (c == kBel || c == kCan || c == kSub) st_ = St::Ground;
        else if (c == kEsc) st_ = St::DiscardEsc;
        // Moving flushed past each byte keeps feedTo from ever sending the dropped OSC to the
        // sink.
        flushed = i + 1;
        break;
      case St::DiscardEsc:
        if (c == '\\') {
          st_ = St::Ground;
          flushed = i + 1;
        } else {
          st_ = St::Esc;
          // At i == 0 the ESC came in an earlier write and was already dropped, so the new
          // sequence starts at 0. flushed moves back to esc_pos so that this ESC does reach the
          // sink.
          esc_pos = i > 0 ? i - 1 : 0;
          flushed = esc_pos;
          continue;
        }
        break;
    }
    ++i;
  }

  // An unfinished OSC is never fed in parts. Everything before it is fed and the OSC is held for
  // the next write. If it is already longer than max_held_, it is dropped instead, together with
  // the rest of it up to its terminator.
  if ((st_ == St::Osc || st_ == St::OscEsc) && osc_start != SIZE_MAX) {
    feedTo(osc_start);
    if (len - osc_start > max_held_) {
      st_ = St::Discard;
      flushed = len;
      return;
    }
    held_.assign(data + osc_start, len - osc_start);
    return;
  }
  if (st_ == St::Esc && esc_pos == len - 1) {
    // A lone trailing ESC may open an OSC; keep it so the OSC reaches libvterm whole.
    feedTo(len - 1);
    held_.assign(1, kEsc);
    return;
  }
  if (st_ == St::Ground) {
    // libvterm 0.1 turns a UTF-8 sequence split across writes into U+FFFD; reads split
    // them all the time, so an unfinished one waits for the rest.
    for (size_t k = len; k > flushed && len - k < 3;) {
      auto b = static_cast<unsigned char>(data[--k]);
      if ((b & 0xC0) == 0x80) continue;
      size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (len - k < need) {
        feedTo(k);
        held_.assign(data + k, len - k);
        return;
      }
      break;
    }
  }
  // In the Csi and Str states the bytes so far are fed as they are. CSI parameters stay in the
  // members, so finishCsi still sees all of them when the final byte arrives in a later write.
  feedTo(len);
}

// Acts on three kinds of CSI only: SGR, DEC private mode set and reset, and soft reset (CSI ! p).
// Each one flushes data through its final byte before calling the sink callback, so libvterm has
// applied the sequence first. Any other CSI goes out with the next flush.
void StreamScanner::finishCsi(char final_byte, const char* data, size_t i, size_t& flushed) {
  auto feedThrough = [&] {
    if (i + 1 > flushed) {
      sink_.feed(std::string_view(data + flushed, i + 1 - flushed));
      flushed = i + 1;
    }
  };
  if (final_byte == 'm' && leader_ == 0 && intermediate_ == 0) {
    // Each of faint and invisible is 0 when untouched, 1 when turned on and -1 when turned off.
    // The last parameter that touches it wins, and CSI m with no parameters counts as a reset.
    int faint = 0, invisible = 0;
    if (nparams_ == 0) {
      faint = invisible = -1;
    }
    for (int k = 0; k < nparams_; ++k) {
      if (sub_[k]) continue;
      int p = params_[k];
      switch (p) {
        case 0: faint = -1; invisible = -1; break;
        case 2: faint = 1; break;
        case 22: faint = -1; break;
        case 8: invisible = 1; break;
        case 28: invisible = -1; break;
        case 38:
        case 48:
        case 58:
          // 38;5;n and 38;2;r;g;b carry numbers that are not attributes.
          if (k + 1 < nparams_ && !sub_[k + 1]) {
            // A 5 skips the 5 and the index; a 2 skips the 2 and r, g, b. For example, 38;2;0;0;2
            // would otherwise read its last 2 as faint.
            if (params_[k + 1] == 5) k += 2;
            else if (params_[k + 1] == 2) k += 4;
          }
          break;
        default: break;
      }
    }
    // If neither attribute changed, nothing is fed here; the sequence goes out with the next
    // flush.
    if ((faint || invisible) && sink_.pen) {
      feedThrough();
      sink_.pen(faint, invisible);
    }
    return;
  }
  if (leader_ == '?' && intermediate_ == 0 && (final_byte == 'h' || final_byte == 'l')) {
    // Without a callback, the bytes are left for the ordinary flush.
    if (!sink_.dec_mode) return;
    feedThrough();
    for (int k = 0; k < nparams_; ++k) sink_.dec_mode(params_[k], final_byte == 'h');
    return;
  }
  if (leader_ == 0 && intermediate_ == '!' && final_byte == 'p') {
    feedThrough();
    if (sink_.reset) sink_.reset();
  }
}

}  // namespace korvel::terminal
