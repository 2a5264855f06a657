/*
 * Byte-level pieces of HTTP/1.1: percent-encoding, token and control-character checks, field-line
 * splitting and a streaming chunked-body decoder. ChunkedDecoder::Feed runs a state machine from
 * size line to data, then the CRLF after the data, and back again, and finally through trailer
 * lines to the empty line that ends the body. Counters kept across calls make the limits hold over
 * the whole body. The returned consumed count lets the caller keep a partial line for the next
 * call. End moves to the final state, after which every Feed gives kMalformed.
 */
#include "base/http_codec.h"

#include <algorithm>

namespace vantor::base {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string PercentEncode(std::string_view s, std::string_view keep, SpaceAs space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // keep is checked before the space rule, so a space listed in keep stays a space even with
    // kPlus.
    if (IsUnreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space == SpaceAs::kPlus) {
      out += '+';
    } else {
      out += '%';
      // High nibble, then low, so byte 0x2F becomes "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string_view TrimHttpOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view HttpLineContent(std::string_view raw, bool& has_cr) {
  has_cr = !raw.empty() && raw.back() == '\r';
  return has_cr ? raw.substr(0, raw.size() - 1) : raw;
}

size_t HttpPartialLength(std::string_view partial) {
  // A trailing CR is not counted because it may start the CRLF: "ab\r" has length 2.
  return !partial.empty() && partial.back() == '\r' ? partial.size() - 1 : partial.size();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHttpToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

bool HasHttpControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

bool SplitHttpField(std::string_view line, std::string_view& name, std::string_view& value) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  value = TrimHttpOws(line.substr(colon + 1));
  // The name is checked untrimmed, so a space before the colon makes it not a token.
  return IsHttpToken(name) && !HasHttpControl(value);
}

ChunkedStep ChunkedDecoder::End(ChunkedStep::Kind kind) {
  state_ = State::kEnded;
  return {kind, 0};
}

ChunkedStep ChunkedDecoder::Feed(std::string_view in, std::string& body) {
  using K = ChunkedStep::Kind;
  const ChunkedLimits& lim = limits_;
  size_t pos = 0;
  // Written as a subtraction from max_wire, so the sum is never formed and cannot wrap when
  // max_wire is kAny; upto counts bytes of this call's input.
  auto over_wire = [&](size_t upto) { return upto > lim.max_wire - wire_; };
  while (true) {
    if (state_ == State::kEnded) return End(K::kMalformed);
    if (state_ == State::kData) {
      // Data is taken without waiting for a line end; take is 0 only when the input is used up.
      size_t take = std::min(remaining_, in.size() - pos);
      if (take == 0) break;
      if (over_wire(pos + take)) return End(K::kTooLarge);
      body.append(in.substr(pos, take));
      data_ += take;
      remaining_ -= take;
      pos += take;
      if (remaining_ == 0) state_ = State::kDataEnd;
      continue;
    }
    // The search resumes past what earlier calls already scanned of this partial line, so input
    // fed a byte at a time is not rescanned from its start.
    size_t nl = in.find('\n', pos + scanned_);
    if (nl == std::string_view::npos) {
      // Only the length of a partial line is judged, as its whole form would be first.
      size_t partial = HttpPartialLength(in.substr(pos));
      scanned_ = in.size() - pos;
      if (state_ == State::kSize && partial > lim.max_line) return End(K::kMalformed);
      // After chunk data only CRLF may follow, so any byte other than a final CR is malformed
      // before the LF arrives.
      if (state_ == State::kDataEnd && partial > 0) return End(K::kMalformed);
      if (state_ == State::kTrailer && partial > 0 &&
          partial + 2 > lim.max_trailer_bytes - std::min(trailer_bytes_, lim.max_trailer_bytes)) {
        return End(K::kTrailersTooLarge);
      }
      break;
    }
    bool has_cr = false;
    std::string_view line = HttpLineContent(in.substr(pos, nl - pos), has_cr);
    size_t next = nl + 1;
    if (state_ == State::kSize) {
      // A size line must end in CRLF; a bare LF is malformed.
      if (line.size() > lim.max_line || !has_cr) return End(K::kMalformed);
      size_t digits = 0, size = 0;
      bool huge = false;  // past every limit: the exact size no longer matters
      for (int v; digits < line.size() && (v = HexValue(line[digits])) >= 0; ++digits) {
        auto d = static_cast<size_t>(v);
        // size*16+d must stay within max_data, so once size passes (max_data-d)/16 the size is
        // marked huge and later digits are only counted. With a 64-bit size_t, "1" followed by
        // sixteen zeros becomes huge at the last digit and ends in kTooLarge.
        if (huge || size > (lim.max_data - std::min(d, lim.max_data)) / 16) {
          huge = true;
        } else {
          size = size * 16 + d;
        }
      }
      // After SP or HTAB, the rest must be empty or start a ';' extension: "5;x=y" passes and "5x"
      // is malformed.
      std::string_view ext = line.substr(digits);
      while (!ext.empty() && (ext.front() == ' ' || ext.front() == '\t')) ext.remove_prefix(1);
      // Extensions are ignored, but must not smuggle control characters.
      if (digits == 0 || (!ext.empty() && ext.front() != ';') || HasHttpControl(ext)) {
        return End(K::kMalformed);
      }
      if (over_wire(next)) return End(K::kTooLarge);
      // max_data bounds the total over all chunks: with 8 allowed and 5 decoded, a 4-byte chunk is
      // refused at its size line.
      if (huge || size > lim.max_data - std::min(data_, lim.max_data)) return End(K::kTooLarge);
      remaining_ = size;
      state_ = size == 0 ? State::kTrailer : State::kData;
    } else if (state_ == State::kDataEnd) {
      if (!line.empty() || !has_cr) return End(K::kMalformed);
      if (over_wire(next)) return End(K::kTooLarge);
      state_ = State::kSize;
    } else if (line.empty()) {
      if (!has_cr) return End(K::kMalformed);
      if (over_wire(next)) return End(K::kTooLarge);
      state_ = State::kEnded;
      wire_ += next;
      scanned_ = 0;
      return {K::kDone, next};
    } else {
      if (trailer_lines_ >= lim.max_trailer_lines ||
          line.size() + 2 >
              lim.max_trailer_bytes - std::min(trailer_bytes_, lim.max_trailer_bytes)) {
        return End(K::kTrailersTooLarge);
      }
      std::string_view name, value;
      if (!has_cr || !SplitHttpField(line, name, value)) return End(K::kMalformed);
      if (over_wire(next)) return End(K::kTooLarge);
      ++trailer_lines_;
      trailer_bytes_ += line.size() + 2;
    }
    // pos moves only over whole lines, so a partial line stays unconsumed in the caller's buffer.
    pos = next;
    scanned_ = 0;
  }
  wire_ += pos;
  return {K::kIncomplete, pos};
}

}  // namespace vantor::base
