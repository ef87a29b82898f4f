// The TLS stream's session, instantiated apart from the plain one: each is a
// large part of the server's build, and an edit of the body builds both at once.
#include "sessionbody.h"
#include "tlsstream.h"

template class Session<TlsStream>;

void StartTlsSession(ServingThread& thread, Admission::Ticket ticket, Admission::TlsPlace place,
                     PlainStream&& stream, beast::flat_buffer&& firstBytes, std::string peer) {
  std::make_shared<Session<TlsStream>>(thread, std::move(ticket), std::move(place),
                                       TlsStream(std::move(stream), *thread.shared.tls), std::move(firstBytes),
                                       std::move(peer))
      ->Start();
}
