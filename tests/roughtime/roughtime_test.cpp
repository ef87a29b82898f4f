// The Roughtime messages, the tree, the checks of an answer and the clients'
// decision. Everything here runs in both builds: the answers are signed by a
// test signer on Linux (OpenSSL), and a fixed answer signed once the same way
// checks the Windows build's libgcrypt against the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fixture.h"
#include "roughtime/crypto.h"
#include "roughtime/roughtime.h"
#include "roughtime/trust.h"

#ifndef _WIN32
#include "signer.h"
#endif

using namespace roughtime;

namespace {

// Each word is written as four bytes, least significant first, so Le32({1}) gives 01 00 00 00; the
// test headers below are built word by word in the wire order count, offsets, tags, values.
Bytes Le32(std::initializer_list<std::uint32_t> words) {
  Bytes out;
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return out;
}

// The first argument is taken by value, so the result is a copy of it with the second appended;
// the caller's vectors are left as they were.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Reads two hex digits at a time; the bound i + 1 < size drops an odd trailing digit, and
// std::stoi throws on a pair that is not hex, so the fixture strings have to be whole hex pairs.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Lower-case hex, high nibble first, so byte 0xab becomes "ab"; byte arrays are compared through
// it so that a gtest failure prints readable text.
std::string Hex(ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Every byte of the nonce gets the same value, so distinct fills give distinct requests and
// distinct leaf hashes.
Nonce NonceOf(std::uint8_t fill) {
  Nonce n{};
  n.fill(fill);
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// The header: every rule, each broken once.

TEST(RoughtimeMessage, HostileHeadersAreRefusedWhole) {
  // The cases need A < B < C as numbers; tags compare as little-endian words, so the last letters
  // decide first: 'C' < 'H' < 'P'.
  const std::uint32_t A = MakeTag("NONC"), B = MakeTag("PATH"), C = MakeTag("SREP");
  struct Case {
    const char* what;
    Bytes bytes;
    bool valid;
  };
  // In "three tags" the count is 3, the offsets 4 and 8, then the tags A B C, and the values 1, 2
  // and 3 at bytes 0, 4 and 8 of the value area; each refused case changes one part of such a
  // header.
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"three bytes", {1, 0, 0}, false},
      {"no tags", Le32({0}), false},
      {"one tag, empty value", Le32({1, A}), true},
      {"one tag, a value", Cat(Le32({1, A}), Le32({7, 8})), true},
      {"three tags", Cat(Le32({3, 4, 8, A, B, C}), Le32({1, 2, 3})), true},
      {"a count of 2^32-1", Cat(Le32({0xffffffffu, 4, A}), Le32({0})), false},
      {"a count past the bytes", Le32({5, 0, 0, A, B}), false},
      {"the tags cut short", Le32({2, 0, A}), false},
      {"an offset not a multiple of four", Cat(Le32({2, 2, A, B}), Le32({0, 0})), false},
      {"offsets out of order", Cat(Le32({3, 8, 4, A, B, C}), Le32({1, 2, 3})), false},
      {"an offset past the values", Cat(Le32({2, 12, A, B}), Le32({1, 2})), false},
      {"tags unsorted", Cat(Le32({2, 4, B, A}), Le32({1, 2})), false},
      {"a tag repeated", Cat(Le32({2, 4, A, A}), Le32({1, 2})), false},
      {"a tag in lower case", Le32({1, MakeTag("nonc")}), false},
      {"a tag with a letter after its padding", Le32({1, 0x41004100u}), false},
      {"a tag of zeros", Le32({1, 0}), false},
  };
  // The label goes into the failure message, so a broken rule is named by its case.
  for (const Case& c : cases) {
    const auto m = Message::Parse(c.bytes);
    EXPECT_EQ(m.has_value(), c.valid) << c.what;
  }
  // The values a valid header names are the ones it says.
  const Bytes three = Cat(Le32({3, 4, 8, A, B, C}), Le32({1, 2, 3}));
  // Offset 4 puts B on the second value word (2) and offset 8 puts C on the third (3), which is
  // what the two checks read back.
  const auto m = Message::Parse(three);
  ASSERT_TRUE(m);
  EXPECT_EQ(Uint32Value(m->Find(B)), 2u);
  EXPECT_EQ(Uint32Value(m->Find(C)), 3u);
  // A tag the header does not hold gives an empty result, not a zero value.
  EXPECT_FALSE(m->Find(MakeTag("ROOT")));
}

TEST(RoughtimeMessage, BuilderSortsAndParsesBack) {
  // The tags are added as VER, NONC, MIDP, yet the checks below expect them back in ascending
  // numeric order.
  const Bytes bytes =
      MessageBuilder().AddUint32(TagVER, 1).Add(TagNONC, NonceOf(9)).AddUint64(TagMIDP, 1234567890123ULL).Finish();
  const auto m = Message::Parse(bytes);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Size(), 3u);
  EXPECT_LT(m->TagAt(0), m->TagAt(1));
  EXPECT_LT(m->TagAt(1), m->TagAt(2));
  // 1234567890123 is above 2^32, so the round trip also covers the upper word of a 64-bit value.
  EXPECT_EQ(Uint64Value(m->Find(TagMIDP)), 1234567890123ULL);
  EXPECT_EQ(Uint32Value(m->Find(TagVER)), 1u);
  // "NONC" on the wire is its letters in order.
  EXPECT_EQ(TagNONC, 0x434e4f4eu);
  // VER has three letters and a zero top byte, the padding that the case "a tag with a letter
  // after its padding" breaks.
  EXPECT_EQ(TagVER, 0x00524556u);
}

