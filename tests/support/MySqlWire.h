#pragma once
// The framing and field encodings of the MySQL client/server protocol, as far
// as the test server MySqlPeer needs them. Written from MySQL's public
// documentation ("MySQL Source Code Documentation", chapter "Client/Server
// Protocol": "Basic Data Types" and "MySQL Packets").

#include <cstdint>
#include <string>
#include <string_view>

namespace syncora::test::mysql {

// A packet: 3 bytes of payload length, 1 byte of sequence number, payload.
// A payload of 16 MiB - 1 bytes or more spans several wire packets.
struct Packet {
  uint8_t sequence = 0;
  std::string payload;
};

// Reads one whole packet; false when the connection ended first.
bool ReadPacket(int fd, Packet& packet);
// Writes `payload` as packet(s) numbered from `sequence` on; returns the
// number the next packet takes, or -1 when the connection broke.
int WritePacket(int fd, uint8_t sequence, std::string_view payload);

// Builds a payload, integers little-endian.
class Writer {
 public:
  Writer& U8(uint8_t v);
  Writer& U16(uint16_t v);
  Writer& U32(uint32_t v);
  Writer& Zeros(size_t n);
  Writer& Bytes(std::string_view bytes);
  Writer& NulText(std::string_view text);  // the text and a 0 byte
  Writer& LenencInt(uint64_t v);           // length-encoded integer
  Writer& LenencText(std::string_view text);
  const std::string& Payload() const { return payload_; }

 private:
  std::string payload_;
};

// Reads a payload front to back. A read past the end gives zeros or an empty
// text and marks the reader failed.
class Reader {
 public:
  explicit Reader(std::string_view payload) : rest_(payload) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  std::string_view Bytes(size_t n);
  std::string_view NulText();  // up to a 0 byte, which is skipped
  uint64_t LenencInt();
  std::string_view LenencText();
  std::string_view Rest();
  bool Failed() const { return failed_; }
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
  bool failed_ = false;
};

}  // namespace syncora::test::mysql
