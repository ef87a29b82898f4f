// Roughtime (RFC 10049): the messages, the packet, the Merkle tree and the rules
// a response must pass. Portable, standard library only; the server and both
// programs share it. The crypto it needs (SHA-512, Ed25519 verification) is
// declared in roughtime/crypto.h and provided by one file per platform.
//
// Every function here takes its input as hostile: a length, count or offset
// from the wire is checked before it is used, and anything that breaks a rule
// of the format is refused as a whole (std::nullopt or a fault), never read in
// part.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace roughtime {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Hash = std::array<std::uint8_t, 32>;       // SHA-512 cut to its first 32 bytes
using PublicKey = std::array<std::uint8_t, 32>;  // Ed25519
using Signature = std::array<std::uint8_t, 64>;  // Ed25519
using Nonce = std::array<std::uint8_t, 32>;

// A tag: one to four capital letters, padded with zero bytes, read as a
// little-endian uint32 ("NONC" is 0x434e4f4e).
constexpr std::uint32_t MakeTag(std::string_view letters) {
  std::uint32_t tag = 0;
  for (std::size_t i = 0; i < letters.size() && i < 4; ++i) {
    tag |= static_cast<std::uint32_t>(static_cast<unsigned char>(letters[i])) << (8 * i);
  }
  return tag;
}

inline constexpr std::uint32_t TagSIG = MakeTag("SIG");
inline constexpr std::uint32_t TagVER = MakeTag("VER");
inline constexpr std::uint32_t TagSRV = MakeTag("SRV");
inline constexpr std::uint32_t TagNONC = MakeTag("NONC");
inline constexpr std::uint32_t TagDELE = MakeTag("DELE");
inline constexpr std::uint32_t TagTYPE = MakeTag("TYPE");
inline constexpr std::uint32_t TagPATH = MakeTag("PATH");
inline constexpr std::uint32_t TagRADI = MakeTag("RADI");
inline constexpr std::uint32_t TagPUBK = MakeTag("PUBK");
inline constexpr std::uint32_t TagMIDP = MakeTag("MIDP");
inline constexpr std::uint32_t TagSREP = MakeTag("SREP");
inline constexpr std::uint32_t TagVERS = MakeTag("VERS");
inline constexpr std::uint32_t TagROOT = MakeTag("ROOT");
inline constexpr std::uint32_t TagCERT = MakeTag("CERT");
inline constexpr std::uint32_t TagMINT = MakeTag("MINT");
inline constexpr std::uint32_t TagMAXT = MakeTag("MAXT");
inline constexpr std::uint32_t TagINDX = MakeTag("INDX");
inline constexpr std::uint32_t TagZZZZ = MakeTag("ZZZZ");

// Version 1, and the number the drafts used for testing (draft 12), which some
// peers still send. Ascending, as VER and VERS list them.
inline constexpr std::uint32_t Version1 = 0x00000001;
inline constexpr std::uint32_t VersionDraft = 0x8000000c;
inline constexpr std::array<std::uint32_t, 2> SupportedVersions{Version1, VersionDraft};

inline constexpr std::uint32_t TypeRequest = 0;
inline constexpr std::uint32_t TypeResponse = 1;

// "ROUGHTIM" as the packet's first uint64, and the 12 bytes of the packet header.
inline constexpr std::uint64_t PacketMagic = 0x4d49544847554f52ULL;
inline constexpr std::size_t PacketHeaderSize = 12;
// A request packet is padded to this size; a server answers nothing smaller
// with more bytes than it brought.
inline constexpr std::size_t MinRequestSize = 1024;
// The largest packet either side reads at all (a request is ~1 KiB; an answer
// with a full PATH is under 2 KiB).
inline constexpr std::size_t MaxPacketSize = 65536;
inline constexpr std::size_t MaxPathNodes = 32;
inline constexpr std::size_t MaxVersions = 32;
// Messages nest (SREP, CERT, DELE); nothing in version 1 nests deeper than this.
inline constexpr int MaxNesting = 3;

