/*
 * Implements the Roughtime wire format declared in roughtime.h: tagged messages and their 12-byte
 * packet wrapper, the truncated SHA-512 hashes and Merkle tree, requests, responses and the
 * configuration text. Parsing never copies: a Message holds views into the caller's bytes, so
 * those bytes must outlive it and anything read from it. Building always copies: MessageBuilder
 * keeps its own values and sorts them only in Finish, so callers may add tags in any order.
 * CheckResponse ties the rest together by unwrapping and parsing the response and its nested SREP,
 * CERT and DELE, then checking signatures through crypto.h and the request's place in the tree.
 */
#include "roughtime/roughtime.h"

#include <algorithm>

#include "roughtime/crypto.h"

namespace roughtime {

namespace {

// Little-endian, lowest byte first, as every integer on the wire; ReadUint32 reverses it.
void PutUint32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutUint64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A tag is one to four capital letters followed by zero padding only.
bool WellFormedTag(std::uint32_t tag) {
  // Set once a zero byte is seen; any letter after that makes the tag malformed, so "SIG" followed
  // by one zero passes but a letter after a zero does not.
  bool padding = false;
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<std::uint8_t>(tag >> (8 * i));
    if (c == 0) {
      // A tag whose first byte is zero has no letter at all and is refused.
      if (i == 0) return false;
      padding = true;
    } else if (padding || c < 'A' || c > 'Z') {
      return false;
    }
  }
  return true;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> Fixed(std::optional<ByteView> value) {
  // Absent and wrong-length values both give nothing, so callers treat a short ROOT or PUBK the
  // same as a missing one.
  if (!value || value->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(value->begin(), value->end(), out.begin());
  return out;
}

bool SameBytes(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// A VER or VERS list: 1 to MaxVersions uint32s, strictly ascending.
std::optional<std::vector<std::uint32_t>> VersionList(std::optional<ByteView> value) {
  // Size checks come before any read: an empty value, a length not a multiple of four or more than
  // MaxVersions entries is refused before ReadUint32 touches it.
  if (!value || value->empty() || value->size() % 4 != 0 || value->size() / 4 > MaxVersions) return std::nullopt;
  std::vector<std::uint32_t> versions;
  for (std::size_t i = 0; i < value->size(); i += 4) {
    const std::uint32_t v = ReadUint32(value->subspan(i, 4));
    // Each version must exceed the one before it, so {1, 0x8000000c} passes but a repeat or a
    // descending pair refuses the whole list.
    if (!versions.empty() && v <= versions.back()) return std::nullopt;
    versions.push_back(v);
  }
  return versions;
}

bool Verify(const PublicKey& key, std::string_view context, ByteView signed_part, ByteView signature) {
  if (signature.size() != 64) return false;
  // The signed message is the context, with its terminating zero byte, directly followed by the
  // signed bytes.
  Bytes message(context.begin(), context.end());
  message.insert(message.end(), signed_part.begin(), signed_part.end());
  return VerifyEd25519(std::span<const std::uint8_t, 32>(key), message,
                       std::span<const std::uint8_t, 64>(signature.data(), 64));
}

}  // namespace

// Byte 0 is the lowest: bytes 4e 4f 4e 43 read as 0x434e4f4e. The view must hold at least four
// bytes; nothing here checks it.
std::uint32_t ReadUint32(ByteView v) {
  return static_cast<std::uint32_t>(v[0]) | static_cast<std::uint32_t>(v[1]) << 8 |
         static_cast<std::uint32_t>(v[2]) << 16 | static_cast<std::uint32_t>(v[3]) << 24;
}

std::uint64_t ReadUint64(ByteView v) {
  // The first four bytes are the low half, the next four the high half.
  return static_cast<std::uint64_t>(ReadUint32(v.subspan(0, 4))) |
         static_cast<std::uint64_t>(ReadUint32(v.subspan(4, 4))) << 32;
}

std::optional<std::uint32_t> Uint32Value(std::optional<ByteView> value) {
  // Nothing unless the value is present and exactly four bytes long; Uint64Value below does the
  // same with eight.
  if (!value || value->size() != 4) return std::nullopt;
  return ReadUint32(*value);
}

std::optional<std::uint64_t> Uint64Value(std::optional<ByteView> value) {
  if (!value || value->size() != 8) return std::nullopt;
  return ReadUint64(*value);
}

// --- messages -------------------------------------------------------------

std::optional<Message> Message::Parse(ByteView bytes) {
  // At least the count must be there before it is read.
  if (bytes.size() < 4) return std::nullopt;
  const std::uint64_t count = ReadUint32(bytes.first(4));
  // A message with no tags at all is refused.
  if (count == 0) return std::nullopt;
  // The header alone: the count, count-1 offsets, count tags; checked in 64
  // bits so that a count near 2^32 cannot wrap.
  const std::uint64_t header = 4 + 4 * (count - 1) + 4 * count;
  if (header > bytes.size()) return std::nullopt;
  // The narrowing is sound because header, which grows with count, fits within bytes.size().
  const std::size_t n = static_cast<std::size_t>(count);
  const std::size_t valuesStart = static_cast<std::size_t>(header);
  const std::size_t valuesSize = bytes.size() - valuesStart;

  Message m;
  m.tags_.reserve(n);
  m.values_.reserve(n);
  // offsets[n] is a sentinel set to the end of the values, so value i always spans offsets[i] to
  // offsets[i+1], the last one included.
  std::vector<std::size_t> offsets(n + 1);
  offsets[0] = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint32_t offset = ReadUint32(bytes.subspan(4 * i, 4));
    // Offsets must be aligned, non-decreasing and inside the values; with offsets[0] = 0, a
    // two-tag message with offset 8 gives its first value bytes 0 to 8.
    if (offset % 4 != 0 || offset < offsets[i - 1] || offset > valuesSize) return std::nullopt;
    offsets[i] = offset;
  }
  offsets[n] = valuesSize;
  const std::size_t tagsStart = 4 + 4 * (n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t tag = ReadUint32(bytes.subspan(tagsStart + 4 * i, 4));
    if (!WellFormedTag(tag)) return std::nullopt;
    // Strictly ascending tags are what lets Find use a binary search.
    if (i > 0 && tag <= m.tags_.back()) return std::nullopt;  // unsorted or repeated
    m.tags_.push_back(tag);
    m.values_.push_back(bytes.subspan(valuesStart + offsets[i], offsets[i + 1] - offsets[i]));
  }
  return m;
}

std::optional<ByteView> Message::Find(std::uint32_t tag) const {
  // Binary search over the ascending tags that Parse guarantees.
  const auto it = std::lower_bound(tags_.begin(), tags_.end(), tag);
  if (it == tags_.end() || *it != tag) return std::nullopt;
  return values_[static_cast<std::size_t>(it - tags_.begin())];
}

MessageBuilder& MessageBuilder::Add(std::uint32_t tag, ByteView value) {
  // The value is copied, so the caller's buffer may go away before Finish.
  entries_.push_back({tag, Bytes(value.begin(), value.end())});
  return *this;
}

MessageBuilder& MessageBuilder::AddUint32(std::uint32_t tag, std::uint32_t value) {
  Bytes b;
  PutUint32(b, value);
  return Add(tag, b);
}

MessageBuilder& MessageBuilder::AddUint64(std::uint32_t tag, std::uint64_t value) {
  Bytes b;
  PutUint64(b, value);
  return Add(tag, b);
}

std::size_t MessageBuilder::EncodedSize() const {
  // The header is 8 bytes per entry (the count, count-1 offsets, count tags); an empty message is
  // just its 4-byte count.
  std::size_t size = entries_.empty() ? 4 : 8 * entries_.size();
  for (const Entry& e : entries_) size += e.value.size();
  return size;
}

Bytes MessageBuilder::Finish() const {
  std::vector<const Entry*> sorted;
  for (const Entry& e : entries_) sorted.push_back(&e);
  // The wire format needs tags in ascending order, so entries are sorted here rather than kept
  // sorted as they are added.
  std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->tag < b->tag; });
  Bytes out;
  out.reserve(EncodedSize());
  PutUint32(out, static_cast<std::uint32_t>(sorted.size()));
  // Offsets run from the start of the values; the first value's offset is always zero and is not
  // written.
  std::uint32_t offset = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) PutUint32(out, offset);
    // Three values of 8, 32 and 4 bytes give offsets 8 and 40.
    offset += static_cast<std::uint32_t>(sorted[i]->value.size());
  }
  for (const Entry* e : sorted) PutUint32(out, e->tag);
  for (const Entry* e : sorted) out.insert(out.end(), e->value.begin(), e->value.end());
  return out;
}

