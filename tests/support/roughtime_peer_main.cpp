// roughtime-test-peer --port P --mode MODE [--shift S] [--listen HOST] [--nonces FILE]
// Prints its public key (base64) on the first line, then "ready" once it
// listens (with --port 0, the port taken on the line after); runs until killed. --nonces: each nonce received is appended to
// FILE in base64, one a line.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "tests/support/roughtime_peer.h"

int main(int argc, char** argv) {
  std::string mode = "truthful", host = "127.0.0.1", noncesFile;
  long port = 0;
  long long shift = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--port") {
      port = std::strtol(argv[i + 1], nullptr, 10);
    } else if (option == "--mode") {
      mode = argv[i + 1];
    } else if (option == "--shift") {
      shift = std::strtoll(argv[i + 1], nullptr, 10);
    } else if (option == "--listen") {
      host = argv[i + 1];
    } else if (option == "--nonces") {
      noncesFile = argv[i + 1];
    } else {
      std::fprintf(stderr, "roughtime-test-peer: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  const std::optional<PeerMode> peerMode = PeerModeNamed(mode);
  if (!peerMode || port < 0 || port > 65535) {
    std::fprintf(stderr, "roughtime-test-peer: --port 0..65535, --mode truthful|wrong-delegation-key|"
                         "wrong-response-key|foreign-nonce|stale-delegation|future-delegation|garbage|tcp-only|silent\n");
    return 2;
  }
  RoughtimePeer peer(*peerMode, shift);
  std::printf("%s\n", roughtime::EncodeBase64(peer.PublicKey()).c_str());
  std::fflush(stdout);
  const std::optional<std::uint16_t> bound = peer.Start(host, static_cast<std::uint16_t>(port));
  if (!bound) {
    std::fprintf(stderr, "roughtime-test-peer: cannot listen on %s port %ld\n", host.c_str(), port);
    return 1;
  }
  std::printf("ready\n");
  if (port == 0) std::printf("%u\n", static_cast<unsigned>(*bound));
  std::fflush(stdout);
  std::size_t written = 0;
  for (;;) {
    if (!noncesFile.empty()) {
      const auto nonces = peer.NoncesSeen();
      if (nonces.size() > written) {
        if (FILE* f = std::fopen(noncesFile.c_str(), "a")) {
          for (; written < nonces.size(); ++written) {
            std::fprintf(f, "%s\n", roughtime::EncodeBase64(nonces[written]).c_str());
          }
          std::fclose(f);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
