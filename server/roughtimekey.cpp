/*
 * Loads the operator's long-term Ed25519 key from a PEM file, generates online keys, and signs
 * with them through OpenSSL. Ed25519Key holds its EVP_PKEY in a shared_ptr that frees it with
 * EVP_PKEY_free, so copies share one key. Delegator::For hands out the current delegation under a
 * mutex and calls Make to replace it when it is due. Make generates a new online key, sets MINT
 * and MAXT, and has the long-term key sign the DELE to build the CERT.
 */
#include "roughtimekey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "serveroptions.h"

namespace roughtimekey {

namespace {

// A PEM key is a few hundred bytes; nothing near this is one.
constexpr std::size_t MaxKeyFileBytes = 64 * 1024;

// Throws unless OpenSSL writes exactly raw.size() bytes, so a key that yields a shorter public key
// is refused rather than zero-padded.
roughtime::PublicKey RawPublicKey(EVP_PKEY* key) {
  roughtime::PublicKey raw{};
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size())
    throw std::runtime_error("cannot read the Ed25519 public key");
  return raw;
}

// Never asks a terminal for a passphrase: an encrypted key is refused.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Keeps only the permission bits: an st_mode of 0100644 gives "0644".
std::string Octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777u);
  return text;
}

}  // namespace

// key_ is built before public_, so if RawPublicKey throws, the already-built key_ frees the key.
Ed25519Key::Ed25519Key(evp_pkey_st* key) : key_(key, EVP_PKEY_free), public_(RawPublicKey(key)) {}

Ed25519Key Ed25519Key::Generate() {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  const bool made = context != nullptr && EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_keygen(context, &key) == 1;
  // The context is freed before the check, so it is released whether key generation succeeded or
  // not.
  EVP_PKEY_CTX_free(context);
  if (!made) throw std::runtime_error("cannot make an Ed25519 key");
  return Ed25519Key(key);
}

roughtime::Signature Ed25519Key::Sign(std::string_view context, roughtime::ByteView message) const {
  // Pure Ed25519 signs one message in one piece.
  std::vector<std::uint8_t> whole(context.size() + message.size());
  std::memcpy(whole.data(), context.data(), context.size());
  // The copy is skipped for an empty message, whose data() may be null.
  if (!message.empty()) std::memcpy(whole.data() + context.size(), message.data(), message.size());
  roughtime::Signature signature{};
  std::size_t length = signature.size();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The digest is null because Ed25519 hashes internally; the signature must fill all of
  // signature.size().
  const bool signed_ = md != nullptr && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_.get()) == 1 &&
                       EVP_DigestSign(md, signature.data(), &length, whole.data(), whole.size()) == 1 &&
                       length == signature.size();
  EVP_MD_CTX_free(md);
  if (!signed_) throw std::runtime_error("Ed25519 signing failed");
  return signature;
}

Ed25519Key LoadLongTermKey(const std::string& path) {
  const std::string named = "the Roughtime key '" + path + "'";
  // O_NONBLOCK: a FIFO at the name does not hold the start up; the checks below refuse it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw OptionError("cannot open " + named + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    // Closes the descriptor on every throw below as well as on return.
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat info {};
  if (fstat(fd, &info) != 0) throw OptionError("cannot read " + named + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw OptionError(named + " is not a regular file");
  // As OpenSSH does for its private keys: a key others could read is no longer private.
  if ((info.st_mode & 077) != 0)
    throw OptionError("permissions " + Octal(info.st_mode) + " for " + named +
                      " are too open: it must not be readable or writable by group or others (chmod 600 '" + path +
                      "')");
  // The size comes from fstat on the same descriptor, so it belongs to the file that was checked.
  if (static_cast<std::uint64_t>(info.st_size) > MaxKeyFileBytes)
    throw OptionError(named + " is " + std::to_string(info.st_size) + " bytes, too large for a PEM key");

  // One byte over the limit: a file that grew after fstat fills the extra byte and is caught below
  // instead of being silently cut short.
  std::vector<char> text(MaxKeyFileBytes + 1);
  std::size_t have = 0;
  while (have < text.size()) {
    ssize_t n = read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OptionError("cannot read " + named + ": " + std::strerror(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > MaxKeyFileBytes) throw OptionError(named + " is too large for a PEM key");

  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(have));
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr) : nullptr;
  BIO_free(bio);
  const bool encrypted = std::string_view(text.data(), have).find("ENCRYPTED") != std::string_view::npos;
  // The whole buffer, key text included, is wiped before any of the throws that follow.
  OPENSSL_cleanse(text.data(), text.size());
  if (key == nullptr)
    throw OptionError(named + (encrypted ? " is encrypted; the server needs it without a passphrase"
                                         : " holds no PEM private key (make one with: openssl genpkey -algorithm "
                                           "ed25519 -out FILE)"));
  // For example, an RSA key is reported as "is an RSA key".
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    std::string type = EVP_PKEY_get0_type_name(key) != nullptr ? EVP_PKEY_get0_type_name(key) : "another";
    // No Ed25519Key owns the key yet, so it is freed by hand here.
    EVP_PKEY_free(key);
    throw OptionError(named + " is an " + type + " key, not an Ed25519 one (openssl genpkey -algorithm ed25519)");
  }
  try {
    // From here Ed25519Key owns the key and frees it if RawPublicKey throws; the runtime_error
    // becomes an OptionError naming the file.
    return Ed25519Key(key);
  } catch (const std::runtime_error& e) {
    throw OptionError(named + ": " + e.what());
  }
}

Delegator::Delegator(Ed25519Key longTerm, std::chrono::seconds validity, std::chrono::seconds backdate)
    : longTerm_(std::move(longTerm)),
      validity_(static_cast<std::uint64_t>(validity.count())),
      backdate_(static_cast<std::uint64_t>(backdate.count())) {}

std::shared_ptr<const DelegatedKey> Delegator::Make(std::uint64_t now) const {
  auto made = std::make_shared<DelegatedKey>();
  made->online = Ed25519Key::Generate();
  made->delegation.onlineKey = made->online.publicKey();
  // Clamped at 0 so an early clock cannot wrap. With now 100000, backdate 3600 and validity 86400,
  // MINT is 96400 and MAXT is 182800.
  made->delegation.mint = now > backdate_ ? now - backdate_ : 0;
  made->delegation.maxt = made->delegation.mint + validity_;
  roughtime::Bytes dele = roughtime::BuildDelegation(made->delegation);
  made->cert = roughtime::BuildCert(dele, longTerm_.Sign(roughtime::DelegationContext, dele));
  return made;
}

std::shared_ptr<const DelegatedKey> Delegator::For(std::uint64_t midpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With the numbers above, a midpoint of 139600 (MINT plus half the validity) already triggers a
  // new delegation, about 11 hours after the old one was made.
  const DelegatedKey* d = current_.get();
  // Renewed once half the validity is spent, and whenever the moment falls
  // outside it: an answer is never signed for a MIDP its CERT does not cover.
  if (d == nullptr || midpoint < d->delegation.mint || midpoint >= d->delegation.mint + validity_ / 2 ||
      midpoint > d->delegation.maxt)
    current_ = Make(midpoint);
  // Returns a shared copy, so a caller keeps a consistent key and CERT even if another thread
  // replaces current_.
  return current_;
}

std::uint64_t Delegator::Expiry() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reads under the same mutex as For, so it never sees a half-replaced current_.
  return current_ ? current_->delegation.maxt : 0;
}

}  // namespace roughtimekey