// --- packets --------------------------------------------------------------

Bytes WrapPacket(ByteView message) {
  Bytes out;
  out.reserve(PacketHeaderSize + message.size());
  PutUint64(out, PacketMagic);
  // Narrowed to 32 bits; UnwrapPacket refuses any packet above MaxPacketSize.
  PutUint32(out, static_cast<std::uint32_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

std::optional<ByteView> UnwrapPacket(ByteView packet) {
  // The size is bounded before the header is read, so a packet under 12 bytes is never indexed.
  if (packet.size() < PacketHeaderSize || packet.size() > MaxPacketSize) return std::nullopt;
  if (ReadUint64(packet.first(8)) != PacketMagic) return std::nullopt;
  // The length field must match the rest of the packet exactly, so neither trailing bytes nor a
  // short packet passes.
  if (ReadUint32(packet.subspan(8, 4)) != packet.size() - PacketHeaderSize) return std::nullopt;
  return packet.subspan(PacketHeaderSize);
}

std::optional<std::size_t> PacketSizeFromHeader(ByteView prefix) {
  // Fewer than 12 bytes: wait for more, which a stream reader tells apart from 0, meaning give up.
  if (prefix.size() < PacketHeaderSize) return std::nullopt;
  if (ReadUint64(prefix.first(8)) != PacketMagic) return 0;
  const std::uint64_t length = ReadUint32(prefix.subspan(8, 4));
  // The length is widened to 64 bits, so adding the header cannot wrap; a length field of 1012
  // gives a 1024-byte packet.
  if (length + PacketHeaderSize > MaxPacketSize) return 0;
  return static_cast<std::size_t>(length + PacketHeaderSize);
}

// --- hashes and the tree --------------------------------------------------

Hash HashOf(std::initializer_list<ByteView> parts) {
  // Every hash in the protocol is the first 32 bytes of SHA-512; a failed digest arrives here as
  // all 0xff bytes and is cut like any other.
  const std::array<std::uint8_t, 64> full = Sha512(parts);
  Hash h{};
  std::copy(full.begin(), full.begin() + 32, h.begin());
  return h;
}

Hash LeafHash(ByteView requestPacket) {
  // The distinct first bytes 0x00, 0x01 and 0xff keep leaves, inner nodes and key ids from ever
  // hashing the same input.
  const std::uint8_t prefix[1] = {0x00};
  return HashOf({ByteView(prefix), requestPacket});
}

Hash NodeHash(const Hash& left, const Hash& right) {
  const std::uint8_t prefix[1] = {0x01};
  return HashOf({ByteView(prefix), ByteView(left), ByteView(right)});
}

Hash ServerKeyId(const PublicKey& longTermKey) {
  const std::uint8_t prefix[1] = {0xff};
  return HashOf({ByteView(prefix), ByteView(longTermKey)});
}

MerkleTree::MerkleTree(std::vector<Hash> leaves) {
  // With no leaves the tree is one all-zero leaf, so Root() always has something to return.
  if (leaves.empty()) leaves.push_back(Hash{});
  levels_.push_back(std::move(leaves));
  while (levels_.back().size() > 1) {
    const std::vector<Hash>& below = levels_.back();
    std::vector<Hash> level;
    level.reserve((below.size() + 1) / 2);
    for (std::size_t i = 0; i < below.size(); i += 2) {
      const Hash& left = below[i];
      // With an odd count the last node is paired with itself: leaves a, b, c give N(a,b) and
      // N(c,c), then their node as the root.
      const Hash& right = i + 1 < below.size() ? below[i + 1] : below[i];
      level.push_back(NodeHash(left, right));
    }
    levels_.push_back(std::move(level));
  }
}

Bytes MerkleTree::Path(std::size_t index) const {
  Bytes path;
  for (std::size_t level = 0; level + 1 < levels_.size(); ++level) {
    const std::vector<Hash>& nodes = levels_[level];
    // index ^ 1 is the other child of the same parent; where it is past the end, the node is its
    // own sibling. For leaf 2 of three leaves the path is c, then N(a,b).
    const std::size_t sibling = (index ^ 1) < nodes.size() ? (index ^ 1) : index;
    path.insert(path.end(), nodes[sibling].begin(), nodes[sibling].end());
    // The parent's index on the next level up.
    index /= 2;
  }
  return path;
}

std::optional<Hash> RootFromPath(const Hash& leaf, std::uint32_t index, ByteView path) {
  // The length is bounded before any hashing, so a path costs at most MaxPathNodes node hashes.
  if (path.size() % 32 != 0 || path.size() / 32 > MaxPathNodes) return std::nullopt;
  Hash h = leaf;
  std::uint64_t bits = index;
  for (std::size_t i = 0; i < path.size(); i += 32) {
    Hash node{};
    std::copy(path.begin() + static_cast<std::ptrdiff_t>(i), path.begin() + static_cast<std::ptrdiff_t>(i + 32),
              node.begin());
    // A low bit of 0 means the current hash is the left child. Leaf 2 with path c, N(a,b) gives
    // N(c,c), then N(N(a,b), N(c,c)), matching the tree built above.
    h = (bits & 1) == 0 ? NodeHash(h, node) : NodeHash(node, h);
    bits >>= 1;
  }
  // Bits left once the path ends mean an index that no leaf of a tree this tall could have.
  if (bits != 0) return std::nullopt;
  return h;
}

// --- requests -------------------------------------------------------------

std::optional<std::uint32_t> ChooseVersion(std::span<const std::uint32_t> offered) {
  std::optional<std::uint32_t> chosen;
  for (std::uint32_t v : offered) {
    // Versions we do not speak are skipped wherever they appear in the list.
    if (std::find(SupportedVersions.begin(), SupportedVersions.end(), v) == SupportedVersions.end()) continue;
    // Version 1 is preferred over the drafts' number whenever both are offered.
    if (!chosen || v == Version1) chosen = v;
  }
  return chosen;
}

RequestReading ReadRequest(ByteView packet) {
  RequestReading r;
  const std::optional<ByteView> body = UnwrapPacket(packet);
  // Both failures keep the default fault, Malformed.
  if (!body) return r;
  const std::optional<Message> m = Message::Parse(*body);
  if (!m) return r;
  const auto ver = m->Find(TagVER);
  const auto nonce = m->Find(TagNONC);
  const auto type = m->Find(TagTYPE);
  if (!ver || !nonce || !type) {
    r.fault = RequestFault::MissingTag;
    return r;
  }
  // Set before the value checks, so each early return below reports BadValue.
  r.fault = RequestFault::BadValue;
  if (nonce->size() != 32 || Uint32Value(type) != TypeRequest) return r;
  std::optional<std::vector<std::uint32_t>> versions = VersionList(ver);
  if (!versions) return r;
  const auto srv = m->Find(TagSRV);
  if (srv && srv->size() != 32) return r;
  if (!ChooseVersion(*versions)) {
    r.fault = RequestFault::NoCommonVersion;
    return r;
  }
  // The request holds views into the packet, which must outlive it.
  r.request = Request{*nonce, std::move(*versions), srv};
  return r;
}

Bytes BuildRequest(const Nonce& nonce, const std::optional<PublicKey>& serverKey) {
  Bytes versions;
  for (std::uint32_t v : SupportedVersions) PutUint32(versions, v);
  MessageBuilder b;
  b.Add(TagVER, versions).Add(TagNONC, nonce).AddUint32(TagTYPE, TypeRequest);
  if (serverKey) b.Add(TagSRV, ServerKeyId(*serverKey));
  // ZZZZ pads the packet to MinRequestSize: one more tag costs 8 header bytes.
  const std::size_t withoutPadding = PacketHeaderSize + b.EncodedSize() + 8;
  // A request already at or past the minimum still gets an empty ZZZZ.
  const std::size_t padding = withoutPadding < MinRequestSize ? MinRequestSize - withoutPadding : 0;
  b.Add(TagZZZZ, Bytes(padding, 0));
  return WrapPacket(b.Finish());
}

// --- responses ------------------------------------------------------------

Bytes BuildDelegation(const Delegation& d) {
  // The order of the Add calls does not matter; Finish sorts the tags.
  return MessageBuilder().Add(TagPUBK, d.onlineKey).AddUint64(TagMINT, d.mint).AddUint64(TagMAXT, d.maxt).Finish();
}

Bytes BuildSignedResponse(const SignedResponse& s) {
  Bytes versions;
  // VERS lists every version this code speaks, whichever one VER names.
  for (std::uint32_t v : SupportedVersions) PutUint32(versions, v);
  return MessageBuilder()
      .AddUint32(TagVER, s.version)
      .AddUint32(TagRADI, s.radius)
      .AddUint64(TagMIDP, s.midpoint)
      .Add(TagVERS, versions)
      .Add(TagROOT, s.root)
      .Finish();
}

Bytes BuildCert(ByteView dele, const Signature& deleSignature) {
  return MessageBuilder().Add(TagSIG, deleSignature).Add(TagDELE, dele).Finish();
}

Bytes BuildResponse(const ResponseParts& p) {
  return WrapPacket(MessageBuilder()
                        .Add(TagSIG, p.signature)
                        .Add(TagNONC, p.nonce)
                        .AddUint32(TagTYPE, TypeResponse)
                        .Add(TagPATH, p.path)
                        .Add(TagSREP, p.srep)
                        .Add(TagCERT, p.cert)
                        .AddUint32(TagINDX, p.index)
                        .Finish());
}

ResponseCheck CheckResponse(ByteView responsePacket, ByteView requestPacket, const PublicKey& longTermKey) {
  ResponseCheck c;
  // Returns a copy of c with the fault set, so each check can end the function in one line.
  auto fail = [&c](ResponseFault f) {
    c.fault = f;
    return c;
  };

  // Our own request: what we offered and the nonce we sent.
  const std::optional<ByteView> requestBody = UnwrapPacket(requestPacket);
  // Our own request is read again so that the nonce and versions come from what was sent, not from
  // a copy kept elsewhere.
  const std::optional<Message> request = requestBody ? Message::Parse(*requestBody) : std::nullopt;
  if (!request) return fail(ResponseFault::Malformed);
  const auto offered = VersionList(request->Find(TagVER));
  const auto sentNonce = request->Find(TagNONC);
  if (!offered || !sentNonce) return fail(ResponseFault::Malformed);

  // The format, all the way down.
  const std::optional<ByteView> body = UnwrapPacket(responsePacket);
  if (!body) return fail(ResponseFault::Malformed);
  const std::optional<Message> top = Message::Parse(*body);
  if (!top) return fail(ResponseFault::Malformed);
  const auto sig = top->Find(TagSIG);
  const auto nonce = top->Find(TagNONC);
  const auto type = top->Find(TagTYPE);
  const auto path = top->Find(TagPATH);
  const auto srepBytes = top->Find(TagSREP);
  const auto certBytes = top->Find(TagCERT);
  const auto indx = top->Find(TagINDX);
  if (!sig || !nonce || !type || !path || !srepBytes || !certBytes || !indx) return fail(ResponseFault::MissingTag);
  // SREP, CERT and DELE are full messages inside the response, each parsed with the same rules as
  // the top level.
  const std::optional<Message> srep = Message::Parse(*srepBytes);
  const std::optional<Message> cert = Message::Parse(*certBytes);
  if (!srep || !cert) return fail(ResponseFault::Malformed);
  const auto deleBytes = cert->Find(TagDELE);
  const auto deleSig = cert->Find(TagSIG);
  if (!deleBytes || !deleSig) return fail(ResponseFault::MissingTag);
  const std::optional<Message> dele = Message::Parse(*deleBytes);
  if (!dele) return fail(ResponseFault::Malformed);

  const auto version = Uint32Value(srep->Find(TagVER));
  const auto radius = Uint32Value(srep->Find(TagRADI));
  const auto midpoint = Uint64Value(srep->Find(TagMIDP));
  const auto root = Fixed<32>(srep->Find(TagROOT));
  const auto vers = srep->Find(TagVERS);
  const auto onlineKey = Fixed<32>(dele->Find(TagPUBK));
  const auto mint = Uint64Value(dele->Find(TagMINT));
  const auto maxt = Uint64Value(dele->Find(TagMAXT));
  const auto index = Uint32Value(indx);
  // A value that is present but of the wrong length also lands here, since Uint32Value,
  // Uint64Value and Fixed give nothing for it.
  if (!version || !radius || !midpoint || !root || !vers || !onlineKey || !mint || !maxt || !index) {
    return fail(ResponseFault::MissingTag);
  }
  const auto typeValue = Uint32Value(type);
  if (!typeValue) return fail(ResponseFault::Malformed);
  if (*typeValue != TypeResponse) return fail(ResponseFault::WrongType);
  // The nonce is compared before any signature work.
  if (!SameBytes(*nonce, *sentNonce)) return fail(ResponseFault::WrongNonce);

  // The signatures: the long-term key over DELE, the online key over SREP.
  if (!Verify(longTermKey, DelegationContext, *deleBytes, *deleSig)) return fail(ResponseFault::BadDelegation);
  if (!Verify(*onlineKey, ResponseContext, *srepBytes, *sig)) return fail(ResponseFault::BadSignature);
  // MIDP is compared only after both signatures pass, so MINT, MAXT and MIDP come from signed
  // bytes.
  if (*midpoint < *mint || *midpoint > *maxt) return fail(ResponseFault::OutsideDelegation);

  // Our request is a leaf of the signed tree.
  const std::optional<Hash> reached = RootFromPath(LeafHash(requestPacket), *index, *path);
  if (!reached || *reached != *root) return fail(ResponseFault::NotInTree);

  // A version we offered, and one the server says it speaks.
  const auto serverVersions = VersionList(vers);
  // The version must appear both in our VER list and in the server's signed VERS.
  if (std::find(offered->begin(), offered->end(), *version) == offered->end() || !serverVersions ||
      std::find(serverVersions->begin(), serverVersions->end(), *version) == serverVersions->end()) {
    return fail(ResponseFault::VersionNotOffered);
  }
  if (*radius == 0) return fail(ResponseFault::ZeroRadius);

  c.time = VerifiedTime{*midpoint, *radius, *version};
  return c;
}

Nonce ChainedNonce(ByteView previousResponse, const Nonce& rand) {
  // A 32-byte hash is exactly a Nonce, so the result can be sent directly as the next request's
  // NONC.
  return HashOf({previousResponse, ByteView(rand)});
}

// --- configuration --------------------------------------------------------

namespace {
constexpr std::string_view Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::optional<Bytes> DecodeBase64(std::string_view text) {
  // Only whole four-character groups; an empty text decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char ch = text[i + j];
      std::uint32_t value = 0;
      if (ch == '=') {
        // Padding only at the end, and only in the last two places.
        if (!last || j < 2) return std::nullopt;
        ++pad;
      } else {
        // Once padding has begun, any further character refuses the text.
        if (pad > 0) return std::nullopt;
        const std::size_t at = Alphabet.find(ch);
        if (at == std::string_view::npos) return std::nullopt;
        value = static_cast<std::uint32_t>(at);
      }
      // Four 6-bit values fill the 24-bit group; padding contributes zeros.
      group = group << 6 | value;
    }
    // The bits that padding leaves unused must be zero (one text per value).
    if ((pad == 1 && (group & 0xff) != 0) || (pad == 2 && (group & 0xffff) != 0)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

std::string EncodeBase64(ByteView bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The last group may hold one or two bytes; the missing ones are read as zero and written as
    // '='.
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    out.push_back(Alphabet[group >> 18 & 63]);
    out.push_back(Alphabet[group >> 12 & 63]);
    // One input byte gives two '=' and two bytes give one, as DecodeBase64 expects.
    out.push_back(n > 1 ? Alphabet[group >> 6 & 63] : '=');
    out.push_back(n > 2 ? Alphabet[group & 63] : '=');
  }
  return out;
}

std::optional<std::vector<ServerEntry>> ParseServerList(std::string_view text) {
  std::vector<ServerEntry> servers;
  while (!text.empty()) {
    const std::size_t end = text.find(';');
    const std::string_view entry = text.substr(0, end);
    // Without a ';' the entry is the rest of the text and the loop ends after it.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (entry.empty()) {
      // An empty entry ends the list when nothing follows its ';'; an empty entry anywhere else
      // refuses the whole text.
      if (text.empty() && end != std::string_view::npos) break;  // one trailing ';'
      return std::nullopt;
    }
    // The first '=' ends the address; the key's base64 padding may hold further '=' signs.
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view address = entry.substr(0, eq);
    const std::optional<Bytes> key = DecodeBase64(entry.substr(eq + 1));
    if (!key || key->size() != 32) return std::nullopt;

    ServerEntry s;
    std::string_view host, port;
    if (!address.empty() && address.front() == '[') {
      const std::size_t close = address.find(']');
      // A bracketed host needs "]:" right after it: "[::1]:2002" gives host ::1 and port 2002.
      if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
        return std::nullopt;
      }
      host = address.substr(1, close - 1);
      port = address.substr(close + 2);
    } else {
      // The last ':' separates the port, but a host holding another ':' is refused.
      const std::size_t colon = address.rfind(':');
      if (colon == std::string_view::npos) return std::nullopt;
      host = address.substr(0, colon);
      port = address.substr(colon + 1);
      if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
    }
    // Five digits at most, so the number below cannot overflow before its range check.
    if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
    unsigned portNumber = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return std::nullopt;
      portNumber = portNumber * 10 + static_cast<unsigned>(ch - '0');
    }
    // Port 0 and anything above 65535 are refused; the port is kept as the text given.
    if (portNumber == 0 || portNumber > 65535) return std::nullopt;
    for (char ch : host) {
      // Only letters, digits, '.', '-' and ':' (the last for bracketed IPv6) may appear in a host.
      const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                      ch == '.' || ch == '-' || ch == ':';
      if (!ok) return std::nullopt;
    }
    s.host = std::string(host);
    s.port = std::string(port);
    // The key is exactly 32 bytes, checked above, so it fills s.key.
    std::copy(key->begin(), key->end(), s.key.begin());
    servers.push_back(std::move(s));
  }
  return servers;
}

}  // namespace roughtime