TEST(RoughtimePacket, FramingIsExact) {
  // TYPE 0 on its own is enough to make a message that the framing can wrap.
  const Bytes message = MessageBuilder().AddUint32(TagTYPE, 0).Finish();
  const Bytes packet = WrapPacket(message);
  ASSERT_EQ(packet.size(), PacketHeaderSize + message.size());
  EXPECT_EQ(std::string(packet.begin(), packet.begin() + 8), "ROUGHTIM");
  ASSERT_TRUE(UnwrapPacket(packet));

  // The declared length has to match the message exactly: one byte too many and one too few are
  // both refused.
  Bytes longer = packet;
  longer.push_back(0);
  Bytes shorter(packet.begin(), packet.end() - 1);
  Bytes badMagic = packet;
  badMagic[0] = 'r';
  EXPECT_FALSE(UnwrapPacket(longer)) << "a byte more than its length says";
  EXPECT_FALSE(UnwrapPacket(shorter)) << "a byte less";
  EXPECT_FALSE(UnwrapPacket(badMagic));
  EXPECT_FALSE(UnwrapPacket(ByteView(packet).first(11)));

  // Three outcomes: empty while the header is incomplete, 0 for a header that can never be
  // accepted, otherwise the whole packet size including the header.
  EXPECT_FALSE(PacketSizeFromHeader(ByteView(packet).first(11))) << "a header not yet whole";
  EXPECT_EQ(PacketSizeFromHeader(packet), packet.size());
  EXPECT_EQ(PacketSizeFromHeader(badMagic), 0u);
  Bytes huge = packet;
  // Bytes 8 to 11 hold the declared length; all ones declares 2^32-1 bytes.
  huge[8] = huge[9] = huge[10] = huge[11] = 0xff;
  EXPECT_EQ(PacketSizeFromHeader(huge), 0u) << "a declared length past the cap";
}

// ---------------------------------------------------------------------------
// The tree.

TEST(RoughtimeMerkle, EveryLeafReachesTheRootForEverySize) {
  // Sizes 1 to 70 cover every power of two up to 64 and the sizes in between, where a last leaf
  // has no sibling.
  for (std::size_t n = 1; n <= 70; ++n) {
    std::vector<Hash> leaves;
    for (std::size_t i = 0; i < n; ++i) {
      const Bytes request = BuildRequest(NonceOf(static_cast<std::uint8_t>(i)), std::nullopt);
      leaves.push_back(LeafHash(request));
    }
    const MerkleTree tree(leaves);
    std::size_t height = 0;
    while ((std::size_t{1} << height) < n) ++height;
    for (std::size_t i = 0; i < n; ++i) {
      const Bytes path = tree.Path(i);
      ASSERT_EQ(path.size(), 32 * height) << n << " leaves";
      // The index bits choose, level by level, which side the path node goes on, so the right
      // index must lead to the tree's root.
      const auto root = RootFromPath(leaves[i], static_cast<std::uint32_t>(i), path);
      ASSERT_TRUE(root) << n << " leaves, leaf " << i;
      EXPECT_EQ(*root, tree.Root()) << n << " leaves, leaf " << i;
      // The same path from the wrong place leads elsewhere (a lone last leaf
      // is paired with itself, so for it both places are the same).
      if ((i ^ 1) < n) {
        const auto other = RootFromPath(leaves[i], static_cast<std::uint32_t>(i ^ 1), path);
        EXPECT_TRUE(!other || *other != tree.Root()) << n << " leaves, leaf " << i;
      }
    }
  }
  // One leaf: the root is the leaf and the path is empty.
  const Hash leaf = LeafHash(BuildRequest(NonceOf(1), std::nullopt));
  // The size-1 tree reduces to its leaf, with no hashing step above it.
  EXPECT_EQ(MerkleTree({leaf}).Root(), leaf);
}

