#include "wire.h"

#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Handing the socket its dozen header pieces through Beast's buffer views
// costs more than the answer itself (docs/performance.md), and so does walking
// those views to copy them: the status line, each field and the body are
// written here into one buffer, sized first, from the response's public
// accessors, as Beast's serializer renders them (tests/server/wire_test.cpp
// pins the bytes). The serializer renders anything else (chunks).
namespace {

char* Put(char* at, beast::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

}  // namespace

bool RenderAnswer(Response& response, beast::flat_buffer& out) {
  out.clear();
  auto append = [&out](asio::const_buffer piece) {
    out.commit(asio::buffer_copy(out.prepare(piece.size()), piece));
  };
  if (!response.chunked()) {
    const unsigned version = response.version();
    const unsigned code = response.result_int();
    const beast::string_view reason = response.reason();
    const std::string& body = response.body();
    // "HTTP/X.Y ### " reason CRLF, the fields, CRLF, the body.
    std::size_t size = 13 + reason.size() + 2 + 2 + body.size();
    for (const auto& field : response) size += field.name_string().size() + 2 + field.value().size() + 2;
    char* const first = static_cast<char*>(out.prepare(size).data());
    char* at = first;
    char line[13] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                     static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100),
                     static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
    at = Put(at, {line, sizeof line});
    at = Put(at, reason);
    at = Put(at, "\r\n");
    for (const auto& field : response) {
      at = Put(at, field.name_string());
      at = Put(at, ": ");
      at = Put(at, field.value());
      at = Put(at, "\r\n");
    }
    at = Put(at, "\r\n");
    at = Put(at, body);
    out.commit(static_cast<std::size_t>(at - first));
    return true;
  }
  http::serializer<false, http::string_body> serializer{response};
  boost::system::error_code ec;
  do {
    serializer.next(ec, [&](boost::system::error_code& e, const auto& buffers) {
      e = {};
      std::size_t n = 0;
      for (asio::const_buffer piece : beast::buffers_range_ref(buffers)) {
        append(piece);
        n += piece.size();
      }
      serializer.consume(n);
    });
  } while (!ec && !serializer.is_done());
  return !ec;
}