// The signature contexts, each with its terminating zero byte.
inline constexpr std::string_view ResponseContext{"RoughTime v1 response signature\0", 32};
inline constexpr std::string_view DelegationContext{"RoughTime v1 delegation signature\0", 34};

// One parsed message: its tags and values, as views into the bytes it was
// parsed from (which must outlive it).
class Message {
 public:
  // Every rule of the header: a count that fits, offsets that are multiples of
  // four, ascending and inside the values, tags strictly ascending (so none is
  // repeated) and made of capital letters and zero padding only. (The last
  // value may have any length: nothing in the format bounds it but the message.)
  static std::optional<Message> Parse(ByteView bytes);

  std::optional<ByteView> Find(std::uint32_t tag) const;
  std::size_t Size() const { return tags_.size(); }
  std::uint32_t TagAt(std::size_t i) const { return tags_[i]; }
  ByteView ValueAt(std::size_t i) const { return values_[i]; }

 private:
  std::vector<std::uint32_t> tags_;
  std::vector<ByteView> values_;
};

// Builds a message from (tag, value) pairs given in any order; each value's
// length must be a multiple of four, and no tag may be given twice.
class MessageBuilder {
 public:
  MessageBuilder& Add(std::uint32_t tag, ByteView value);
  MessageBuilder& AddUint32(std::uint32_t tag, std::uint32_t value);
  MessageBuilder& AddUint64(std::uint32_t tag, std::uint64_t value);
  Bytes Finish() const;
  // The size Finish would return.
  std::size_t EncodedSize() const;

 private:
  struct Entry {
    std::uint32_t tag;
    Bytes value;
  };
  std::vector<Entry> entries_;
};

// The packet: "ROUGHTIM", the message's length, the message.
Bytes WrapPacket(ByteView message);
// The message of a packet whose length field matches its size exactly.
std::optional<ByteView> UnwrapPacket(ByteView packet);
// For a stream: the size of the whole packet that begins with these bytes, once
// its 12-byte header is there; nothing while fewer bytes have come; 0 for a
// header that is not a Roughtime packet's or declares more than MaxPacketSize.
std::optional<std::size_t> PacketSizeFromHeader(ByteView prefix);

std::uint32_t ReadUint32(ByteView value);  // value.size() == 4
std::uint64_t ReadUint64(ByteView value);  // value.size() == 8
std::optional<std::uint32_t> Uint32Value(std::optional<ByteView> value);
std::optional<std::uint64_t> Uint64Value(std::optional<ByteView> value);

// H(x): SHA-512 cut to 32 bytes, over the parts one after another.
Hash HashOf(std::initializer_list<ByteView> parts);
// A leaf: H(0x00 || the whole request packet, "ROUGHTIM" header included).
Hash LeafHash(ByteView requestPacket);
// An inner node: H(0x01 || left || right).
Hash NodeHash(const Hash& left, const Hash& right);
// What SRV holds for a long-term key: H(0xff || key).
Hash ServerKeyId(const PublicKey& longTermKey);

// The tree over one batch of requests, leaves in arrival order. With a number
// of leaves that is not a power of two, a node without a right sibling is
// paired with itself, so every leaf has a path of the tree's full height.
class MerkleTree {
 public:
  explicit MerkleTree(std::vector<Hash> leaves);  // at least one leaf
  const Hash& Root() const { return levels_.back().front(); }
  // The siblings from leaf `index` up to the root, 32 bytes each.
  Bytes Path(std::size_t index) const;
  std::size_t Leaves() const { return levels_.front().size(); }

 private:
  std::vector<std::vector<Hash>> levels_;
};

// The root that PATH and INDX lead to from a leaf; nothing for a PATH that is
// not whole nodes, longer than MaxPathNodes, or an INDX with bits left over.
std::optional<Hash> RootFromPath(const Hash& leaf, std::uint32_t index, ByteView path);

// --- requests -----------------------------------------------------------

// What a server reads out of a request packet.
struct Request {
  ByteView nonce;                        // 32 bytes
  std::vector<std::uint32_t> versions;   // as listed, ascending
  std::optional<ByteView> serverKeyId;   // SRV, when present (32 bytes)
};