TEST(RoughtimeMerkle, HostilePathsAndIndexesLeadNowhere) {
  // All-zero leaf and 0xab path bytes: no real tree is behind these cases, only lengths and
  // indexes are being tested.
  const Hash leaf{};
  struct Case {
    const char* what;
    std::uint32_t index;
    std::size_t pathBytes;
  };
  // "an index with bits past the path" is index 8 with 3 nodes: a 3-node path uses bits 0 to 2,
  // and bit 3 is set.
  const std::vector<Case> cases = {
      {"32 nodes is the most", 0, 32 * 32},
      {"33 nodes", 0, 33 * 32},
      {"a path that is not whole nodes", 0, 33},
      {"an index with bits past the path", 1u << 3, 3 * 32},
      {"an index of 2^32-1 with no path", 0xffffffffu, 0},
  };
  for (const Case& c : cases) {
    const Bytes path(c.pathBytes, 0xab);
    // Only the first case, recognised by its label, is expected to produce a root.
    const bool expected = std::string(c.what) == "32 nodes is the most";
    EXPECT_EQ(RootFromPath(leaf, c.index, path).has_value(), expected) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Requests, as a server reads them.

TEST(RoughtimeRequest, ServerReadsOnlyWellFormedRequests) {
  const Nonce nonce = NonceOf(5);
  // A zero key still counts as a key, so the request carries SRV and the reading reports a server
  // key id.
  const Bytes good = BuildRequest(nonce, PublicKey{});
  ASSERT_EQ(good.size(), MinRequestSize);
  const RequestReading read = ReadRequest(good);
  ASSERT_TRUE(read.request);
  EXPECT_EQ(Hex(read.request->nonce), Hex(nonce));
  EXPECT_TRUE(read.request->serverKeyId);
  EXPECT_EQ(ChooseVersion(read.request->versions), Version1);

  // Every request built here gets 900 bytes of ZZZZ padding, so size never decides a case; the
  // tags do.
  auto request = [&](std::initializer_list<std::pair<std::uint32_t, Bytes>> tags) {
    MessageBuilder b;
    for (const auto& [tag, value] : tags) b.Add(tag, value);
    b.Add(TagZZZZ, Bytes(900, 0));
    return WrapPacket(b.Finish());
  };
  // A 32-byte nonce, the version list {1} and TYPE 0, the parts a good request carries.
  const Bytes n32(32, 1), ver1 = Le32({1}), type0 = Le32({0});
  struct Case {
    const char* what;
    Bytes packet;
    std::optional<RequestFault> fault;  // nothing: read
  };
  // Taken together, VER must be nonempty, strictly ascending and at most 32 entries, the nonce and
  // SRV 32 bytes each, and TYPE 0; unknown versions next to one of ours are accepted.
  const std::vector<Case> cases = {
      {"the drafts' version alone", request({{TagVER, Le32({VersionDraft})}, {TagNONC, n32}, {TagTYPE, type0}}),
       std::nullopt},
      {"an unknown version beside ours", request({{TagVER, Le32({1, 7})}, {TagNONC, n32}, {TagTYPE, type0}}),
       std::nullopt},
      {"no NONC", request({{TagVER, ver1}, {TagTYPE, type0}}), RequestFault::MissingTag},
      {"no TYPE", request({{TagVER, ver1}, {TagNONC, n32}}), RequestFault::MissingTag},
      {"no VER", request({{TagNONC, n32}, {TagTYPE, type0}}), RequestFault::MissingTag},
      {"TYPE 1", request({{TagVER, ver1}, {TagNONC, n32}, {TagTYPE, Le32({1})}}), RequestFault::BadValue},
      {"a nonce of 16 bytes", request({{TagVER, ver1}, {TagNONC, Bytes(16, 1)}, {TagTYPE, type0}}),
       RequestFault::BadValue},
      {"versions unsorted", request({{TagVER, Le32({VersionDraft, 1})}, {TagNONC, n32}, {TagTYPE, type0}}),
       RequestFault::BadValue},
      {"a version repeated", request({{TagVER, Le32({1, 1})}, {TagNONC, n32}, {TagTYPE, type0}}),
       RequestFault::BadValue},
      {"an empty VER", request({{TagVER, {}}, {TagNONC, n32}, {TagTYPE, type0}}), RequestFault::BadValue},
      {"33 versions",
       request({{TagVER, Le32({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                               25, 26, 27, 28, 29, 30, 31, 32, 33})},
                {TagNONC, n32},
                {TagTYPE, type0}}),
       RequestFault::BadValue},
      {"an SRV of 16 bytes",
       request({{TagVER, ver1}, {TagNONC, n32}, {TagTYPE, type0}, {TagSRV, Bytes(16, 0)}}), RequestFault::BadValue},
      {"no version of ours", request({{TagVER, Le32({2, 3})}, {TagNONC, n32}, {TagTYPE, type0}}),
       RequestFault::NoCommonVersion},
      {"not a packet", Bytes(1024, 0), RequestFault::Malformed},
  };
  // The fault is compared only for a request that was refused; a wrong acceptance shows up through
  // has_value alone.
  for (const Case& c : cases) {
    const RequestReading r = ReadRequest(c.packet);
    EXPECT_EQ(r.request.has_value(), !c.fault) << c.what;
    if (c.fault && !r.request) {
      EXPECT_EQ(r.fault, *c.fault) << c.what;
    }
  }
  // With both offered, Version1 wins over VersionDraft; with none known the result is empty.
  EXPECT_EQ(ChooseVersion(std::vector<std::uint32_t>{1, VersionDraft}), Version1);
  EXPECT_EQ(ChooseVersion(std::vector<std::uint32_t>{VersionDraft}), VersionDraft);
  EXPECT_FALSE(ChooseVersion(std::vector<std::uint32_t>{2}));
}

// ---------------------------------------------------------------------------
// The crypto of the platform, against known answers.

TEST(RoughtimeCrypto, Sha512KnownAnswer) {
  const std::string abc = "abc";
  // Sha512 takes a list of byte views; "abc" is checked against its known digest.
  const auto digest = Sha512({ByteView(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())});
  EXPECT_EQ(Hex(digest),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  // The parts are hashed as one text.
  const std::string a = "a", bc = "bc";
  // Splitting "abc" into "a" and "bc" must give the same digest.
  EXPECT_EQ(Sha512({ByteView(reinterpret_cast<const std::uint8_t*>(a.data()), 1),
                    ByteView(reinterpret_cast<const std::uint8_t*>(bc.data()), 2)}),
            digest);
}

// A whole answer signed once by a test server (OpenSSL): checked here by the
// platform's crypto, so the Windows build's libgcrypt sees the same bytes.
TEST(RoughtimeCrypto, FixedAnswerChecksOnThisPlatform) {
  // The fixture strings come from DISABLED_PrintFixture below: a request, the answer to it and the
  // long-term key.
  const Bytes request = FromHex(fixture::RequestHex);
  const Bytes response = FromHex(fixture::ResponseHex);
  const Bytes keyBytes = FromHex(fixture::LongTermKeyHex);
  PublicKey key{};
  std::copy(keyBytes.begin(), keyBytes.end(), key.begin());

  // The fault is printed as a number so that a failure on one platform says which check refused
  // the answer.
  const ResponseCheck good = CheckResponse(response, request, key);
  ASSERT_TRUE(good.time) << static_cast<int>(good.fault);
  EXPECT_EQ(good.time->midpoint, fixture::Midpoint);
  EXPECT_EQ(good.time->radius, fixture::Radius);
  // Ties the Base64 encoder to the key text that a server list would hold.
  EXPECT_EQ(EncodeBase64(key), fixture::LongTermKeyBase64);

  // One bit of either signature, or of the key, and it fails.
  PublicKey otherKey = key;
  otherKey[3] ^= 1;
  EXPECT_FALSE(CheckResponse(response, request, otherKey).time);
  Bytes flipped = response;
  // Bit 4 of the middle byte; wherever it lands in the answer, the check is expected to refuse it.
  flipped[flipped.size() / 2] ^= 0x10;
  EXPECT_FALSE(CheckResponse(flipped, request, key).time);
  // The response signature with the group order L added to its S: the same
  // point equation, but not the one encoding RFC 8032 allows, so it fails.
  {
    // The fixture is known to be well formed, so the unwrapped packet is used without a check.
    const auto top = Message::Parse(*UnwrapPacket(response));
    ASSERT_TRUE(top);
    // A signature is 64 bytes, R then S; S is the little-endian second half, bytes 32 to 63, and L
    // is added to it there.
    Bytes sig(top->Find(TagSIG)->begin(), top->Find(TagSIG)->end());
    static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // Byte-wise addition with carry, least significant byte first, matching how S is encoded.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      const unsigned sum = sig[32 + i] + L[i] + carry;
      sig[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    ASSERT_EQ(carry, 0u);  // S < L < 2^253, so S + L fits in 32 bytes
    MessageBuilder b;
    // Every tag is copied unchanged except SIG, so the signed SREP is the same and only the
    // encoding of S differs.
    for (std::size_t t = 0; t < top->Size(); ++t) {
      b.Add(top->TagAt(t), top->TagAt(t) == TagSIG ? ByteView(sig) : top->ValueAt(t));
    }
    EXPECT_FALSE(CheckResponse(WrapPacket(b.Finish()), request, key).time) << "S + L";
  }
  Bytes otherRequest = request;
  otherRequest[40] ^= 1;  // inside the nonce or another tag: not our leaf any more
  EXPECT_FALSE(CheckResponse(response, otherRequest, key).time);
}

#ifndef _WIN32
// ---------------------------------------------------------------------------
// Answers as a server makes them, each wrong in one way.

namespace {

// A test server: the fields are the values it signs, and a test copies it and changes one field to
// get an answer that is wrong in one way; testsigner::Key shares its key between copies, so every
// copy signs with the same long-term and online keys.
struct Answerer {
  testsigner::Key longTerm;
  testsigner::Key online;
  // The delegation covers 1,000,000 to 2,000,000 and the midpoint sits inside it; the tests below
  // move mint or maxt past it.
  std::uint64_t mint = 1'000'000;
  std::uint64_t maxt = 2'000'000;
  std::uint64_t midpoint = 1'500'000;
  std::uint32_t radius = 3;
  std::uint32_t version = Version1;
  bool wrongOnlineSigner = false;
  bool wrongDelegationSigner = false;

  // The answers to a batch of requests under one root.
  std::vector<Bytes> Answer(const std::vector<Bytes>& requests, std::optional<std::uint32_t> type = std::nullopt,
                            const Bytes* versOverride = nullptr) const {
    // One tree over the leaves of all requests, one SREP holding its root and signed once with the
    // online key, and one CERT; each answer differs only in nonce, path and index.
    std::vector<Hash> leaves;
    for (const Bytes& r : requests) leaves.push_back(LeafHash(r));
    const MerkleTree tree(leaves);
    Bytes srep = BuildSignedResponse({version, radius, midpoint, tree.Root()});
    // The SREP is built by hand here so that VERS can be any bytes, such as a list without the
    // chosen version.
    if (versOverride) {
      srep = MessageBuilder()
                 .AddUint32(TagVER, version)
                 .AddUint32(TagRADI, radius)
                 .AddUint64(TagMIDP, midpoint)
                 .Add(TagVERS, *versOverride)
                 .Add(TagROOT, tree.Root())
                 .Finish();
    }
    // A fresh key made on each call, so it is never the long-term or the online key.
    const testsigner::Key stranger;
    const Bytes dele = BuildDelegation({online.Public(), mint, maxt});
    const Bytes cert = BuildCert(dele, (wrongDelegationSigner ? stranger : longTerm).Sign(DelegationContext, dele));
    const Signature sig = (wrongOnlineSigner ? stranger : online).Sign(ResponseContext, srep);
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // The nonce is taken from the parsed request, so every request given to Answer has to be one
      // ReadRequest accepts.
      const auto read = ReadRequest(requests[i]);
      const Bytes path = tree.Path(i);
      Bytes packet = BuildResponse({sig, read.request->nonce, path, static_cast<std::uint32_t>(i), srep, cert});
      // Only the TYPE is replaced; SREP and its signature are untouched, so only the type check
      // has a reason to refuse.
      if (type) {
        // Rebuilt with another TYPE: the same parts otherwise.
        const auto m = Message::Parse(*UnwrapPacket(packet));
        MessageBuilder b;
        for (std::size_t t = 0; t < m->Size(); ++t) {
          if (m->TagAt(t) == TagTYPE) {
            b.AddUint32(TagTYPE, *type);
          } else {
            b.Add(m->TagAt(t), m->ValueAt(t));
          }
        }
        packet = WrapPacket(b.Finish());
      }
      out.push_back(std::move(packet));
    }
    return out;
  }
};

// The response with one top-level tag replaced (or removed, with an empty optional).
Bytes WithTag(const Bytes& packet, std::uint32_t tag, std::optional<Bytes> value) {
  // Every copy of the tag is dropped and the new value appended; the builder sorts, so where it
  // was added does not matter. NONC, INDX and PATH lie outside the signed SREP, so changing them
  // leaves the signatures valid.
  const auto m = Message::Parse(*UnwrapPacket(packet));
  MessageBuilder b;
  for (std::size_t t = 0; t < m->Size(); ++t) {
    if (m->TagAt(t) != tag) b.Add(m->TagAt(t), m->ValueAt(t));
  }
  if (value) b.Add(tag, *value);
  return WrapPacket(b.Finish());
}

}  // namespace

TEST(RoughtimeResponse, EveryRuleOfValidityIsChecked) {
  const Nonce ourNonce = NonceOf(1);
  const Bytes ours = BuildRequest(ourNonce, std::nullopt);
  const Bytes theirs = BuildRequest(NonceOf(2), std::nullopt);
  std::vector<Bytes> batch;
  // Nonces 10 to 18 differ from ours (1) and theirs (2); slot 5 is then replaced so that our
  // request is leaf 5 of 9.
  for (int i = 0; i < 9; ++i) batch.push_back(BuildRequest(NonceOf(static_cast<std::uint8_t>(10 + i)), std::nullopt));
  batch[5] = ours;

  Answerer a;
  // One key checks every answer below, since the modified copies of a share a's long-term key.
  const PublicKey key = a.longTerm.Public();
  const Bytes valid = a.Answer({ours})[0];
  const Bytes batched = a.Answer(batch)[5];
  const Bytes foreign = a.Answer({theirs})[0];

  Answerer stale = a;
  // maxt one below the midpoint puts the signed time after the delegation ends; in the future case
  // mint one above puts it before the start.
  stale.maxt = stale.midpoint - 1;
  Answerer future = a;
  future.mint = future.midpoint + 1;
  Answerer wrongOnline = a;
  wrongOnline.wrongOnlineSigner = true;
  Answerer wrongDelegation = a;
  wrongDelegation.wrongDelegationSigner = true;
  Answerer zeroRadius = a;
  zeroRadius.radius = 0;
  Answerer otherVersion = a;
  otherVersion.version = 2;
  // SREP names version 1 while this VERS lists only the draft.
  const Bytes versWithoutOurs = Le32({VersionDraft});

  // A SREP nested ten levels deep in place of the real one.
  Bytes deep = MessageBuilder().AddUint32(TagRADI, 3).Finish();
  for (int i = 0; i < 10; ++i) deep = MessageBuilder().Add(TagSREP, deep).Finish();

  struct Case {
    const char* what;
    Bytes response;
    std::optional<ResponseFault> fault;  // nothing: valid
  };
  // Nine leaves give 4-node paths: INDX 4 puts our leaf on the wrong side, 5 + 64 sets bit 6 past
  // the path, 3 nodes are one too few. With our nonce put on the foreign answer, the nonce matches
  // but our leaf hash is not in that tree.
  const std::vector<Case> cases = {
      {"valid, alone", valid, std::nullopt},
      {"valid, leaf 5 of 9", batched, std::nullopt},
      {"signed by a stranger's long-term key", wrongDelegation.Answer({ours})[0], ResponseFault::BadDelegation},
      {"SREP signed by a stranger", wrongOnline.Answer({ours})[0], ResponseFault::BadSignature},
      {"another request's answer", foreign, ResponseFault::WrongNonce},
      {"our nonce on another request's answer", WithTag(foreign, TagNONC, Bytes(ourNonce.begin(), ourNonce.end())),
       ResponseFault::NotInTree},
      {"a stale delegation", stale.Answer({ours})[0], ResponseFault::OutsideDelegation},
      {"a delegation from the future", future.Answer({ours})[0], ResponseFault::OutsideDelegation},
      {"TYPE 0", a.Answer({ours}, 0)[0], ResponseFault::WrongType},
      {"INDX of another leaf", WithTag(batched, TagINDX, Le32({4})), ResponseFault::NotInTree},
      {"INDX with bits past the path", WithTag(batched, TagINDX, Le32({5 + 64})), ResponseFault::NotInTree},
      {"PATH cut by a node", WithTag(batched, TagPATH, Bytes(32 * 3, 0)), ResponseFault::NotInTree},
      {"PATH of 33 nodes", WithTag(valid, TagPATH, Bytes(32 * 33, 0)), ResponseFault::NotInTree},
      {"RADI 0", zeroRadius.Answer({ours})[0], ResponseFault::ZeroRadius},
      {"a version we did not offer", otherVersion.Answer({ours})[0], ResponseFault::VersionNotOffered},
      {"VERS without the version chosen", a.Answer({ours}, std::nullopt, &versWithoutOurs)[0],
       ResponseFault::VersionNotOffered},
      {"no SREP", WithTag(valid, TagSREP, std::nullopt), ResponseFault::MissingTag},
      {"no CERT", WithTag(valid, TagCERT, std::nullopt), ResponseFault::MissingTag},
      {"SREP nested too deep", WithTag(valid, TagSREP, deep), ResponseFault::MissingTag},
      {"SREP not a message", WithTag(valid, TagSREP, Le32({0xffffffffu})), ResponseFault::Malformed},
      {"truncated", Bytes(valid.begin(), valid.begin() + 200), ResponseFault::Malformed},
      {"nothing", {}, ResponseFault::Malformed},
  };
  // The signed midpoint and radius are compared only for the cases that are expected to be valid.
  for (const Case& c : cases) {
    const ResponseCheck check = CheckResponse(c.response, ours, key);
    EXPECT_EQ(check.time.has_value(), !c.fault) << c.what;
    if (c.fault && !check.time) {
      EXPECT_EQ(check.fault, *c.fault) << c.what;
    }
    if (!c.fault && check.time) {
      EXPECT_EQ(check.time->midpoint, a.midpoint) << c.what;
      EXPECT_EQ(check.time->radius, a.radius) << c.what;
    }
  }
}

TEST(RoughtimeResponse, ChainedNonceBindsThePreviousAnswer) {
  Answerer a;
  const Bytes first = a.Answer({BuildRequest(NonceOf(1), std::nullopt)})[0];
  const Nonce rand = NonceOf(7);
  // Changing the last byte of the previous answer, or the random part, changes the result; the
  // last check shows it is the hash of the two taken together.
  const Nonce chained = ChainedNonce(first, rand);
  Bytes changed = first;
  changed.back() ^= 1;
  EXPECT_NE(ChainedNonce(changed, rand), chained);
  EXPECT_NE(ChainedNonce(first, NonceOf(8)), chained);
  EXPECT_EQ(HashOf({ByteView(first), ByteView(rand)}), Hash(chained));
}

// Prints a fixed answer for fixture.h (run by hand: --gtest_also_run_disabled_tests).
TEST(RoughtimeResponse, DISABLED_PrintFixture) {
  Answerer a;
  a.midpoint = 1797465600;  // 2026-12-17 00:00:00 UTC
  // The delegation starts an hour before the midpoint and ends a day after it.
  a.mint = a.midpoint - 3600;
  a.maxt = a.midpoint + 86400;
  std::vector<Bytes> batch;
  // Three requests that name the long-term key in SRV; answer 1 is printed, so the fixture has a
  // non-empty path and a nonzero index.
  for (int i = 0; i < 3; ++i) batch.push_back(BuildRequest(NonceOf(static_cast<std::uint8_t>(0x41 + i)), a.longTerm.Public()));
  const Bytes response = a.Answer(batch)[1];
  std::printf("RequestHex = \"%s\"\nResponseHex = \"%s\"\nLongTermKeyHex = \"%s\"\nbase64 %s\n", Hex(batch[1]).c_str(),
              Hex(response).c_str(), Hex(a.longTerm.Public()).c_str(), EncodeBase64(a.longTerm.Public()).c_str());
}
#endif

// ---------------------------------------------------------------------------
// Configuration.

TEST(RoughtimeConfig, Base64IsStrict) {
  struct Case {
    const char* text;
    std::optional<std::string> hex;
  };
  // "Zh==" is refused: Z and the top two bits of h make 0x66, and h's low four bits 0001 are not
  // zero, while g leaves 0000 as in "Zg==". Length not a multiple of four, padding before data, a
  // newline and '-' are refused too.
  const std::vector<Case> cases = {
      {"", ""},         {"Zg==", "66"},   {"Zm8=", "666f"}, {"Zm9v", "666f6f"}, {"Zm9vYg==", "666f6f62"},
      {"Zg=", std::nullopt},  // not whole groups
      {"Zh==", std::nullopt},  // bits left over under the padding
      {"Z===", std::nullopt},   {"=Zg=", std::nullopt}, {"Zg==Zg==", std::nullopt}, {"Zm9v\n", std::nullopt},
      {"Zm-v", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto decoded = DecodeBase64(c.text);
    EXPECT_EQ(decoded.has_value(), c.hex.has_value()) << c.text;
    if (decoded && c.hex) {
      EXPECT_EQ(Hex(*decoded), *c.hex) << c.text;
    }
  }
  // Lengths 0 to 39 cover every remainder modulo 3, so every padding form goes through encode and
  // decode.
  for (std::size_t n = 0; n < 40; ++n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + n);
    EXPECT_EQ(DecodeBase64(EncodeBase64(b)), b) << n;
  }
}

TEST(RoughtimeConfig, ServerListsOfTheDocumentedFormOnly) {
  const std::string key = EncodeBase64(Bytes(32, 7));
  struct Case {
    std::string text;
    std::optional<std::vector<std::pair<std::string, std::string>>> servers;
  };
  using L = std::vector<std::pair<std::string, std::string>>;
  // Entries are host:port=key, separated by ';', with one trailing ';' allowed; an IPv6 host must
  // be in brackets, which are removed; the port must be digits in 1 to 65535; the key must decode
  // to 32 bytes; an empty entry between separators or a space in the host refuses the whole list.
  const std::vector<Case> cases = {
      {"", L{}},
      {"time.example.cn:2002=" + key, L{{"time.example.cn", "2002"}}},
      {"a.example:2002=" + key + ";127.0.0.1:2003=" + key, L{{"a.example", "2002"}, {"127.0.0.1", "2003"}}},
      {"[::1]:2002=" + key, L{{"::1", "2002"}}},
      {"a.example:2002=" + key + ";", L{{"a.example", "2002"}}},
      {"a.example=" + key, std::nullopt},
      {"a.example:2002", std::nullopt},
      {"a.example:0=" + key, std::nullopt},
      {"a.example:65536=" + key, std::nullopt},
      {"a.example:20x2=" + key, std::nullopt},
      {"::1:2002=" + key, std::nullopt},
      {":2002=" + key, std::nullopt},
      {"a.example:2002=" + EncodeBase64(Bytes(31, 7)), std::nullopt},
      {"a.example:2002=not base64!", std::nullopt},
      {"a.example:2002=" + key + ";;b:1=" + key, std::nullopt},
      {"a b:2002=" + key, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto list = ParseServerList(c.text);
    ASSERT_EQ(list.has_value(), c.servers.has_value()) << c.text;
    if (!list) continue;
    ASSERT_EQ(list->size(), c.servers->size()) << c.text;
    for (std::size_t i = 0; i < list->size(); ++i) {
      EXPECT_EQ((*list)[i].host, (*c.servers)[i].first) << c.text;
      EXPECT_EQ((*list)[i].port, (*c.servers)[i].second) << c.text;
      // Every accepted entry's key decodes to the 32 bytes of 7 that the key above encodes.
      EXPECT_EQ((*list)[i].key, PublicKey([] {
                  PublicKey k{};
                  k.fill(7);
                  return k;
                }()))
          << c.text;
    }
  }
}

// ---------------------------------------------------------------------------
// The decision.

TEST(RoughtimeTrust, ServiceTimeAgainstSignedTimes) {
  // The system clock reads 1000.0 at the midpoint; a signed MIDP of 1000 says
  // the machine is right.
  auto valid = [](std::uint64_t midpoint, std::uint32_t radius, double roundTrip = 0.1, double system = 1000.0) {
    // A valid answer whose system clock read `system` at the signed midpoint; a 0.1 s round trip
    // unless given.
    Measurement m;
    m.outcome = Measurement::Outcome::Valid;
    m.time = {midpoint, radius, Version1};
    m.systemAtMidpoint = system;
    m.roundTrip = roundTrip;
    return m;
  };
  // Answers that are not Valid; each of them decides the verdict even when a valid one sits beside
  // it.
  Measurement none;
  none.outcome = Measurement::Outcome::NoAnswer;
  Measurement failed;
  failed.outcome = Measurement::Outcome::FailedChecks;
  failed.fault = ResponseFault::BadSignature;

  using K = Verdict::Kind;
  struct Case {
    const char* what;
    double serviceAhead;
    std::vector<Measurement> measurements;
    K kind;
    std::int64_t difference;
  };
  // The bound is radius + round trip + 1 s: 3 + 0.1 + 1 = 4.1, so 4.0 passes and 4.2 is reported
  // as 4. Two of two: the second server puts the machine 99 s behind, so 0.2 - 99 = -98.8 is
  // reported as -99. Causal order: the second answer's MIDP is 100 s earlier although the clock
  // moved on by 1 s.
  const std::vector<Case> cases = {
      {"no server configured", 3600, {}, K::NotConfigured, 0},
      {"agreeing", 0.4, {valid(1000, 3)}, K::Trusted, 0},
      {"within radius + round trip + 1 s", 4.0, {valid(1000, 3)}, K::Trusted, 0},
      {"just past it", 4.2, {valid(1000, 3)}, K::Contradicted, 4},
      {"the service 60 s ahead", 60, {valid(1000, 3)}, K::Contradicted, 60},
      {"the service 60 s behind", -60, {valid(1000, 3)}, K::Contradicted, -60},
      // The machine's clock years off: the signed time says so, and the service
      // agrees with it.
      {"a clock ten years behind, both agree", 315'569'260.3, {valid(315'570'260, 3)}, K::Trusted, 0},
      {"a long round trip widens the bound", 5.5, {valid(1000, 3, 2.0)}, K::Trusted, 0},
      {"a server that never answered", 0, {valid(1000, 3), none}, K::NoAnswer, 0},
      {"an answer that failed its checks", 0, {failed, valid(1000, 3)}, K::FailedChecks, 0},
      {"two agreeing, chained", 0.2, {valid(1000, 3), valid(1001, 3, 0.1, 1001.0)}, K::Trusted, 0},
      {"one of two contradicts", 0.2, {valid(1000, 3), valid(1100, 3, 0.1, 1001.0)}, K::Contradicted, -99},
      {"causal order broken", 0.0, {valid(1100, 3), valid(1000, 3, 0.1, 1001.0)}, K::FailedChecks, 0},
      // Values no comparison can settle never confirm anything.
      {"a service offset that is not a number", std::nan(""), {valid(1000, 3)}, K::FailedChecks, 0},
      {"an infinite service offset", HUGE_VAL, {valid(1000, 3)}, K::FailedChecks, 0},
      {"a round trip that is not a number", 0, {valid(1000, 3, std::nan(""))}, K::FailedChecks, 0},
      {"a system clock that is not a number", 0, {valid(1000, 3, 0.1, std::nan(""))}, K::FailedChecks, 0},
  };
  for (const Case& c : cases) {
    // serviceAhead is how far the service time is ahead of the system clock, in seconds.
    const Verdict v = JudgeServiceTime(c.serviceAhead, c.measurements);
    EXPECT_EQ(v.kind, c.kind) << c.what;
    // The difference is checked only for a contradiction, the one kind that reports one.
    if (c.kind == K::Contradicted) {
      EXPECT_EQ(v.difference, c.difference) << c.what;
    }
  }
}

TEST(RoughtimeTrust, DifferencesBeyondAnyClockStayRepresentable) {
  // A signed MIDP at the end of the uint64 range (a server may sign any time
  // its delegation covers): the difference is reported, and its magnitude can
  // be taken without overflow.
  struct Case {
    const char* what;
    double serviceAhead;
    std::uint64_t midpoint;
    bool ahead;  // the service time ahead of the signed one
  };
  // MIDP 2^64 - 1 or 2^63 against a system time of 1000 puts the service far behind; an offset of
  // ±1e300 is far ahead or far behind.
  const Case cases[] = {
      {"MIDP 2^64 - 1", 0, UINT64_MAX, false},
      {"MIDP 2^63", 0, std::uint64_t{1} << 63, false},
      {"a service offset of 1e300 s", 1e300, 1000, true},
      {"a service offset of -1e300 s", -1e300, 1000, false},
  };
  for (const Case& c : cases) {
    Measurement m;
    m.outcome = Measurement::Outcome::Valid;
    m.time = {c.midpoint, 3, Version1};
    m.systemAtMidpoint = 1000.0;
    m.roundTrip = 0.1;
    const Verdict v = JudgeServiceTime(c.serviceAhead, {m});
    ASSERT_EQ(v.kind, Verdict::Kind::Contradicted) << c.what;
    EXPECT_EQ(v.difference > 0, c.ahead) << c.what;
    // Strict bounds leave out INT64_MIN, so the negation on the next check cannot overflow.
    ASSERT_GT(v.difference, std::numeric_limits<std::int64_t>::min()) << c.what;
    ASSERT_LT(v.difference, std::numeric_limits<std::int64_t>::max()) << c.what;
    // Whatever clamping is applied, the magnitude stays above 2^40 s, so a huge gap is never
    // reported as a small one.
    EXPECT_GT(v.difference < 0 ? -v.difference : v.difference, std::int64_t{1} << 40) << c.what;
  }
}
