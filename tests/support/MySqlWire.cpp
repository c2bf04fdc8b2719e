/*
 * Frames MySQL packets on a socket and builds and parses their payloads. ReadPacket and
 * WritePacket join and split payloads at the 3-byte length limit, looping over partial recv and
 * send results. Writer appends little-endian fields to a string. Reader consumes a string_view
 * from the front and sets a failed flag instead of throwing, so a parser can check once at the
 * end.
 */
#include "support/MySqlWire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace syncora::test::mysql {
namespace {

// The largest length a 3-byte header holds. A wire packet of exactly this length means another
// part follows.
constexpr size_t kMaxPayload = 0xFFFFFF;

bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    // A signal retries the recv; 0 (the peer closed) or any other error ends the read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than a SIGPIPE that
    // would end the test program.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ReadPacket(int fd, Packet& packet) {
  packet.payload.clear();
  for (;;) {
    unsigned char header[4];
    if (!ReadAll(fd, reinterpret_cast<char*>(header), sizeof header)) return false;
    // The length is 24-bit little-endian; bytes 05 01 00 give 261.
    const size_t length = header[0] | header[1] << 8 | header[2] << 16;
    packet.sequence = header[3];
    const size_t at = packet.payload.size();
    packet.payload.resize(at + length);
    if (length > 0 && !ReadAll(fd, packet.payload.data() + at, length)) return false;
    // A part shorter than the maximum ends the packet. The sequence kept is the last part's, so
    // the reply continues from it.
    if (length < kMaxPayload) return true;
  }
}

int WritePacket(int fd, uint8_t sequence, std::string_view payload) {
  // A payload of exactly a multiple of the maximum ends with an empty packet.
  for (;;) {
    const size_t length = std::min(payload.size(), kMaxPayload);
    std::string wire;
    wire.reserve(4 + length);
    wire += static_cast<char>(length & 0xFF);
    wire += static_cast<char>((length >> 8) & 0xFF);
    wire += static_cast<char>((length >> 16) & 0xFF);
    wire += static_cast<char>(sequence++);
    wire.append(payload.substr(0, length));
    if (!WriteAll(fd, wire.data(), wire.size())) return -1;
    payload.remove_prefix(length);
    // The uint8_t sequence wraps from 255 to 0. A payload of exactly 0xFFFFFF bytes writes one
    // full part and then an empty one, returning the start + 2.
    if (length < kMaxPayload) return sequence;
  }
}

Writer& Writer::U8(uint8_t v) {
  payload_ += static_cast<char>(v);
  return *this;
}

Writer& Writer::U16(uint16_t v) {
  return U8(v & 0xFF).U8(v >> 8);
}

Writer& Writer::U32(uint32_t v) {
  return U16(v & 0xFFFF).U16(v >> 16);
}

Writer& Writer::Zeros(size_t n) {
  payload_.append(n, '\0');
  return *this;
}

Writer& Writer::Bytes(std::string_view bytes) {
  payload_.append(bytes);
  return *this;
}

Writer& Writer::NulText(std::string_view text) {
  return Bytes(text).U8(0);
}

Writer& Writer::LenencInt(uint64_t v) {
  // 250 takes one byte; 251 becomes FC FB 00, and 0x10000 becomes FD 00 00 01.
  if (v < 251) return U8(static_cast<uint8_t>(v));
  if (v < (1u << 16)) return U8(0xFC).U16(static_cast<uint16_t>(v));
  if (v < (1u << 24)) return U8(0xFD).U16(v & 0xFFFF).U8(static_cast<uint8_t>(v >> 16));
  return U8(0xFE).U32(v & 0xFFFFFFFF).U32(static_cast<uint32_t>(v >> 32));
}

Writer& Writer::LenencText(std::string_view text) {
  return LenencInt(text.size()).Bytes(text);
}

std::string_view Reader::Bytes(size_t n) {
  if (n > rest_.size()) {
    failed_ = true;
    rest_ = {};
    return {};
  }
  std::string_view taken = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return taken;
}

uint8_t Reader::U8() {
  const std::string_view b = Bytes(1);
  return b.empty() ? 0 : static_cast<uint8_t>(b[0]);
}

uint16_t Reader::U16() {
  const uint16_t low = U8();
  return static_cast<uint16_t>(low | U8() << 8);
}

uint32_t Reader::U32() {
  const uint32_t low = U16();
  return low | static_cast<uint32_t>(U16()) << 16;
}

std::string_view Reader::NulText() {
  const size_t end = rest_.find('\0');
  // With no 0 byte, this asks for one byte more than remains, so Bytes marks the reader failed.
  if (end == std::string_view::npos) return Bytes(rest_.size() + 1);
  std::string_view text = Bytes(end);
  Bytes(1);
  return text;
}

uint64_t Reader::LenencInt() {
  const uint8_t first = U8();
  if (first < 251) return first;
  if (first == 0xFC) return U16();
  if (first == 0xFD) {
    const uint64_t low = U16();
    return low | uint64_t{U8()} << 16;
  }
  if (first == 0xFE) {
    const uint64_t low = U32();
    return low | uint64_t{U32()} << 32;
  }
  failed_ = true;  // 0xFB (NULL) and 0xFF are no lengths
  return 0;
}

std::string_view Reader::LenencText() {
  return Bytes(static_cast<size_t>(LenencInt()));
}

std::string_view Reader::Rest() {
  return Bytes(rest_.size());
}

}  // namespace syncora::test::mysql