enum class RequestFault {
  Malformed,       // not a packet, or a message that breaks the format
  MissingTag,      // VER, NONC or TYPE absent
  BadValue,        // NONC not 32 bytes, TYPE not 0, a VER list empty, too long, repeating or unsorted, SRV not 32 bytes
  NoCommonVersion, // none of the versions listed is one we speak
};

struct RequestReading {
  std::optional<Request> request;
  RequestFault fault = RequestFault::Malformed;  // when no request
};
RequestReading ReadRequest(ByteView packet);

// The version a server answers with: version 1 when the client listed it, else
// the drafts' number when listed; nothing when it listed neither.
std::optional<std::uint32_t> ChooseVersion(std::span<const std::uint32_t> offered);

// A request packet padded with ZZZZ to MinRequestSize: VER (ours), NONC,
// TYPE 0 and, when a key is given, SRV.
Bytes BuildRequest(const Nonce& nonce, const std::optional<PublicKey>& serverKey);

// --- responses ----------------------------------------------------------

// The delegation's validity (MINT..MAXT) and the online key.
struct Delegation {
  PublicKey onlineKey;
  std::uint64_t mint = 0;
  std::uint64_t maxt = 0;
};
// The DELE message a long-term key signs.
Bytes BuildDelegation(const Delegation& delegation);

// The signed part of an answer.
struct SignedResponse {
  std::uint32_t version = Version1;
  std::uint32_t radius = 3;  // seconds, never 0
  std::uint64_t midpoint = 0;  // seconds since 1970 UTC
  Hash root{};
};
Bytes BuildSignedResponse(const SignedResponse& srep);  // with VERS = SupportedVersions

// A whole response packet.
struct ResponseParts {
  ByteView signature;      // over ResponseContext || srep, by the online key
  ByteView nonce;
  ByteView path;
  std::uint32_t index = 0;
  ByteView srep;           // BuildSignedResponse
  ByteView cert;           // BuildCert
};
Bytes BuildResponse(const ResponseParts& parts);
// CERT: DELE with the long-term key's signature over DelegationContext || dele.
Bytes BuildCert(ByteView dele, const Signature& deleSignature);

// What a valid response says.
struct VerifiedTime {
  std::uint64_t midpoint = 0;  // seconds since 1970 UTC
  std::uint32_t radius = 0;    // seconds
  std::uint32_t version = 0;
};

enum class ResponseFault {
  Malformed,            // not a packet, or a message (or one nested in it) that breaks the format
  MissingTag,           // a tag the response must have is absent
  WrongType,            // TYPE not 1
  WrongNonce,           // NONC is not the nonce of our request
  BadDelegation,        // the long-term key did not sign DELE
  BadSignature,         // the online key did not sign SREP
  OutsideDelegation,    // MIDP not within MINT..MAXT
  NotInTree,            // PATH and INDX do not lead from our request to ROOT
  VersionNotOffered,    // VER not one we sent, or VERS not listing it
  ZeroRadius,           // RADI 0
};

struct ResponseCheck {
  std::optional<VerifiedTime> time;
  ResponseFault fault = ResponseFault::Malformed;  // when no time
};
// Every rule of the RFC's "Validity of Response", plus the nonce, TYPE, the
// version and RADI, for the answer to requestPacket (as it was sent).
ResponseCheck CheckResponse(ByteView responsePacket, ByteView requestPacket, const PublicKey& longTermKey);

// The nonce of the next request in a chain: H(previous response packet || rand).
Nonce ChainedNonce(ByteView previousResponse, const Nonce& rand);

// --- configuration ------------------------------------------------------

// Strict base64 (RFC 4648, with padding); nothing for anything else.
std::optional<Bytes> DecodeBase64(std::string_view text);
std::string EncodeBase64(ByteView bytes);

struct ServerEntry {
  std::string host;
  std::string port;
  PublicKey key{};
};
// "host:port=BASE64KEY;host:port=BASE64KEY" (an IPv6 host in brackets);
// nothing when any entry is not of that form. An empty text is an empty list.
std::optional<std::vector<ServerEntry>> ParseServerList(std::string_view text);

}  // namespace roughtime
