// The plain stream's session (the TLS one is instantiated in sessiontls.cpp).
#include "sessionbody.h"

template class Session<Socket>;

void StartPlainSession(ServingThread& thread, Admission::Ticket ticket, Socket socket, std::string peer) {
  std::make_shared<Session<Socket>>(thread, std::move(ticket), Admission::TlsPlace(), std::move(socket),
                                    beast::flat_buffer(), std::move(peer))
      ->Start();
}
